#!/usr/bin/env node
// Reference measurement for the emit-rate benchmark: the official JavaScript
// client (socket.io-client from tests/peers) emits `count` events to the test
// server, whose bench counter answers "bench_done" after the last one.
// Prints {"events":N,"seconds":S,"rate":R} on standard output.
//   node js_emit_rate.js URL COUNT PAYLOAD_JSON_FILE [CA_FILE]
"use strict";

const fs = require("fs");
const path = require("path");
const { createRequire } = require("module");

const peers = path.resolve(__dirname, "../../tests/peers");
const { io } = createRequire(path.join(peers, "package.json"))("socket.io-client");

const [url, countText, payloadFile, caFile] = process.argv.slice(2);
const count = Number(countText);
const payload = JSON.parse(fs.readFileSync(payloadFile, "utf8"));

const options = { transports: ["websocket"], reconnection: false };
if (caFile) options.ca = fs.readFileSync(caFile);
const socket = io(url, options);

socket.on("connect_error", (e) => {
  process.stderr.write(`js_emit_rate: ${e.message}\n`);
  process.exit(1);
});
socket.on("connect", () => {
  let start;
  socket.once("bench_done", () => {
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    process.stdout.write(JSON.stringify({ events: count, seconds, rate: count / seconds }) + "\n");
    socket.close();
    process.exit(0);
  });
  start = process.hrtime.bigint();
  for (let i = 0; i < count; i++) socket.emit("/ul_datastream", payload);
});
