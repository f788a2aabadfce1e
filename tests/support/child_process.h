#pragma once
// A child process owned by a test: spawned with its own arguments and
// environment additions, its standard streams piped where asked, and on
// destruction stopped (SIGTERM, then SIGKILL once a grace period has passed)
// and reaped.
//
//   ChildProcess peer({.argv = {"node", "server.js"}, .pipe_stdin = true, .pipe_stdout = true});
//   std::string line;
//   if (peer.read_line(line, 30s) != ChildProcess::LineEnd::Line) ...
//
// What the child writes on piped streams is kept: output() and errors() hold
// everything read so far, except that read_line() takes its lines off the
// front of output().
//
// Under Wine the test peers stay Linux programs: a Windows test asks the
// host spawner (tests/peers/host_spawner.py) for them and owns each through
// a loopback connection; only Windows programs (".exe") start as Windows
// processes.
//
// Header-only so that benchmark drivers can use it without the test support
// library.
//
// Thread contract: one thread owns an instance and makes every call.

#ifdef _WIN32
#include "support/child_process_win.h"
#else
#include "support/child_process_posix.h"
#endif
