#!/usr/bin/env node
// Socket.IO test server for the linker's client.
//
// Serves Socket.IO (ws, or wss when --cert/--key are given) on one port and a
// control channel (HTTP + JSON, loopback only) on a second port. Both ports
// are chosen free at start unless given, and announced as one JSON line on
// standard output: {"port":P,"control_port":C,"tls":bool}.
//
// Flags:
//   --port N            Socket.IO port (0: free port; given again on restart)
//   --host H            address to listen on (default 127.0.0.1)
//   --cert F --key F    serve wss with this certificate
//   --ping-interval MS  Engine.IO pingInterval (default 25000)
//   --ping-timeout MS   Engine.IO pingTimeout (default 20000)
//   --echo              send every received event back to its sender
//   --static DIR        serve the files of DIR over plain HTTP(S) on the
//                       Socket.IO port
//   --web MODULE        load MODULE and call it with the server (the demo's
//                       web room, demo/web_room.js: page and relays)
//
// Control calls (GET without body, POST with a JSON body; answers are JSON):
//   GET  /clients                      connected sockets [{sid, connected}]
//   GET  /clients/wait?count=N&timeout=MS
//                                      answers once N sockets are connected
//   POST /emit {event, arg?, to?}      emit to socket `to` (sid) or to all;
//                                      without "arg" the event has no argument
//   POST /disconnect {to?}             server-side disconnect (packet 41)
//   POST /cut {to?}                    drop the transport, no disconnect packet
//   POST /raw {data, to?}              write `data` as one raw websocket text frame
//   POST /big {bytes, event?, to?}     emit `event` (default "big") with one
//                                      string argument, padded so that the
//                                      whole websocket message is `bytes` long
//   POST /flood {event, count, arg?, to?}
//                                      emit `event` `count` times in one go
//   POST /mode {echo?, silent?, refuse?, record?, accept_delay_ms?}
//                                      silent: stop pinging and answering;
//                                      refuse: refuse namespace connects (44);
//                                      record: keep received events (default on);
//                                      accept_delay_ms: hold each namespace
//                                      connect this long before answering it
//   GET  /events                       every event received, oldest first:
//                                      [{sid, event, args, raw, at}], `at`
//                                      the arrival in ms since the epoch
//   GET  /events/wait?count=N&timeout=MS
//                                      answers once N events are recorded
//   GET  /packets                      every raw packet received [{sid, raw}]
//   POST /reset                        forget recorded events and packets
//   POST /bench {target}               count events; when `target` arrived,
//                                      emit "bench_done" {count} to the sender
//   GET  /stats                        {events, connections, disconnects:[...]}
//
// The process ends when its standard input closes, so a test that dies never
// leaves it behind.
"use strict";

const fs = require("fs");
const http = require("http");
const https = require("https");
const path = require("path");
const { Server } = require("socket.io");

function parseArgs(argv) {
  const opts = {
    port: 0,
    host: "127.0.0.1",
    cert: null,
    key: null,
    pingInterval: 25000,
    pingTimeout: 20000,
    echo: false,
    staticDir: null,
    web: null,
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`missing value for ${a}`);
      return argv[++i];
    };
    switch (a) {
      case "--port": opts.port = Number(next()); break;
      case "--host": opts.host = next(); break;
      case "--cert": opts.cert = next(); break;
      case "--key": opts.key = next(); break;
      case "--ping-interval": opts.pingInterval = Number(next()); break;
      case "--ping-timeout": opts.pingTimeout = Number(next()); break;
      case "--echo": opts.echo = true; break;
      case "--static": opts.staticDir = path.resolve(next()); break;
      case "--web": opts.web = path.resolve(next()); break;
      default: throw new Error(`unknown flag ${a}`);
    }
  }
  return opts;
}

const opts = parseArgs(process.argv.slice(2));
const mode = { echo: opts.echo, silent: false, refuse: false, record: true, accept_delay_ms: 0 };

// ---- Recorded traffic ------------------------------------------------------
const events = [];      // {sid, event, args, raw, at}
const packets = [];     // {sid, raw}
const disconnects = []; // {sid, reason}
let eventCount = 0;
let bench = null;       // {target, count}
const waiters = [];     // {ready: () => bool, finish: () => void}

function wakeWaiters() {
  for (let i = waiters.length - 1; i >= 0; i--) {
    if (waiters[i].ready()) {
      const w = waiters.splice(i, 1)[0];
      w.finish();
    }
  }
}

// ---- Static files (optional) -------------------------------------------------
const MIME = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

function serveStatic(req, res) {
  if (!opts.staticDir) {
    res.writeHead(404).end();
    return;
  }
  const urlPath = decodeURIComponent(new URL(req.url, "http://x").pathname);
  const rel = urlPath === "/" ? "index.html" : urlPath.replace(/^\/+/, "");
  const file = path.resolve(opts.staticDir, rel);
  // Never serve outside the folder.
  if (file !== opts.staticDir && !file.startsWith(opts.staticDir + path.sep)) {
    res.writeHead(403).end();
    return;
  }
  fs.readFile(file, (err, data) => {
    if (err) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": MIME[path.extname(file)] || "application/octet-stream" });
    res.end(data);
  });
}

// ---- Socket.IO server --------------------------------------------------------
const tls = Boolean(opts.cert && opts.key);
const ioServer = tls
  ? https.createServer({ cert: fs.readFileSync(opts.cert), key: fs.readFileSync(opts.key) }, serveStatic)
  : http.createServer(serveStatic);

const io = new Server(ioServer, {
  pingInterval: opts.pingInterval,
  pingTimeout: opts.pingTimeout,
  cors: { origin: "*" },
});

if (opts.web) require(opts.web)(io);

// The transport's websocket (the `ws` object under Engine.IO), if any.
function wsOf(socket) {
  const transport = socket.conn && socket.conn.transport;
  return transport && transport.name === "websocket" ? transport.socket : null;
}

// Stops the engine's heartbeat both ways and drops everything it would send.
function silence(conn) {
  clearTimeout(conn.pingIntervalTimer);
  clearTimeout(conn.pingTimeoutTimer);
  conn.schedulePing = () => {};
  conn.resetPingTimeout = () => {};
  conn.sendPacket = () => {};
  conn.onPacket = () => {};
}

io.engine.on("connection", (conn) => {
  conn.corvanaRawEvents = [];
  conn.on("packet", (packet) => {
    // Engine.IO v4 text encoding: the type digit, then the data.
    const digit = { open: "0", close: "1", ping: "2", pong: "3", message: "4", upgrade: "5", noop: "6" }[packet.type];
    const raw = digit + (typeof packet.data === "string" ? packet.data : "");
    // Socket.IO hands events to onAny a tick later, so the raw texts of
    // event packets wait here in arrival order.
    if (packet.type === "message" && typeof packet.data === "string" && packet.data.startsWith("2")) {
      conn.corvanaRawEvents.push(raw);
    }
    if (mode.record) packets.push({ sid: conn.corvanaSid || null, engine_id: conn.id, raw });
  });
  if (mode.silent) silence(conn);
});

io.use((socket, next) => {
  const answer = () => {
    if (mode.refuse) next(new Error("refused by test server"));
    else next();
  };
  if (mode.accept_delay_ms > 0) setTimeout(answer, mode.accept_delay_ms);
  else answer();
});

io.on("connection", (socket) => {
  socket.conn.corvanaSid = socket.id;
  wakeWaiters();
  socket.onAny((event, ...args) => {
    eventCount++;
    if (mode.record) {
      events.push({ sid: socket.id, event, args, raw: socket.conn.corvanaRawEvents.shift() || null, at: Date.now() });
    }
    if (mode.echo) socket.emit(event, ...args);
    if (bench && bench.target > 0) {
      bench.count++;
      if (bench.count === bench.target) socket.emit("bench_done", { count: bench.count });
    }
    wakeWaiters();
  });
  socket.on("disconnect", (reason) => {
    disconnects.push({ sid: socket.id, reason });
    wakeWaiters();
  });
});

function connectedSockets() {
  return [...io.of("/").sockets.values()];
}

function targets(to) {
  const all = connectedSockets();
  return to === undefined || to === null ? all : all.filter((s) => s.id === to);
}

// ---- Control channel ---------------------------------------------------------
function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const text = Buffer.concat(chunks).toString("utf8");
      if (!text) return resolve({});
      try {
        resolve(JSON.parse(text));
      } catch (e) {
        reject(e);
      }
    });
    req.on("error", reject);
  });
}

function send(res, status, value) {
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(JSON.stringify(value));
}

// Answers `value()` once `ready()` holds, or after `timeoutMs` with
// {timeout: true, ...value()}.
function waitFor(res, ready, value, timeoutMs) {
  if (ready()) return send(res, 200, value());
  const waiter = {
    ready,
    finish: () => {
      clearTimeout(timer);
      send(res, 200, value());
    },
  };
  const timer = setTimeout(() => {
    const i = waiters.indexOf(waiter);
    if (i >= 0) waiters.splice(i, 1);
    send(res, 200, Object.assign({ timeout: true }, value()));
  }, timeoutMs);
  waiters.push(waiter);
}

function clientList() {
  return connectedSockets().map((s) => ({ sid: s.id, connected: s.connected }));
}

const routes = {
  "GET /clients": () => clientList(),
  "GET /clients/wait": (body, q, res) => {
    const count = Number(q.get("count") || 1);
    waitFor(res, () => connectedSockets().length >= count, () => ({ clients: clientList() }),
      Number(q.get("timeout") || 5000));
  },
  "POST /emit": (body) => {
    const list = targets(body.to);
    for (const s of list) {
      if ("arg" in body) s.emit(body.event, body.arg);
      else s.emit(body.event);
    }
    return { sent: list.length };
  },
  "POST /disconnect": (body) => {
    const list = targets(body.to);
    for (const s of list) s.disconnect(false);
    return { sent: list.length };
  },
  "POST /cut": (body) => {
    const list = targets(body.to);
    for (const s of list) {
      const ws = wsOf(s);
      if (ws) ws.terminate();
      else s.conn.transport.close();
    }
    return { sent: list.length };
  },
  "POST /raw": (body) => {
    const list = targets(body.to);
    for (const s of list) {
      const ws = wsOf(s);
      if (ws) ws.send(String(body.data));
    }
    return { sent: list.length };
  },
  "POST /big": (body) => {
    const event = String(body.event || "big");
    // 42["<event>","<filler>"]: the frame's bytes around the filler.
    const overhead = Buffer.byteLength(`42${JSON.stringify([event, ""])}`);
    const bytes = Number(body.bytes);
    if (!Number.isInteger(bytes) || bytes < overhead) throw new Error(`bytes must be at least ${overhead}`);
    const filler = "x".repeat(bytes - overhead);
    const list = targets(body.to);
    for (const s of list) s.emit(event, filler);
    return { sent: list.length, bytes };
  },
  "POST /flood": (body) => {
    const count = Number(body.count);
    if (!Number.isInteger(count) || count < 1) throw new Error("count must be a positive integer");
    const list = targets(body.to);
    for (const s of list) {
      for (let i = 0; i < count; i++) {
        if ("arg" in body) s.emit(body.event, body.arg);
        else s.emit(body.event);
      }
    }
    return { sent: list.length, count };
  },
  "POST /mode": (body) => {
    for (const k of ["echo", "silent", "refuse", "record"]) {
      if (k in body) mode[k] = Boolean(body[k]);
    }
    if ("accept_delay_ms" in body) mode.accept_delay_ms = Math.max(0, Number(body.accept_delay_ms) || 0);
    if (mode.silent) {
      for (const s of connectedSockets()) silence(s.conn);
    }
    return mode;
  },
  "GET /events": () => events,
  "GET /events/wait": (body, q, res) => {
    const count = Number(q.get("count") || 1);
    waitFor(res, () => events.length >= count, () => ({ events }), Number(q.get("timeout") || 5000));
  },
  "GET /packets": () => packets,
  "POST /reset": () => {
    events.length = 0;
    packets.length = 0;
    disconnects.length = 0;
    eventCount = 0;
    return {};
  },
  "POST /bench": (body) => {
    bench = { target: Number(body.target || 0), count: 0 };
    return bench;
  },
  "GET /stats": () => ({ events: eventCount, connections: connectedSockets().length, disconnects }),
  "GET /stats/wait": (body, q, res) => {
    const count = Number(q.get("disconnects") || 1);
    waitFor(res, () => disconnects.length >= count,
      () => ({ events: eventCount, connections: connectedSockets().length, disconnects }),
      Number(q.get("timeout") || 5000));
  },
};

const control = http.createServer(async (req, res) => {
  const url = new URL(req.url, "http://127.0.0.1");
  const route = routes[`${req.method} ${url.pathname}`];
  if (!route) return send(res, 404, { error: "no such control call" });
  try {
    const body = await readBody(req);
    const answer = route(body, url.searchParams, res);
    if (answer !== undefined) send(res, 200, answer);
  } catch (e) {
    send(res, 400, { error: String(e && e.message ? e.message : e) });
  }
});

function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, () => resolve(server.address().port));
  });
}

(async () => {
  const port = await listen(ioServer, opts.port, opts.host);
  const controlPort = await listen(control, 0, "127.0.0.1");
  process.stdout.write(JSON.stringify({ port, control_port: controlPort, tls }) + "\n");
})().catch((e) => {
  process.stderr.write(`socketio_server: ${e.message}\n`);
  process.exit(1);
});

process.stdin.resume();
process.stdin.on("end", () => process.exit(0));
process.on("SIGTERM", () => process.exit(0));
