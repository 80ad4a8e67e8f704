// A picture of the dashboard after `move 90` typed on its terminal with the history stream on,
// for docs/dashboard.md; prints the following error the page shows then (the firmware's set-point
// against the world's shaft) and fails when it is not near 0 (within 1.2 degrees, inside the firmware's 1.8-degree error limit):
//   node tools/dashboard_screenshot.cjs build/host/sim/orvik-sim docs/dashboard.png
"use strict";

const { spawn } = require("node:child_process");
const path = require("node:path");

const sim = process.argv[2] || "build/host/sim/orvik-sim";
const out = process.argv[3] || "docs/dashboard.png";
const { chromium } = require(path.join(path.resolve(path.dirname(sim)), "web-npm", "node_modules", "playwright-core"));

// The newest value of a plot's series (skipping gaps).
const newest = (page, plot, series) =>
  page.evaluate(([p, i]) => {
    const col = window.orvik.plots[p].data[i];
    for (let k = col.length - 1; k >= 0; k--) if (col[k] !== null) return col[k];
    return null;
  }, [plot, series]);

(async () => {
  const child = spawn(sim, ["--web", "0", "--log", "none"], { stdio: ["ignore", "ignore", "pipe"] });
  const url = await new Promise((resolve, reject) => {
    let err = "";
    child.stderr.on("data", (d) => {
      err += d;
      const m = /dashboard on (http:\/\/\S+:\d+\/\?token=[0-9a-f]+)\s/.exec(err);
      if (m) resolve(m[1]);
    });
    child.on("exit", (c) => reject(new Error("orvik-sim exited " + c + ": " + err)));
  });
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await page.goto(url);
  await page.waitForFunction(() => window.orvik && window.orvik.state, null, { timeout: 60000 });
  await page.focus("#terminal textarea");
  // The command line answers once start-up is done (what is typed before waits for it).
  await page.keyboard.type("microsteps\r");
  await page.waitForFunction(() => window.orvik.usb.includes("microsteps 16"), null, { timeout: 60000 });
  await page.click("#stream-on");
  await page.waitForFunction(() => window.orvik.view && window.orvik.view.setPoint, null, { timeout: 30000 });
  await page.focus("#terminal textarea");
  const start = await page.evaluate(() => window.orvik.state.shaft_deg);
  await page.keyboard.type("move 90\r");
  await page.waitForFunction((s) => window.orvik.state.shaft_deg - s > 80 && Math.abs(window.orvik.state.speed_rpm) < 0.5,
    start, { timeout: 30000 });
  await page.waitForTimeout(2500);
  const error = await newest(page, "err", 1);
  const shaft = await page.evaluate(() => window.orvik.state.shaft_deg);
  console.log(`after move 90: the shaft turned ${(shaft - start).toFixed(3)} degrees; following error (set-point - shaft) ${error.toFixed(3)} degrees`);
  await page.screenshot({ path: out, fullPage: true });
  await browser.close();
  child.kill("SIGTERM");
  if (!(Math.abs(error) < 1.2)) throw new Error("the following error after move 90 is not near 0: " + error);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
