// The demo page: plays the web application's part against the linkers that
// the Socket.IO server relays to it (see demo/web_room.js).
/* global io, uPlot */
"use strict";

const MAX_POINTS = 3000;    // streamed points kept on the plot (one sample in ten)
const MAX_LOG_ROWS = 400;
const COMMAND_TIMEOUT_MS = 5000;

const $ = (id) => document.getElementById(id);

const state = {
  linkers: [],
  selected: null,        // sid of the linker the buttons talk to
  points: 0,             // streamed points received since the last start
  checks: 0,
  plotData: [[], [], [], []],
  plotDirty: false,
};

// ---- Plot -------------------------------------------------------------------
const axisStyle = { stroke: "#98a29e", grid: { stroke: "#353b39", width: 1 }, ticks: { stroke: "#353b39" } };
const plot = new uPlot({
  width: Math.max(300, $("plot").clientWidth),
  height: 280,
  scales: { x: { time: false } },
  legend: { live: false },
  cursor: { drag: { x: false, y: false } },
  series: [
    { label: "sample" },
    { label: "vata (channel 1)", stroke: "#2fa86b", width: 1.5 },
    { label: "pitta (channel 2)", stroke: "#d9a43a", width: 1.5 },
    { label: "kapha (channel 3)", stroke: "#5b9bd5", width: 1.5 },
  ],
  axes: [axisStyle, { ...axisStyle, size: 64 }],
}, state.plotData, $("plot"));

new ResizeObserver(() => plot.setSize({ width: Math.max(300, $("plot").clientWidth), height: 280 }))
  .observe($("plot"));

function clearPlot() {
  state.plotData = [[], [], [], []];
  state.points = 0;
  state.plotDirty = true;
  schedulePlot();
}

function schedulePlot() {
  if (!state.plotDirty) return;
  requestAnimationFrame(() => {
    if (!state.plotDirty) return;
    state.plotDirty = false;
    plot.setData(state.plotData);
    $("plot").dataset.points = String(state.points);
    $("stream-stats").textContent = `${state.points} points`;
  });
}

// Values arrive as decimal texts; anything else is skipped, not plotted as 0.
function decimal(text) {
  return typeof text === "string" && /^-?(0|[1-9][0-9]*)$/.test(text) ? Number(text) : null;
}

function addBatch(batch) {
  const { pkt = [], s1 = [], s2 = [], s3 = [] } = batch || {};
  const [xs, v1, v2, v3] = state.plotData;
  for (let i = 0; i < pkt.length; i++) {
    const x = decimal(pkt[i]);
    const a = decimal(s1[i]), b = decimal(s2[i]), c = decimal(s3[i]);
    if (x === null || a === null || b === null || c === null) continue;
    // The device numbers every stream from 0: a smaller number is a new run.
    if (xs.length && x < xs[xs.length - 1]) {
      for (const column of state.plotData) column.length = 0;
    }
    xs.push(x); v1.push(a); v2.push(b); v3.push(c);
    state.points++;
  }
  const excess = xs.length - MAX_POINTS;
  if (excess > 0) for (const column of state.plotData) column.splice(0, excess);
  state.plotDirty = true;
  schedulePlot();
  if (typeof batch.captureprogress === "number") setProgress(batch.captureprogress);
}

function setProgress(value) {
  const pct = Math.max(0, Math.min(100, value));
  $("progress-bar").style.width = `${pct}%`;
  $("progress-text").textContent = `${Math.round(pct)} %`;
  $("progress-bar").dataset.value = String(pct);
}

// ---- Report -----------------------------------------------------------------
function showReport(report) {
  const box = $("report");
  box.classList.remove("empty");
  box.replaceChildren();
  const list = document.createElement("dl");
  for (const [name, value] of [["device_id", report.device_id], ["medical_id", report.medical_id],
    ["received", new Date().toLocaleTimeString()]]) {
    const dt = document.createElement("dt");
    dt.textContent = name;
    const dd = document.createElement("dd");
    dd.textContent = value === undefined ? "(missing)" : String(value);
    list.append(dt, dd);
  }
  const body = document.createElement("pre");
  let text = typeof report.data === "string" ? report.data : JSON.stringify(report.data);
  try { text = JSON.stringify(JSON.parse(text), null, 2); } catch { /* shown as received */ }
  body.textContent = text;
  box.append(list, body);
  box.dataset.received = "1";
}

// ---- Event log ----------------------------------------------------------------
function summary(value) {
  if (value === null || value === undefined) return "";
  const text = typeof value === "string" ? value : JSON.stringify(value);
  return text.length > 240 ? `${text.slice(0, 240)}…` : text;
}

function streamSummary(batch) {
  const n = Array.isArray(batch && batch.pkt) ? batch.pkt.length : 0;
  return `${n} points, progress ${batch ? batch.captureprogress : "?"}`;
}

function log(direction, who, event, detail) {
  const list = $("log");
  const first = list.firstElementChild;
  // A live stream sends ten events a second: one row counts a run of them.
  if (event === "/ul_datastream" && first && first.dataset.event === event && first.dataset.who === who) {
    const count = Number(first.dataset.count) + 1;
    first.dataset.count = String(count);
    first.querySelector(".count").textContent = `×${count}`;
    first.querySelector(".detail").textContent = detail;
    first.querySelector(".time").textContent = new Date().toLocaleTimeString();
    return;
  }
  const row = document.createElement("li");
  row.className = direction;
  row.dataset.event = event;
  row.dataset.who = who;
  row.dataset.count = "1";
  const time = document.createElement("span");
  time.className = "time";
  time.textContent = new Date().toLocaleTimeString();
  const name = document.createElement("span");
  name.className = "name";
  name.textContent = `${direction === "out" ? "→" : "←"} ${who ? `${who} ` : ""}${event}`;
  const text = document.createElement("span");
  text.className = "detail";
  text.textContent = detail;
  const count = document.createElement("span");
  count.className = "count";
  row.append(time, name, text, count);
  list.prepend(row);
  while (list.childElementCount > MAX_LOG_ROWS) list.lastElementChild.remove();
}

// ---- Linkers --------------------------------------------------------------------
function renderLinkers() {
  const list = $("linkers");
  list.replaceChildren();
  if (!state.linkers.some((l) => l.sid === state.selected)) {
    const active = state.linkers.find((l) => l.state === "active");
    state.selected = active ? active.sid : null;
  }
  if (state.linkers.length === 0) {
    const li = document.createElement("li");
    li.className = "empty";
    li.textContent = "none yet: start the linker and press Connect";
    list.append(li);
  }
  for (const l of state.linkers) {
    const li = document.createElement("li");
    const radio = document.createElement("input");
    radio.type = "radio";
    radio.name = "linker";
    radio.value = l.sid;
    radio.checked = l.sid === state.selected;
    radio.addEventListener("change", () => { state.selected = l.sid; updateButtons(); });
    const label = document.createElement("label");
    label.textContent = l.serno ? `device ${l.serno}` : "device not announced yet";
    label.title = `socket ${l.sid}, connected at ${new Date(l.since).toLocaleTimeString()}`;
    label.prepend(radio);
    const st = document.createElement("span");
    st.className = `state ${l.state}`;
    st.textContent = l.state;
    li.dataset.serno = l.serno || "";
    li.append(label, st);
    list.append(li);
  }
  updateButtons();
}

function updateButtons() {
  const ok = Boolean(state.selected) && socket.connected;
  for (const id of ["btn-start", "btn-stop", "btn-abort", "btn-check"]) $(id).disabled = !ok;
}

// ---- Commands -------------------------------------------------------------------
function status(text, isError = false) {
  const el = $("command-status");
  el.textContent = text;
  el.classList.toggle("error", isError);
}

function command(event, arg) {
  const message = { event, to: state.selected };
  if (arg !== undefined) message.arg = arg;
  socket.timeout(COMMAND_TIMEOUT_MS).emit("command", message, (err, answer) => {
    if (err) status(`${event}: no answer from the server`, true);
    else if (answer.error) status(`${event}: ${answer.error}`, true);
    else status(`${event} sent to ${answer.sent} linker${answer.sent === 1 ? "" : "s"}`);
  });
}

// Identifiers typed as whole numbers go out as numbers, as the web
// application sends them; anything else as text.
function recordValue(text) {
  return /^(0|[1-9][0-9]{0,14})$/.test(text) ? Number(text) : text;
}

function recordText() {
  const form = $("record");
  const record = {};
  for (const name of ["medical_id", "doctor_id", "patient_id", "clinic_id"]) {
    record[name] = recordValue(form.elements[name].value.trim());
  }
  record.auth_token = form.elements.auth_token.value;
  return JSON.stringify(record);
}

$("btn-start").addEventListener("click", () => {
  if (!$("record").reportValidity()) return;
  clearPlot();
  setProgress(0);
  command("start_capture", { data: recordText() });
});
$("btn-stop").addEventListener("click", () => {
  command("stop_capture", { data: { medical_id: recordValue($("record").elements.medical_id.value.trim()) } });
});
$("btn-abort").addEventListener("click", () => command("abort_capture", { data: { abort_flag: 1 } }));
$("btn-check").addEventListener("click", () => command("check_py_connection", `check-${++state.checks}`));
$("btn-clear-log").addEventListener("click", () => $("log").replaceChildren());

// ---- Room -----------------------------------------------------------------------
const socket = io({ transports: ["websocket"] });

socket.on("connect", () => {
  $("room-status").textContent = "page connected";
  $("room-status").className = "pill on";
  log("in", "", "connect", "page connected to the demo server");
  updateButtons();
});
socket.on("disconnect", (reason) => {
  $("room-status").textContent = "page not connected";
  $("room-status").className = "pill off";
  log("in", "", "disconnect", reason);
  updateButtons();
});

socket.on("linkers", (list) => {
  state.linkers = Array.isArray(list) ? list : [];
  log("in", "", "linkers", state.linkers.map((l) => `${l.serno || "?"} (${l.state})`).join(", ") || "none");
  renderLinkers();
});

socket.on("command_sent", (c) => {
  log("out", "", c.event, `${summary(c.arg)} → ${c.sent} linker${c.sent === 1 ? "" : "s"}`);
});

socket.on("linker_event", (e) => {
  const who = e.serno || e.sid.slice(0, 6);
  switch (e.event) {
    case "/ul_datastream":
      addBatch(e.arg);
      log("in", who, e.event, streamSummary(e.arg));
      return;
    case "report_response":
      if (e.arg && typeof e.arg === "object") showReport(e.arg);
      break;
    case "connection_result_py":
      if (e.arg) {
        status(`${who}: server ${e.arg.server_status ? "connected" : "not connected"}, ` +
          `device ${e.arg.device_status ? "connected" : "not connected"}`);
      }
      break;
    case "device_disconnected":
      status(`${who}: the device is not connected`, true);
      break;
    default:
      break;
  }
  log("in", who, e.event, summary(e.arg));
});

// The demo backend's record: its doctor and the token its upload accepts.
fetch("/demo-record.json")
  .then((r) => r.json())
  .then((defaults) => {
    const form = $("record");
    form.elements.medical_id.value = String(1000 + Math.floor(Date.now() / 1000) % 9000);
    form.elements.doctor_id.value = defaults.doctor_id;
    form.elements.patient_id.value = "5001";
    form.elements.clinic_id.value = "12";
    form.elements.auth_token.value = defaults.auth_token;
  })
  .catch(() => status("could not load the demo record", true));
