#!/usr/bin/env node
// Browser test of the demo: scripts/demo brings up the local stack with the
// real linker offscreen, and Chromium drives the demo page as a person
// would: the linker shows up, Start streams points and the progress rises,
// Stop ends with the backend's report on the page. Screenshots of the page
// go into <build>/screenshots.
//
//   node demo_page_test.js --build-dir DIR
"use strict";

const { spawn } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");

const root = path.resolve(__dirname, "..", "..");
const { chromium } = require(path.join(root, "tests", "peers", "node_modules", "playwright-core"));

const DEVICE = "QX10427";  // the simulated device's serial in scripts/demo

function parseArgs(argv) {
  const i = argv.indexOf("--build-dir");
  if (i < 0 || !argv[i + 1]) throw new Error("usage: demo_page_test.js --build-dir DIR");
  return { buildDir: path.resolve(argv[i + 1]) };
}

const { buildDir } = parseArgs(process.argv.slice(2));
const shotDir = path.join(buildDir, "screenshots");
fs.mkdirSync(shotDir, { recursive: true });

let failures = 0;
let passes = 0;
function check(ok, what) {
  if (ok) passes++;
  else failures++;
  console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
  return ok;
}

// ---- The demo stack ---------------------------------------------------------------
function startDemo() {
  const child = spawn(path.join(root, "scripts", "demo"), ["--headless", "--build-dir", buildDir], {
    cwd: root,
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, DISPLAY: "" },
  });
  const demo = { child, output: "", groups: [], exited: null };
  const lineWaiters = [];
  const onText = (chunk) => {
    const text = chunk.toString("utf8");
    demo.output += text;
    for (const line of text.split("\n")) if (line) console.log(`  | ${line}`);
    for (const m of text.matchAll(/process group (\d+)/g)) demo.groups.push(Number(m[1]));
    for (const w of [...lineWaiters]) {
      const m = demo.output.match(w.pattern);
      if (m) {
        lineWaiters.splice(lineWaiters.indexOf(w), 1);
        w.resolve(m);
      }
    }
  };
  child.stdout.on("data", onText);
  child.stderr.on("data", onText);
  demo.done = new Promise((resolve) => child.on("exit", (code, signal) => {
    demo.exited = { code, signal };
    for (const w of lineWaiters.splice(0)) w.reject(new Error(`scripts/demo ended (${code ?? signal})`));
    resolve(demo.exited);
  }));
  demo.waitFor = (pattern, ms) => new Promise((resolve, reject) => {
    const m = demo.output.match(pattern);
    if (m) return resolve(m);
    if (demo.exited) return reject(new Error("scripts/demo has ended"));
    const w = { pattern, resolve, reject };
    lineWaiters.push(w);
    setTimeout(() => {
      const i = lineWaiters.indexOf(w);
      if (i >= 0) {
        lineWaiters.splice(i, 1);
        reject(new Error(`scripts/demo printed no ${pattern} within ${ms} ms`));
      }
    }, ms);
  });
  return demo;
}

async function stopDemo(demo) {
  if (!demo.exited) demo.child.kill("SIGTERM");
  const timeout = new Promise((resolve) => setTimeout(() => resolve(null), 30000));
  const exited = await Promise.race([demo.done, timeout]);
  check(exited !== null, "scripts/demo ends when told to stop");
  if (exited === null) demo.child.kill("SIGKILL");
  // Nothing that the script started may be left running.
  const alive = demo.groups.filter((g) => {
    try {
      process.kill(-g, 0);
      return true;
    } catch {
      return false;
    }
  });
  check(demo.groups.length >= 4 && alive.length === 0,
    `every process the demo started has ended (${demo.groups.length} started, still running: ${alive.join(", ") || "none"})`);
}

// ---- The page -------------------------------------------------------------------
async function runPage(url) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "corvana-e2e-profile-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
    viewport: { width: 1366, height: 768 },
  });
  const consoleErrors = [];
  const page = context.pages()[0] || await context.newPage();
  try {
    page.on("console", (m) => { if (m.type() === "error") consoleErrors.push(m.text()); });
    page.on("pageerror", (e) => consoleErrors.push(e.message));
    const shot = (name) => page.screenshot({ path: path.join(shotDir, name) });

    await page.goto(url);
    const linker = page.locator(`#linkers li[data-serno="${DEVICE}"]`);
    await linker.locator(".state.active").waitFor({ timeout: 120000 });
    check(true, `the page lists the linker serving ${DEVICE}`);
    await shot("demo_page_connected.png");

    const medicalId = await page.locator('#record input[name="medical_id"]').inputValue();
    await page.click("#btn-start");
    await page.waitForFunction(() => Number(document.querySelector("#plot").dataset.points) > 0,
      null, { timeout: 60000 });
    check(true, "the plot receives points after Start");
    await page.waitForFunction(() => Number(document.querySelector("#progress-bar").dataset.value) > 0,
      null, { timeout: 120000 });
    const progress = await page.locator("#progress-bar").getAttribute("data-value");
    check(Number(progress) > 0, `the capture progress rises above 0 (${progress} %)`);
    await shot("demo_page_capturing.png");

    await page.click("#btn-stop");
    await page.locator('#report[data-received="1"]').waitFor({ timeout: 90000 });
    const report = await page.locator("#report").innerText();
    check(report.includes(DEVICE), "the report names the device");
    check(report.includes(medicalId), `the report names the record's medical_id ${medicalId}`);
    check(/"status":\s*1/.test(report), "the report carries the backend's accepted upload");
    await shot("demo_page_report.png");

    const log = await page.locator("#log").innerText();
    for (const event of ["start_capture", "/ul_datastream", "stop_capture", "report_response"]) {
      check(log.includes(event), `the event log shows ${event}`);
    }
    const token = await page.locator('#record input[name="auth_token"]').inputValue();
    check(token.length > 0 && !log.includes(token), "the event log never shows the access token");
  } catch (e) {
    await page.screenshot({ path: path.join(shotDir, "demo_page_failure.png") }).catch(() => {});
    throw e;
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  check(consoleErrors.length === 0, `the page logs no console errors${consoleErrors.length ? `: ${consoleErrors.join(" | ")}` : ""}`);
}

(async () => {
  const demo = startDemo();
  try {
    const [, url] = await demo.waitFor(/Demo page:\s+(http:\/\/\S+)/, 120000);
    await runPage(url);
  } catch (e) {
    check(false, e.message);
  } finally {
    await stopDemo(demo);
  }
  console.log(`e2e: ${passes} passed, ${failures} failed`);
  process.exit(failures ? 1 : 0);
})();
