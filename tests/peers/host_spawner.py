#!/usr/bin/env python3
"""Starts Linux programs for tests that run under Wine.

The test peers (the Socket.IO server, the HTTPS backend, tinyproxy, the
device simulator) are Linux programs; a Windows test program asks this
spawner for each one over a loopback TCP connection and owns it through that
connection, as it owns a child process on Linux.

  python3 host_spawner.py PORT_FILE

Listens on a free loopback port and writes its number to PORT_FILE. Each
connection carries one child:

  request   one JSON line: {"argv": [...], "env": ["NAME=value", ...],
            "cwd": path or null, "stdin": bool, "stdout": bool, "stderr": bool}
  frames    one type byte, a 4-byte big-endian length, the payload.
            To the test:  S started (pid), F failed (reason),
                          O / E output on stdout / stderr, o / e that stream
                          closed, X the end ("exit N" or "signal N").
            From the test: I bytes for stdin, i close stdin, K a signal number.

Paths under Wine's Z: drive ("Z:\\tmp\\x", "Z:/tmp/x") in the arguments and
the environment are turned into Linux paths. A connection that closes before
the child ends stops it: stdin closes, SIGTERM, SIGKILL five seconds later.
The spawner ends when its own standard input closes.
"""
import json
import os
import re
import socket
import struct
import subprocess
import sys
import threading

_Z_PATH = re.compile(r'[Zz]:[\\/][^;"\']*')


def linux_paths(text):
    return _Z_PATH.sub(lambda m: '/' + m.group(0)[3:].replace('\\', '/'), text)


def send(conn, lock, kind, payload=b''):
    with lock:
        try:
            conn.sendall(kind + struct.pack('>I', len(payload)) + payload)
        except OSError:
            pass


def serve(conn):
    lock = threading.Lock()
    reader = conn.makefile('rb')
    line = reader.readline()
    try:
        request = json.loads(line)
        argv = [linux_paths(a) for a in request['argv']]
        env = dict(os.environ)
        for entry in request.get('env', []):
            name, _, value = entry.partition('=')
            env[name] = linux_paths(value)
        cwd = request.get('cwd')
        child = subprocess.Popen(
            argv, env=env, cwd=linux_paths(cwd) if cwd else None,
            stdin=subprocess.PIPE if request.get('stdin') else subprocess.DEVNULL,
            stdout=subprocess.PIPE if request.get('stdout') else None,
            stderr=subprocess.PIPE if request.get('stderr') else None,
            start_new_session=True)
    except (OSError, ValueError, KeyError, TypeError) as error:
        send(conn, lock, b'F', str(error).encode())
        conn.close()
        return
    send(conn, lock, b'S', str(child.pid).encode())

    def pump(stream, data_kind, end_kind):
        while True:
            chunk = stream.read1(65536) if hasattr(stream, 'read1') else stream.read(65536)
            if not chunk:
                break
            send(conn, lock, data_kind, chunk)
        send(conn, lock, end_kind)

    pumps = []
    for stream, kinds in ((child.stdout, (b'O', b'o')), (child.stderr, (b'E', b'e'))):
        if stream is not None:
            t = threading.Thread(target=pump, args=(stream, *kinds), daemon=True)
            t.start()
            pumps.append(t)

    def close_stdin():
        if child.stdin is not None and not child.stdin.closed:
            try:
                child.stdin.close()
            except OSError:
                pass

    def commands():
        while True:
            head = reader.read(5)
            if not head or len(head) < 5:
                break
            kind, size = head[:1], struct.unpack('>I', head[1:])[0]
            payload = reader.read(size) if size else b''
            if kind == b'I' and child.stdin is not None:
                try:
                    child.stdin.write(payload)
                    child.stdin.flush()
                except OSError:
                    close_stdin()
            elif kind == b'i':
                close_stdin()
            elif kind == b'K':
                try:
                    os.kill(child.pid, int(payload))
                except (OSError, ValueError):
                    pass
        # The test is gone: end the child as its destructor would.
        close_stdin()
        if child.poll() is None:
            child.terminate()
            try:
                child.wait(5)
            except subprocess.TimeoutExpired:
                child.kill()

    threading.Thread(target=commands, daemon=True).start()
    status = child.wait()
    for t in pumps:
        t.join()
    send(conn, lock, b'X', (f'exit {status}' if status >= 0 else f'signal {-status}').encode())
    try:
        conn.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def main():
    port_file = sys.argv[1]
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(('127.0.0.1', 0))
    server.listen(64)
    with open(port_file + '.partial', 'w') as f:
        f.write(str(server.getsockname()[1]))
    os.replace(port_file + '.partial', port_file)

    def accept():
        while True:
            conn, _ = server.accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()  # ends with the runner


if __name__ == '__main__':
    main()
