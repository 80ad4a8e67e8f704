// What the dashboard's browser tests share: orvik-sim started with its dashboard, a page opened
// in headless Chromium, raw requests and WebSocket frames as any program can make them, and the
// check that only the dashboard's own page reaches the board.
"use strict";

const assert = require("node:assert");
const { spawn } = require("node:child_process");
const http = require("node:http");
const path = require("node:path");

const SIM = process.env.ORVIK_SIM;
const NPM_DIR = process.env.ORVIK_WEB_NPM;
const CHROMIUM = process.env.ORVIK_CHROMIUM || "/usr/bin/chromium";
const { chromium } = require(path.join(NPM_DIR, "node_modules", "playwright-core"));

// `limitFds`: start orvik-sim with that many file descriptors at most (ulimit -n); `args`: its
// whole command line (the virtual board's dashboard by default).
function startSim(extra = [], limitFds = 0, args = ["--web", "0", "--log", "none", ...extra]) {
  return new Promise((resolve, reject) => {
    const child = limitFds
      ? spawn("/bin/sh", ["-c", `ulimit -n ${limitFds} && exec "$0" "$@"`, SIM, ...args], { stdio: ["ignore", "ignore", "pipe"] })
      : spawn(SIM, args, { stdio: ["ignore", "ignore", "pipe"] });
    let err = "";
    const timer = setTimeout(() => reject(new Error("orvik-sim printed no dashboard address: " + err)), 20000);
    child.stderr.on("data", (d) => {
      err += d;
      const m = /dashboard on (http:\/\/\S+:\d+\/\?token=[0-9a-f]+)\s/.exec(err);
      if (m) {
        clearTimeout(timer);
        const u = new URL(m[1]);
        resolve({ child, url: m[1], port: Number(u.port), token: u.searchParams.get("token"), stderr: () => err });
      }
    });
    child.on("exit", (code) => reject(new Error("orvik-sim exited with " + code + ": " + err)));
  });
}

async function openPage(browser, url) {
  const page = await browser.newPage();
  await page.goto(url);
  // A wait for the first frame, not a bound on it: a loaded machine (sanitizer builds and a
  // browser per test running side by side) can take Chromium tens of seconds to get there.
  await page.waitForFunction(() => window.orvik && window.orvik.connected && window.orvik.state, null, { timeout: 90000 });
  return page;
}

// A raw WebSocket exchange from inside the page: the reply to one message.
async function exchange(page, raw) {
  return page.evaluate(
    (raw) =>
      new Promise((resolve) => {
        const ws = new WebSocket("ws://" + location.host + "/ws");
        ws.onopen = () => ws.send(raw);
        ws.onmessage = (ev) => {
          const m = JSON.parse(ev.data);
          if (m.type === "error" || m.type === "queued") {
            ws.close();
            resolve(m);
          }
        };
      }),
    raw,
  );
}

// A request as any program (not a browser) can make it, headers as given: the status, and
// whether the connection was upgraded to a WebSocket (its socket, then).
function rawRequest(port, path, headers, upgrade) {
  return new Promise((resolve, reject) => {
    const h = { ...headers };
    if (upgrade) {
      Object.assign(h, { Connection: "Upgrade", Upgrade: "websocket", "Sec-WebSocket-Version": "13", "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==" });
    }
    const req = http.request({ host: "127.0.0.1", port, path, headers: h, agent: false });
    req.on("upgrade", (res, socket) => resolve({ status: res.statusCode, socket }));
    req.on("response", (res) => {
      let body = "";
      res.on("data", (d) => (body += d));
      res.on("end", () => resolve({ status: res.statusCode, body, headers: res.headers }));
    });
    req.on("error", reject);
    req.setTimeout(10000, () => req.destroy(new Error("no answer to " + path)));
    req.end();
  });
}

// A text frame from the client (masked, as a client must).
function wsText(text) {
  const payload = Buffer.from(text);
  const mask = Buffer.from([1, 2, 3, 4]);
  const head = payload.length < 126 ? Buffer.from([0x81, 0x80 | payload.length]) : Buffer.from([0x81, 0x80 | 126, payload.length >> 8, payload.length & 255]);
  return Buffer.concat([head, mask, Buffer.from(payload.map((b, i) => b ^ mask[i & 3]))]);
}

// The server's text frames on an upgraded socket, as parsed JSON, to `onMessage`.
function readFrames(socket, onMessage) {
  let buf = Buffer.alloc(0);
  socket.on("data", (d) => {
    buf = Buffer.concat([buf, d]);
    for (;;) {
      if (buf.length < 2) return;
      let len = buf[1] & 127, at = 2;
      if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); at = 4; }
      else if (len === 127) { if (buf.length < 10) return; len = Number(buf.readBigUInt64BE(2)); at = 10; }
      if (buf.length < at + len) return;
      const opcode = buf[0] & 15, payload = buf.subarray(at, at + len);
      buf = buf.subarray(at + len);
      if (opcode === 1) onMessage(JSON.parse(payload.toString("utf8")));
    }
  });
}

// Any page the user had open in another tab could upgrade to the WebSocket (Origin was not
// checked) and type "factoryreset", and a foreign Host got the page (DNS rebinding): each of
// these is refused with 403 and a line on orvik-sim's stderr, and the page's own way works.
async function checkOnlyThePageCanReachIt(sim) {
  const own = `127.0.0.1:${sim.port}`;
  const q = `?token=${sim.token}`;
  const cases = [
    ["a foreign Origin, with the token", "/ws" + q, { Origin: "https://attacker.example" }, true, /Origin 'https:\/\/attacker.example' is not this dashboard's own/],
    ["a foreign Host, with the token", "/ws" + q, { Host: `attacker.example:${sim.port}`, Origin: `http://attacker.example:${sim.port}` }, true, /Host 'attacker.example:\d+' is not/],
    ["no token", "/ws", { Origin: `http://${own}` }, true, /no token, or not this run's/],
    ["another token", "/ws?token=" + "0".repeat(32), { Origin: `http://${own}` }, true, /no token, or not this run's/],
    ["the page without the token", "/", {}, false, /refused GET \/ from .*needs this run's token/],
    ["the page for a foreign Host", "/" + q, { Host: `rebound.example:${sim.port}` }, false, /Host 'rebound.example:\d+' is not/],
  ];
  for (const [what, path, headers, upgrade, logged] of cases) {
    const r = await rawRequest(sim.port, path, headers, upgrade);
    assert.strictEqual(r.status, 403, what);
    if (r.socket) r.socket.destroy();
    // The refusal's line reaches the test through orvik-sim's stderr pipe, which node may read
    // after the answer on the socket.
    for (const end = Date.now() + 5000; !logged.test(sim.stderr()) && Date.now() < end; ) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    assert.match(sim.stderr(), logged, what);
  }
  // The way the page does it works from a program too, and so does localhost.
  const ok = await rawRequest(sim.port, "/ws" + q, { Origin: `http://${own}` }, true);
  assert.strictEqual(ok.status, 101);
  ok.socket.destroy();
  const page = await rawRequest(sim.port, "/" + q, { Host: `localhost:${sim.port}` }, false);
  assert.strictEqual(page.status, 200);
  assert.match(page.headers["set-cookie"][0], new RegExp(`orvik_token_${sim.port}=${sim.token}; Path=/; HttpOnly; SameSite=Strict`));
  const script = await rawRequest(sim.port, "/app.js", {}, false);
  assert.strictEqual(script.status, 200, "the page's own files need no token");
}

module.exports = { SIM, chromium, CHROMIUM, startSim, openPage, exchange, rawRequest, wsText, readFrames,
                   checkOnlyThePageCanReachIt };
