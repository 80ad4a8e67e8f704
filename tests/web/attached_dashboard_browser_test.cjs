// The dashboard attached to a board on a serial port (orvik-sim --attach PORT --web ...), in
// headless Chromium: the virtual board's USB pseudo-terminal stands in for a real board's
// /dev/ttyACM0. The page shows the board's own view: its terminal, the history stream, the
// position and error it polls, and the tuning tool's report; it keeps its polls off the
// terminal and out of the user's typing, and it is as closed to other pages as the virtual
// board's dashboard.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const { spawn, spawnSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const { SIM, chromium, CHROMIUM, startSim, openPage, exchange, checkOnlyThePageCanReachIt } = require("./web_helpers.cjs");
const SOURCE_DIR = process.env.ORVIK_SOURCE_DIR;

// The virtual board with its USB port on a pseudo-terminal: the path it prints.
function startBoard() {
  return new Promise((resolve, reject) => {
    const child = spawn(SIM, ["--usb", "pty", "--log", "none", "--engine", "host"], { stdio: ["pipe", "ignore", "pipe"] });
    let err = "";
    const timer = setTimeout(() => reject(new Error("orvik-sim printed no USB port: " + err)), 20000);
    child.stderr.on("data", (d) => {
      err += d;
      const m = /USB serial port on (\S+)/.exec(err);
      if (m) {
        clearTimeout(timer);
        resolve({ child, path: m[1] });
      }
    });
    child.on("exit", (code) => reject(new Error("the board exited with " + code + ": " + err)));
  });
}

async function typeOn(page, text) {
  await page.click("#terminal");
  await page.keyboard.type(text);
}

test("the dashboard attached to a board on a serial port", { timeout: 300000 }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvik-attach-"));
  const report = path.join(dir, "tune");
  const board = await startBoard();
  // The tuning tool's report for this board, as a user would have made it: a short measurement.
  const tune = spawnSync("/usr/bin/python3", [path.join(SOURCE_DIR, "tools", "orvik-tune"), "--port", board.path,
                                              "--budget", "0", "--angles", "2", "--speeds", "30", "--settle", "0.3",
                                              "--range", "20", "--report", report],
                         { encoding: "utf8", timeout: 180000 });
  assert.strictEqual(tune.status, 0, tune.stdout + tune.stderr);
  const dash = await startSim([], 0, ["--attach", board.path, "--web", "0", "--tune-report", report]);
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox"] });
  t.after(async () => {
    await browser.close();
    dash.child.kill("SIGTERM");
    board.child.kill("SIGKILL");
    fs.rmSync(dir, { recursive: true, force: true });
  });
  assert.match(dash.stderr(), new RegExp("attached to " + board.path.replace(/\//g, "\\/")));
  const page = await openPage(browser, dash.url);

  await t.test("the page shows the board's own view and the tuning report, no world", async () => {
    assert.strictEqual(await page.evaluate(() => window.orvik.attached), true);
    for (const id of ["#oled", "#dial", "#steps-go", "#plot-pos", "#scenario", "#pace-max"]) {
      assert.strictEqual(await page.isVisible(id), false, id + " belongs to the virtual world");
    }
    for (const id of ["#fw-readpos", "#plot-polled", "#plot-fw", "#terminal", "#report-text"]) {
      assert.strictEqual(await page.isVisible(id), true, id);
    }
    await page.waitForFunction(() => window.orvik.report !== null, null, { timeout: 10000 });
    const text = await page.textContent("#report-text");
    assert.match(text, /orvik-tune report/);
    assert.match(text, /The shaft's true position is not visible/);
    assert.strictEqual(await page.isVisible("#report-png"), true, "the report's picture");
    const png = await page.evaluate(() => atob(window.orvik.report.png).slice(0, 8));
    assert.strictEqual(png, "\x89PNG\r\n\x1a\n");
  });

  await t.test("readpos and geterror are polled, and kept off the terminal", async () => {
    await page.waitForFunction(() => window.orvik.readings >= 4, null, { timeout: 30000 });
    const s = await page.evaluate(() => window.orvik.state);
    assert.ok(Number.isFinite(s.readpos_deg) && Number.isFinite(s.geterror_deg), JSON.stringify(s));
    assert.ok(Math.abs(s.geterror_deg) < 1.8, "at rest, within the error limit");
    const usb = await page.evaluate(() => window.orvik.usb);
    assert.ok(!usb.includes("readpos") && !usb.includes("geterror"), "the polls are not on the terminal:\n" + usb);
  });

  await t.test("typing on the terminal reaches the board between the polls", async () => {
    // Typed key by key while the polls go on: the board must get the line whole.
    await typeOn(page, "move 45\r");
    await page.waitForFunction(() => Math.abs(window.orvik.state.readpos_deg - 45) < 0.6, null, { timeout: 30000 });
    const before = await page.evaluate(() => window.orvik.usb.length);
    await typeOn(page, "microsteps\r");
    await page.waitForFunction((b) => window.orvik.usb.slice(b).includes("microsteps 16\n\r\n\r:>"), before, { timeout: 20000 });
    const usb = await page.evaluate(() => window.orvik.usb);
    assert.ok(usb.includes("move 45\r\n"), "the echo of the whole line");
    assert.ok(!usb.includes("Unknown command"), "no poll was mixed into a typed line:\n" + usb);
    // The user's own readpos is the user's: its answer is on the terminal.
    const at = usb.length;
    await typeOn(page, "readpos\r");
    await page.waitForFunction((b) => /encoder 4[45]\.\d\d/.test(window.orvik.usb.slice(b)), at, { timeout: 20000 });
  });

  await t.test("the history stream's records reach the plot", async () => {
    const before = await page.evaluate(() => window.orvik.records);
    await typeOn(page, "data 1\r");
    await page.waitForFunction((b) => window.orvik.records > b + 300, before, { timeout: 30000 });
    await typeOn(page, "data 0\r");
    // Polls go on with the stream on and after it.
    const n = await page.evaluate(() => window.orvik.readings);
    await page.waitForFunction((n) => window.orvik.readings > n + 2, n, { timeout: 30000 });
  });

  await t.test("a report the tool writes again is shown again", async () => {
    fs.appendFileSync(report + ".txt", "written again\n");
    await page.waitForFunction(() => window.orvik.report.text.includes("written again"), null, { timeout: 10000 });
  });

  await t.test("nothing but typing is taken: there is no world to drive", async () => {
    for (const [raw, want] of [
      ['{"type":"line","line":"steps 10 10"}', /no virtual world/],
      ['{"type":"pace","mode":"max"}', /no virtual world/],
      ['{"type":"type","text":""}', /needs some text/],
      ["[1,2]", /not a JSON object/],
    ]) {
      const reply = await exchange(page, raw);
      assert.strictEqual(reply.type, "error", raw);
      assert.match(reply.message, want, raw);
    }
  });

  await t.test("only the page the dashboard served can reach the board", async () => {
    await checkOnlyThePageCanReachIt(dash);
  });

  await t.test("a board that goes away is shown as such, and the dashboard runs on", async () => {
    board.child.kill("SIGKILL");
    await page.waitForFunction(() => window.orvik.state.port_open === false, null, { timeout: 20000 });
    assert.match(await page.textContent("#fw-port"), /closed/);
    const t0 = await page.evaluate(() => window.orvik.state.t);
    await page.waitForFunction((t0) => window.orvik.state.t > t0 + 1, t0, { timeout: 10000 });
    assert.strictEqual(dash.child.exitCode, null);
  });
});
