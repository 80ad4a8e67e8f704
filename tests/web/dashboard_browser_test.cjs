// The dashboard in a real browser (Debian's Chromium, headless, driven by playwright-core): a
// user opens the page of a running orvik-sim, types on its terminal, presses a button, starts
// a STEP train and loads the shaft, and the page shows what the world did. Also what a broken or
// hostile tab may send, and several tabs on one board.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const net = require("node:net");
const path = require("node:path");
const fs = require("node:fs");

const SOURCE_DIR = process.env.ORVIK_SOURCE_DIR;
const { chromium, CHROMIUM, startSim, openPage, exchange, rawRequest, wsText, readFrames, checkOnlyThePageCanReachIt } =
  require("./web_helpers.cjs");

test("the dashboard drives and shows the board", { timeout: 240000 }, async (t) => {
  const sim = await startSim();
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox"] });
  t.after(async () => {
    await browser.close();
    sim.child.kill("SIGTERM");
  });
  const page = await openPage(browser, sim.url);

  await t.test("the board boots to its prompt and the panel shows a picture", async () => {
    await page.waitForFunction(() => window.orvik.usb.includes(":>"), null, { timeout: 60000 });
    const lit = await page.evaluate(() => atob(window.orvik.panel).split("").some((c) => c.charCodeAt(0) !== 0));
    assert.ok(lit, "the OLED panel has lit pixels");
  });

  await t.test("typing help on the page's terminal lists the 44 commands", async () => {
    const before = await page.evaluate(() => window.orvik.usb.length);
    await page.click("#terminal");
    await page.keyboard.type("help\r");
    await page.waitForFunction((b) => window.orvik.usb.slice(b).split(":>").length >= 2 && window.orvik.usb.slice(b).includes("\n\r:>"), before, { timeout: 30000 });
    const out = await page.evaluate((b) => window.orvik.usb.slice(b), before);
    const body = out.slice(out.indexOf("help") + 4, out.lastIndexOf(":>"));
    const lines = body.split("\n\r").map((l) => l.trim()).filter((l) => l.length > 0);
    assert.strictEqual(lines.length, 44, "help lines:\n" + lines.join("\n"));
  });

  await t.test("pressing SW2 on the page changes the panel to the menu", async () => {
    // The main menu as the display tests hold it: 64 lines of 128 pixels, '#' lit.
    const want = fs.readFileSync(path.join(SOURCE_DIR, "tests/integration/reference/display/menu_main.txt"), "utf8").trim();
    const shown = () =>
      page.evaluate(() => {
        const b = atob(window.orvik.panel);
        let s = "";
        for (let y = 0; y < 64; y++) {
          for (let x = 0; x < 128; x++) s += (b.charCodeAt(y * 16 + (x >> 3)) >> (7 - (x & 7))) & 1 ? "#" : ".";
          if (y < 63) s += "\n";
        }
        return s;
      });
    assert.notStrictEqual(await shown(), want, "the menu is not up before the press");
    await page.click("#btn-SW2");
    const deadline = Date.now() + 20000;
    let now = await shown();
    while (now !== want && Date.now() < deadline) {
      await page.waitForTimeout(50);
      now = await shown();
    }
    assert.strictEqual(now, want, "the panel shows the main menu");
    assert.match(await page.textContent("#scenario"), /press SW2 0\.\d+/);
    // Back to the status screen for the motion checks: a new press, once the board has had
    // time (virtual time: the board may run slower than the wall clock) to see the first released.
    const shownAt = await page.evaluate(() => window.orvik.state.t);
    await page.waitForFunction((t) => window.orvik.state.t > t + 0.3, shownAt, { timeout: 20000 });
    await page.click("#btn-SW2");
    for (const end = Date.now() + 20000; (await shown()) === want && Date.now() < end; ) await page.waitForTimeout(50);
    assert.notStrictEqual(await shown(), want, "SW2 again leaves the menu");
  });

  // The commanded plot counted STEP pulses only: after `move 90` typed on the terminal it showed
  // a following error of -88 degrees that stayed, and +1.8 at rest while the panel said 0.01.
  await t.test("after a move typed on the terminal the plots show the firmware's set-point and a following error near 0", async () => {
    // At rest within the error limit of where it was sent (the board rests up to about 0.9 degrees
    // off its command, from either side).
    const restsAt = (deg) =>
      page.waitForFunction((d) => Math.abs(window.orvik.state.shaft_deg - d) < 1.8 && Math.abs(window.orvik.state.speed_rpm) < 0.5, deg, { timeout: 30000 });
    const newest = (plot, series) =>
      page.evaluate(([p, i]) => window.orvik.plots[p].data[i].filter((v) => v !== null).slice(-1)[0], [plot, series]);
    const start = await page.evaluate(() => window.orvik.state.shaft_deg);
    await page.click("#terminal");
    await page.keyboard.type("move 90\r");
    await restsAt(start + 90);
    // Without the history stream the page has the STEP input only, and says what it draws.
    assert.strictEqual(await page.evaluate(() => window.orvik.view.setPoint), false);
    assert.match(await page.textContent("#pos-title"), /STEP input against the world's shaft \(no set-point/);
    assert.match(await page.textContent("#err-title"), /^STEP input − shaft: not the following error/);
    assert.ok((await newest("err", 2)) < -85, "the STEP input is 90 degrees behind a typed move");

    await page.click("#stream-on");
    await page.waitForFunction(() => window.orvik.view.setPoint, null, { timeout: 30000 });
    assert.strictEqual(await page.textContent("#err-title"), "Following error: the firmware's set-point − the world's shaft");
    assert.match(await page.textContent("#scenario"), /data 1\\r"/);
    await page.click("#terminal");
    await page.keyboard.type("move 0\r");
    await restsAt(start);
    const settled = await page.evaluate(() => window.orvik.state.t);
    await page.waitForFunction((t) => window.orvik.state.t > t + 1, settled, { timeout: 30000 });
    const errs = await page.evaluate((t) => {
      const [ts, e] = window.orvik.plots.err.data;
      return e.filter((v, k) => v !== null && ts[k] > t);
    }, settled);
    assert.ok(errs.length > 50, `${errs.length} samples of the following error`);
    const worst = Math.max(...errs.map(Math.abs));
    assert.ok(worst < 1.2, `following error at rest up to ${worst} degrees`);
    assert.ok(Math.abs((await newest("pos", 1)) - (await page.evaluate(() => window.orvik.state.shaft_deg))) < 1.2,
              "the set-point is drawn on the shaft's scale");
  });

  await t.test("a STEP train from the page turns the shaft by the commanded angle", async () => {
    await page.click("#pace-max");
    const start = await page.evaluate(() => ({ shaft: window.orvik.state.shaft_deg, steps: window.orvik.state.step_count, t: window.orvik.state.t }));
    await page.fill("#steps-count", "3200");
    await page.fill("#steps-rate", "20000");
    await page.fill("#steps-ramp", "0.2");
    await page.selectOption("#steps-dir", "1");
    await page.click("#steps-go");
    await page.waitForFunction((s) => window.orvik.state.step_count >= s + 3200, start.steps, { timeout: 60000 });
    // Let it settle, then the dial (the world's shaft) has turned one revolution.
    const t0 = await page.evaluate(() => window.orvik.state.t);
    await page.waitForFunction((t0) => window.orvik.state.t > t0 + 0.5, t0, { timeout: 30000 });
    const end = await page.evaluate(() => window.orvik.state.shaft_deg);
    // The shaft rests up to about 0.9 degrees off its command at either end.
    assert.ok(Math.abs(end - start.shaft - 360) < 1.8, `shaft moved ${end - start.shaft} degrees, commanded 360`);
    const shown = Number(await page.textContent("#shaft-deg"));
    assert.ok(Math.abs(shown - end) < 1.0, "the readout shows the shaft");

    // The firmware's view lies on the world's time axis: its measured position (put on the
    // shaft's scale) against the true shaft at the same time, through a ramp to 2250 degrees a
    // second, where 10 ms off would be 22 degrees.
    const { fw, ts, shaft, frame } = await page.evaluate(() => ({
      fw: [window.orvik.plots.fw.data[0], window.orvik.plots.fw.data[2]],
      ts: window.orvik.plots.pos.data[0],
      shaft: window.orvik.plots.pos.data[3],
      frame: window.orvik.state.frame_deg,
    }));
    assert.strictEqual(typeof frame, "number");
    let worst = 0, compared = 0;
    for (let k = 0, j = 0; k < fw[0].length; k++) {
      const t = fw[0][k];
      if (t < start.t) continue;
      while (j + 1 < ts.length && ts[j + 1] < t) j++;
      if (j + 1 >= ts.length || ts[j] > t || ts[j + 1] - ts[j] > 0.02) continue;
      const at = shaft[j] + ((shaft[j + 1] - shaft[j]) * (t - ts[j])) / (ts[j + 1] - ts[j]);
      if (Math.abs(at - start.shaft) < 5 || Math.abs(at - end) < 5) continue;  // moving only
      worst = Math.max(worst, Math.abs(fw[1][k] + frame - at));
      compared++;
    }
    console.log(`firmware's position against the shaft during the train: ${compared} records, worst ${worst.toFixed(2)} degrees`);
    assert.ok(compared > 200, `${compared} records during the train`);
    assert.ok(worst < 4, `the firmware's measured position is ${worst} degrees off the shaft at its time`);
  });

  await t.test("a load above pull-out lights the yellow LED", async () => {
    await page.fill("#load", "0.8");
    await page.click("#load-set");
    await page.waitForSelector("#led-yellow.lit", { timeout: 30000 });
    await page.fill("#load", "0");
    await page.click("#load-set");
  });

  await t.test("bad requests get an error and change nothing", async () => {
    const cases = [
      ["not json", /not a JSON object/],
      ['{"type":"launch"}', /unknown request type/],
      ['{"type":"line","line":"wait 1"}', /not for the dashboard/],
      ['{"type":"line","line":"stepfile /etc/passwd"}', /not for the dashboard/],
      ['{"type":"line","line":"snapshot oled /tmp/x.png"}', /not for the dashboard/],
      ['{"type":"line","line":"supply 100"}', /^VOLTS is from 0 to 60\b/],
      ['{"type":"line","line":"press SW9"}', /SW1|SW2|SW3/],
      ['{"type":"pace","mode":"times","factor":1e9}', /0\.01 to 1000/],
    ];
    for (const [raw, want] of cases) {
      const reply = await exchange(page, raw);
      assert.strictEqual(reply.type, "error", raw);
      assert.match(reply.message, want, raw);
    }
    const res = await page.evaluate(() => fetch("/../../etc/passwd").then((r) => r.status));
    assert.strictEqual(res, 404);
  });

  // Any page the user had open in another tab could upgrade to the WebSocket (Origin was not
  // checked) and type "factoryreset", and a foreign Host got the page (DNS rebinding).
  await t.test("only the page the dashboard served can reach the board", async () => {
    await checkOnlyThePageCanReachIt(sim);
  });

  // At 1600 px the three fixed columns were wider than the window and the page scrolled sideways.
  await t.test("the page fits the window's width from 1280 px up", async () => {
    for (const width of [1280, 1440, 1600, 1920, 2560]) {
      await page.setViewportSize({ width, height: 900 });
      await page.waitForTimeout(200);
      const fit = await page.evaluate(() => ({
        scroll: document.documentElement.scrollWidth,
        inner: window.innerWidth,
        plots: [...document.querySelectorAll(".plot canvas")].map((c) => c.getBoundingClientRect().right),
        widths: [...document.querySelectorAll(".plot canvas")].map((c) => c.getBoundingClientRect().width),
      }));
      assert.ok(fit.scroll <= fit.inner, `${width} px: the page is ${fit.scroll} px wide`);
      assert.ok(Math.max(...fit.plots) <= fit.inner, `${width} px: a plot ends at ${Math.max(...fit.plots)} px`);
      assert.ok(Math.min(...fit.widths) > 400, `${width} px: the plots take their column (${fit.widths})`);
    }
  });

  await t.test("several tabs see one board, and closing one leaves it running", async () => {
    const second = await openPage(browser, sim.url);
    const a = await second.evaluate(() => window.orvik.state.t);
    await second.close();
    await page.waitForFunction((a) => window.orvik.state.t > a + 0.2, a, { timeout: 20000 });
    assert.strictEqual(sim.child.exitCode, null, "orvik-sim still runs");
  });
});

// With the file descriptors used up by idle connections, the accept loop re-armed at once after
// each error and the whole board froze at 100 % CPU until the HTTP time-out. Now an accept error
// closes the longest idle connection and waits a little, and a connection beyond the limit
// closes the idlest: the board runs on and a new visitor gets the page.
test("idle connections that use up the file descriptors do not stop the board", { timeout: 120000 }, async (t) => {
  // Under 64 descriptors the connection limit keeps the process below the limit; under 24 it
  // runs out, and each accept error closes an idle connection. (The sanitizers' own checks need a
  // free descriptor of their own, for a pipe, so the sanitizer build is left the first case.)
  const sanitized = process.env.ORVIK_SANITIZED === "1";
  for (const fds of [64, 24]) {
    await t.test(`100 idle connections under a ${fds}-descriptor limit`, { skip: sanitized && fds < 64 }, async () => {
      const sim = await startSim([], fds);
      const idle = [];
      try {
        const ws = await rawRequest(sim.port, `/ws?token=${sim.token}`, {}, true);
        assert.strictEqual(ws.status, 101);
        let t = null;
        readFrames(ws.socket, (m) => { if (m.type === "state") t = m.t; });
        const until = async (f, ms, what) => {
          for (const end = Date.now() + ms; !f(); ) {
            if (Date.now() > end) throw new Error(what);
            await new Promise((r) => setTimeout(r, 50));
          }
        };
        await until(() => t !== null, 20000, "no state frame");
        for (let i = 0; i < 100; i++) {
          const c = net.connect(sim.port, "127.0.0.1");
          c.on("error", () => {});
          idle.push(c);
        }
        await new Promise((r) => setTimeout(r, 500));
        const t0 = t;
        await until(() => t > t0 + 1.0, 10000, `the board's time stood still at ${t} s`);
        const page = await rawRequest(sim.port, `/?token=${sim.token}`, {}, false);
        assert.strictEqual(page.status, 200, "a new visitor gets the page");
        ws.socket.destroy();
      } finally {
        for (const c of idle) c.destroy();
        sim.child.kill("SIGTERM");
      }
    });
  }
});

// With --script the script drives the board: a tab only watches, and what it sends to drive the
// board is refused with the reason.
test("while a script runs the dashboard only watches", { timeout: 60000 }, async () => {
  const dir = fs.mkdtempSync(path.join(require("node:os").tmpdir(), "orvik-web-"));
  const script = path.join(dir, "watch.scn");
  fs.writeFileSync(script, "wait 60\n");
  const sim = await startSim(["--script", script, "--speed", "1"]);
  try {
    const ws = await rawRequest(sim.port, `/ws?token=${sim.token}`, {}, true);
    assert.strictEqual(ws.status, 101);
    const replies = [];
    readFrames(ws.socket, (m) => {
      if (m.type === "error" || m.type === "queued") replies.push(m);
    });
    const lines = [{ type: "line", line: "supply 12" }, { type: "type", text: "help\r" }];
    for (const l of lines) ws.socket.write(wsText(JSON.stringify(l)));
    for (const end = Date.now() + 10000; replies.length < lines.length; ) {
      if (Date.now() > end) throw new Error("no answer: " + JSON.stringify(replies));
      await new Promise((r) => setTimeout(r, 20));
    }
    for (const r of replies) {
      assert.strictEqual(r.type, "error", JSON.stringify(r));
      assert.strictEqual(r.message, "the board is running a script; the dashboard only watches");
    }
    ws.socket.destroy();
  } finally {
    sim.child.kill("SIGKILL");
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// A 5 MHz train from the page held the board at a few per cent of real time, and SIGTERM was
// not looked at until the line ended: only SIGKILL ended it, losing the session's flash.
test("SIGTERM during a train from the page ends orvik-sim with the flash file written", { timeout: 120000 }, async () => {
  const dir = fs.mkdtempSync(path.join(require("node:os").tmpdir(), "orvik-web-"));
  const flash = path.join(dir, "board.flash");
  const sim = await startSim(["--flash", flash]);
  try {
    const ws = await rawRequest(sim.port, `/ws?token=${sim.token}`, {}, true);
    assert.strictEqual(ws.status, 101);
    const seen = [];
    readFrames(ws.socket, (m) => seen.push(m));
    ws.socket.write(wsText(JSON.stringify({ type: "pace", mode: "max" })));
    ws.socket.write(wsText(JSON.stringify({ type: "line", line: "steps 99999999999 5000000" })));
    for (const end = Date.now() + 20000; !seen.some((m) => m.type === "did"); ) {
      if (Date.now() > end) throw new Error("the train did not start: " + JSON.stringify(seen.slice(-3)));
      await new Promise((r) => setTimeout(r, 20));
    }
    await new Promise((r) => setTimeout(r, 500));
    const exited = new Promise((resolve) => sim.child.on("exit", (code, signal) => resolve({ code, signal })));
    const t0 = Date.now();
    sim.child.kill("SIGTERM");
    const bound = new Promise((_, reject) => setTimeout(() => reject(new Error("still running 10 s after SIGTERM")), 10000));
    const end = await Promise.race([exited, bound]);
    assert.deepStrictEqual(end, { code: 0, signal: null }, sim.stderr());
    assert.match(sim.stderr(), /stopped by SIGTERM at/);
    assert.ok(fs.statSync(flash).size > 0, "the flash file was written");
    console.log(`SIGTERM to exit: ${Date.now() - t0} ms`);
  } finally {
    sim.child.kill("SIGKILL");
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
