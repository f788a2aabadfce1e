// The demo's web room: a page that plays the web application's part, and
// the relays between that page and the linkers connected to the Socket.IO
// server.
//
// Loaded by tests/peers/socketio_server.js with `--web demo/web_room.js`,
// which calls the exported function with the server's Socket.IO instance.
// The page has a listener of its own, plain HTTP on loopback, so that a
// browser opens it without a certificate warning while the linkers keep
// talking TLS to the main port. Its address is announced on standard output
// as one JSON line: {"web_url":"http://127.0.0.1:N/"}.
//
// Environment (set by scripts/demo):
//   CORVANA_DEMO_WEB_PORT    port of the page (default 0: a free port)
//   CORVANA_DEMO_AUTH_TOKEN  access token the page puts in its demo record
//   CORVANA_DEMO_DOCTOR_ID   doctor identifier of the demo record
//
// Page <-> room, on the page's own Socket.IO listener:
//   room -> page  "linkers"       [{sid, user, serno, since, state}]
//   room -> page  "linker_event"  {sid, user, serno, event, arg, time}
//   room -> page  "command_sent"  {event, arg, to, sent, time}
//   page -> room  "command"       {event, arg?, to?}, with an acknowledgement
//                                 {sent} or {error}
// A linker's state is "connected" (nothing announced yet), "active",
// "waiting" (its device is served by another linker: it was told
// "user_already_exists") or "displaced" (told "forcedisconnect").
"use strict";

const fs = require("fs");
const http = require("http");
const path = require("path");

// Commands a page may send to a linker; anything else is refused.
const COMMANDS = new Set(["start_capture", "stop_capture", "abort_capture", "check_py_connection"]);

const WEB_DIR = path.join(__dirname, "web");
const MIME = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
};

// npm packages live beside the server that loads this module.
function packageFile(name) {
  const roots = [require.main && require.main.path, path.join(__dirname, "..", "tests", "peers")].filter(Boolean);
  return require.resolve(name, { paths: roots });
}

const VENDOR = {
  "/vendor/uPlot.iife.min.js": packageFile("uplot/dist/uPlot.iife.min.js"),
  "/vendor/uPlot.min.css": packageFile("uplot/dist/uPlot.min.css"),
};

// The access token never reaches the page's log or another page's view.
function withoutToken(event, arg) {
  if (event !== "start_capture" || !arg || typeof arg.data !== "string") return arg;
  try {
    const record = JSON.parse(arg.data);
    if (record && typeof record === "object" && "auth_token" in record) record.auth_token = "(hidden)";
    return { ...arg, data: JSON.stringify(record) };
  } catch {
    return arg;
  }
}

module.exports = function attachWebRoom(io) {
  const port = Number(process.env.CORVANA_DEMO_WEB_PORT || 0);
  const record = {
    doctor_id: process.env.CORVANA_DEMO_DOCTOR_ID || "101",
    auth_token: process.env.CORVANA_DEMO_AUTH_TOKEN || "",
  };
  let origins = new Set();  // filled once the port is known

  // Only this page's own origin, reached by its loopback name: another web
  // site open in the same browser must not drive the linkers, and a name
  // that resolves elsewhere (DNS rebinding) must not read the demo record.
  const hostAllowed = (req) => origins.has(`http://${req.headers.host}`);
  const originAllowed = (req) => !req.headers.origin || origins.has(req.headers.origin);

  const pageServer = http.createServer((req, res) => {
    if (!hostAllowed(req)) return res.writeHead(403).end();
    const urlPath = new URL(req.url, "http://x").pathname;
    if (req.method !== "GET" && req.method !== "HEAD") return res.writeHead(405).end();
    if (urlPath === "/demo-record.json") {
      res.writeHead(200, { "Content-Type": "application/json", "Cache-Control": "no-store" });
      return res.end(JSON.stringify(record));
    }
    let file = VENDOR[urlPath];
    if (!file) {
      const name = urlPath === "/" ? "index.html" : urlPath.slice(1);
      // Only the page's own files, by plain name: no folders, no dot files.
      if (!/^[A-Za-z0-9_-]+\.(html|js|css)$/.test(name)) return res.writeHead(404).end();
      file = path.join(WEB_DIR, name);
    }
    fs.readFile(file, (err, data) => {
      if (err) return res.writeHead(404).end();
      res.writeHead(200, {
        "Content-Type": MIME[path.extname(file)] || "application/octet-stream",
        "Cache-Control": "no-cache",
      });
      res.end(data);
    });
  });

  const page = new io.constructor(pageServer, {
    allowRequest: (req, callback) => callback(null, hostAllowed(req) && originAllowed(req)),
  });

  // ---- Linkers, on the main server's default namespace ----------------------
  const linkers = new Map();  // sid -> {sid, user, serno, since, state, socket}

  const linkerList = () =>
    [...linkers.values()].map(({ sid, user, serno, since, state }) => ({ sid, user, serno, since, state }));
  const publishLinkers = () => page.emit("linkers", linkerList());
  const tellPage = (entry, event, arg) =>
    page.emit("linker_event", {
      sid: entry.sid, user: entry.user, serno: entry.serno, event,
      arg: arg === undefined ? null : arg, time: Date.now(),
    });

  // What the web application does with a device announced twice: the later
  // linker is told the device is in use, and takes it over only when it asks.
  function announce(entry, name) {
    entry.user = typeof name === "string" ? name : null;
    entry.serno = entry.user && entry.user.startsWith("py") ? entry.user.slice(2) : entry.user;
    const holder = [...linkers.values()].find(
      (other) => other !== entry && other.user === entry.user && other.state === "active");
    if (entry.user && holder) {
      entry.state = "waiting";
      entry.socket.emit("user_already_exists");
      tellPage(entry, "user_already_exists (sent)", null);
    } else {
      entry.state = "active";
    }
  }

  function replace(entry, name) {
    if (typeof name === "string") announce(entry, name);
    for (const other of linkers.values()) {
      if (other !== entry && other.user === entry.user && other.state !== "displaced") {
        other.state = "displaced";
        other.socket.emit("forcedisconnect");
        tellPage(other, "forcedisconnect (sent)", null);
      }
    }
    entry.state = "active";
  }

  io.on("connection", (socket) => {
    const entry = { sid: socket.id, user: null, serno: null, since: Date.now(), state: "connected", socket };
    linkers.set(socket.id, entry);
    tellPage(entry, "connect", null);
    publishLinkers();
    socket.onAny((event, ...args) => {
      if (event === "new-user") announce(entry, args[0]);
      else if (event === "replace_socket") replace(entry, args[0]);
      tellPage(entry, event, args[0]);
      if (event === "new-user" || event === "replace_socket") publishLinkers();
    });
    socket.on("disconnect", (reason) => {
      linkers.delete(socket.id);
      tellPage(entry, "disconnect", reason);
      publishLinkers();
    });
  });

  // ---- Pages ------------------------------------------------------------------
  page.on("connection", (socket) => {
    socket.emit("linkers", linkerList());
    socket.on("command", (message, ack) => {
      const reply = typeof ack === "function" ? ack : () => {};
      const { event, arg, to } = message || {};
      if (!COMMANDS.has(event)) return reply({ error: `not a page command: ${event}` });
      const targets = [...linkers.values()].filter((l) =>
        to ? l.sid === to : l.state === "active");
      if (to && targets.length === 0) return reply({ error: "that linker is gone" });
      for (const l of targets) {
        if (arg === undefined) l.socket.emit(event);
        else l.socket.emit(event, arg);
      }
      page.emit("command_sent", {
        event, arg: withoutToken(event, arg), to: to || null, sent: targets.length, time: Date.now(),
      });
      reply({ sent: targets.length });
    });
  });

  pageServer.listen(port, "127.0.0.1", () => {
    const actual = pageServer.address().port;
    origins = new Set([`http://127.0.0.1:${actual}`, `http://localhost:${actual}`]);
    process.stdout.write(JSON.stringify({ web_url: `http://127.0.0.1:${actual}/` }) + "\n");
  });
  pageServer.on("error", (e) => {
    process.stderr.write(`web_room: ${e.message}\n`);
    process.exit(1);
  });
};
