// The orvik-sim dashboard: one WebSocket to the running board. Every control sends a scenario
// line (or typed text, which becomes a `send` line); the board answers with state frames.
"use strict";

const $ = (id) => document.getElementById(id);
const WINDOW_S = 10;          // seconds of history on the plots
const MAX_POINTS = 4000;      // the world's samples: every 5 to 10 ms of virtual time
const MAX_RECORDS = 65000;    // the firmware's records: 6000 a second

// What the tests (and a curious user in the console) can read.
const orvik = (window.orvik = { state: null, panel: null, connected: false, errors: [], lines: [], usb: "",
                                attached: false, readings: 0, records: 0, report: null });

let ws = null;
let interactive = true;

function send(obj) {
  if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(obj));
}
function line(text) { send({ type: "line", line: text }); }

function showMessage(text, ok) {
  const m = $("message");
  m.textContent = text;
  m.className = ok ? "message ok" : "message";
}

// ---- OLED ---------------------------------------------------------------------------------
const oled = $("oled").getContext("2d");
function drawPanel(b64) {
  orvik.panel = b64;
  $("no-display").hidden = b64 !== null;
  $("oled").hidden = b64 === null;
  if (b64 === null) return;
  const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
  const img = oled.createImageData(128, 64);
  for (let y = 0; y < 64; y++) {
    for (let x = 0; x < 128; x++) {
      const on = (bytes[y * 16 + (x >> 3)] >> (7 - (x & 7))) & 1;
      const i = (y * 128 + x) * 4;
      img.data[i] = on ? 160 : 0;
      img.data[i + 1] = on ? 220 : 0;
      img.data[i + 2] = on ? 255 : 0;
      img.data[i + 3] = 255;
    }
  }
  const off = document.createElement("canvas");
  off.width = 128; off.height = 64;
  off.getContext("2d").putImageData(img, 0, 0);
  oled.imageSmoothingEnabled = false;
  oled.drawImage(off, 0, 0, 384, 192);
}

// ---- shaft dial -----------------------------------------------------------------------------
const dial = $("dial").getContext("2d");
function drawDial(deg) {
  const c = 110, r = 95;
  dial.clearRect(0, 0, 220, 220);
  dial.strokeStyle = "#889"; dial.lineWidth = 2;
  dial.beginPath(); dial.arc(c, c, r, 0, 2 * Math.PI); dial.stroke();
  for (let i = 0; i < 36; i++) {
    const a = (i * 10 * Math.PI) / 180, l = i % 9 === 0 ? 14 : 6;
    dial.beginPath();
    dial.moveTo(c + (r - l) * Math.sin(a), c - (r - l) * Math.cos(a));
    dial.lineTo(c + r * Math.sin(a), c - r * Math.cos(a));
    dial.stroke();
  }
  const a = (deg * Math.PI) / 180;
  dial.strokeStyle = "#fc4"; dial.lineWidth = 4;
  dial.beginPath(); dial.moveTo(c, c); dial.lineTo(c + (r - 18) * Math.sin(a), c - (r - 18) * Math.cos(a)); dial.stroke();
  dial.fillStyle = "#ccd"; dial.font = "13px sans-serif"; dial.textAlign = "center";
  dial.fillText(((deg % 360) + 360) % 360 === 0 ? "0°" : (((deg % 360) + 360) % 360).toFixed(1) + "°", c, c + 40);
  dial.fillText("turns " + Math.floor(deg / 360), c, c + 58);
}

// ---- plots ------------------------------------------------------------------------------------
// Every plot shows the same ten seconds of virtual time, ending at the newest state frame: the
// world's samples and the firmware's records (placed by orvik-sim at the time their tick ran)
// line up on one axis.
let tNow = 0;
function makePlot(el, series, yLabel) {
  const opts = {
    width: Math.max(200, $(el).clientWidth || 500), height: 140,
    scales: { x: { time: false, range: () => [tNow - WINDOW_S, tNow] } },
    axes: [{ stroke: "#aab", grid: { stroke: "#333" } }, { stroke: "#aab", grid: { stroke: "#333" }, label: yLabel }],
    series: [{ label: "t (s)" }, ...series.map(([label, color, dash, width]) => ({ label, stroke: color, width: width || 1.5, dash }))],
    legend: { live: false },
  };
  const data = [[], ...series.map(() => [])];
  return { plot: new uPlot(opts, data, $(el)), data, el };
}
const plots = {
  pos: makePlot("plot-pos", [["set-point (firmware) °", "#6cf", [6, 3], 3], ["STEP input °", "#79a"], ["shaft °", "#fc4"]], "deg"),
  err: makePlot("plot-err", [["set-point − shaft °", "#f86"], ["STEP input − shaft °", "#a98"]], "deg"),
  coil: makePlot("plot-coil", [["coil A mA", "#8e8"], ["coil B mA", "#e8e"]], "mA"),
  fw: makePlot("plot-fw", [["desired °", "#6cf"], ["actual °", "#fc4"], ["current mA/100", "#8e8"]], "deg"),
  polled: makePlot("plot-polled", [["readpos °", "#fc4"], ["geterror °", "#f86"]], "deg"),
};
// Rows in time order; a row older than the newest is left out (uPlot needs x increasing).
function push(p, row) {
  const xs = p.data[0];
  if (xs.length && row[0] < xs[xs.length - 1]) return;
  p.data.forEach((col, i) => col.push(row[i]));
}
// Once a frame: what has left the window, or is more than `max` points.
function trim(p, max) {
  const xs = p.data[0];
  let drop = Math.max(0, xs.length - max);
  while (drop < xs.length && xs[drop] < tNow - WINDOW_S) drop++;
  if (drop) p.data.forEach((c) => c.splice(0, drop));
}
function redraw() { for (const k in plots) plots[k].plot.setData(plots[k].data); }
function fitPlots() {
  for (const k in plots) {
    const w = plots[k].el.clientWidth;
    if (w > 0 && w !== plots[k].plot.width) plots[k].plot.setSize({ width: w, height: 140 });
  }
}
new ResizeObserver(fitPlots).observe($("plots"));

// What the position and error plots say they show: the firmware's set-point while its history
// stream runs, else only the STEP input, which leaves out every move typed on the command line.
function labelPlots() {
  const withSetPoint = plots.pos.data[1].some((v) => v !== null);
  const streaming = orvik.state && orvik.state.t - orvik.lastRecordT < 0.5;
  orvik.view = { setPoint: withSetPoint, streaming };
  $("stream-state").textContent = streaming ? "history stream on" : "history stream off";
  $("stream-state").className = streaming ? "on" : "";
  $("pos-title").textContent = withSetPoint
    ? "Position: the firmware's set-point (history stream) and the STEP input against the world's shaft"
    : "Position: the STEP input against the world's shaft (no set-point: the firmware's history stream is off)";
  $("err-title").textContent = withSetPoint
    ? "Following error: the firmware's set-point − the world's shaft"
    : "STEP input − shaft: not the following error (moves typed on the command line are not in it; turn the history stream on)";
  if (plots.err.plot.series[2].show === withSetPoint) plots.err.plot.setSeries(2, { show: !withSetPoint });
  const errs = plots.err.data[withSetPoint ? 1 : 2];
  let now = null;
  for (let k = errs.length - 1; k >= 0 && now === null; k--) now = errs[k];
  $("err-now").textContent = now === null ? "" : "now " + (now >= 0 ? "+" : "−") + Math.abs(now).toFixed(2) + "°";
}
orvik.lastRecordT = -Infinity;
orvik.plots = plots;

// ---- terminal -------------------------------------------------------------------------------
const term = new Terminal({ cols: 80, rows: 20, convertEol: false, fontSize: 13 });
term.open($("terminal"));
term.onData((d) => { if (interactive) send({ type: "type", text: d.replace(/\x7f/g, "\b") }); });

// ---- scenario lines -------------------------------------------------------------------------
let lastLineT = null;
function addScenarioLine(text, t) {
  const out = orvik.lines;
  // Keys typed one after another arrive as one `send` each; a line typed within a second of
  // the previous key joins it (typing speed does not matter to the board).
  const prev = out[out.length - 1];
  if (text.startsWith('send "') && prev && prev.startsWith('send "') && t - lastLineT < 1.0) {
    out[out.length - 1] = prev.slice(0, -1) + text.slice(6);
  } else {
    if (lastLineT !== null && t - lastLineT >= 0.001) out.push("wait " + (t - lastLineT).toFixed(3));
    out.push(text);
  }
  lastLineT = t;
  $("scenario").textContent = out.join("\n");
}
$("scenario-copy").onclick = () => navigator.clipboard && navigator.clipboard.writeText($("scenario").textContent);

// ---- state frames ----------------------------------------------------------------------------
function setLed(id, on) { $(id).classList.toggle("lit", !!on); }
function stepInputDeg(stepCount) {
  const per = Number($("fullsteps").value) * Math.max(1, Number($("microsteps").value));
  return (stepCount * 360) / per;
}
// The attached board's records carry only its microsecond clock: the page's time of the first.
let fwStartUs = null;
function pushHistory(s) {
  for (const [us, desired, actual, , ma] of s.history || []) {
    if (fwStartUs === null) fwStartUs = us - s.t * 1e6;
    const t = (us - fwStartUs) / 1e6;
    push(plots.fw, [t, (desired * 360) / 65536, (actual * 360) / 65536, ma / 100]);
    orvik.records++;
  }
}

// A board on a serial port: its own view only (the polled position and error, the stream).
function onAttachedState(s) {
  orvik.state = s;
  if (s.t > tNow) tNow = s.t;
  $("vtime").textContent = "t = " + s.t.toFixed(1) + " s";
  $("fw-port").textContent = s.port_open ? "open" : "closed: " + (s.port_note || "");
  if ("readpos_deg" in s) {
    $("fw-readpos").textContent = s.readpos_deg.toFixed(2);
    $("fw-geterror").textContent = s.geterror_deg.toFixed(2);
  }
  for (const [t, pos, err] of s.polled || []) {
    push(plots.polled, [t, pos, err]);
    orvik.readings++;
  }
  pushHistory(s);
  for (const k in plots) trim(plots[k], k === "fw" ? MAX_RECORDS : MAX_POINTS);
  if (s.usb) { orvik.usb += s.usb; term.write(s.usb); }
  redraw();
}

function showReport(m) {
  orvik.report = m;
  $("report-name").textContent = m.name ? "(" + m.name + ")" : "";
  $("report-text").textContent = m.text;
  $("no-report").hidden = true;
  $("report-png").hidden = !m.png;
  if (m.png) $("report-png").src = "data:image/png;base64," + m.png;
}

function onState(s) {
  if (orvik.attached) return onAttachedState(s);
  orvik.state = s;
  $("vtime").textContent = "t = " + s.t.toFixed(3) + " s";
  $("shaft-deg").textContent = s.shaft_deg.toFixed(2);
  $("speed-rpm").textContent = s.speed_rpm.toFixed(1);
  $("coil-a").textContent = Math.round(s.coil_a_ma);
  $("coil-b").textContent = Math.round(s.coil_b_ma);
  $("supply-v").textContent = s.supply_v.toFixed(1);
  $("load-nm").textContent = s.load_nm.toFixed(3);
  $("powered").textContent = s.powered ? "powered" : "no power";
  setLed("led-red", s.red_led); setLed("led-yellow", s.yellow_led); setLed("led-error", s.error_pin);
  drawDial(s.shaft_deg);
  if (s.t > tNow) tNow = s.t;
  for (const [t, shaft, steps, ia, ib, , setPoint] of s.samples || []) {
    const stepDeg = stepInputDeg(steps);
    push(plots.pos, [t, setPoint, stepDeg, shaft]);
    push(plots.err, [t, setPoint === null ? null : setPoint - shaft, stepDeg - shaft]);
    push(plots.coil, [t, ia, ib]);
  }
  for (const [t, , desired, actual, , ma] of s.history || []) {
    push(plots.fw, [t, (desired * 360) / 65536, (actual * 360) / 65536, ma / 100]);
    orvik.lastRecordT = t;
  }
  for (const k in plots) trim(plots[k], k === "fw" ? MAX_RECORDS : MAX_POINTS);
  labelPlots();
  if (s.usb) { orvik.usb += s.usb; term.write(s.usb); }
  if ("oled" in s) drawPanel(s.oled);
  redraw();
}

function onMessage(ev) {
  const m = JSON.parse(ev.data);
  switch (m.type) {
    case "hello":
      interactive = m.interactive;
      orvik.attached = !!m.attached;
      document.querySelectorAll(".world").forEach((e) => (e.hidden = orvik.attached));
      document.querySelectorAll(".attached").forEach((e) => (e.hidden = !orvik.attached));
      if (orvik.attached) {
        $("attached-to").textContent = "attached to " + m.port;
        document.title = "orvik dashboard: " + m.port;
      }
      document.querySelectorAll("main button, main input, main select").forEach((e) => (e.disabled = !interactive && e.id !== "scenario-copy"));
      if (!interactive) showMessage("a script is running this board: watching only", true);
      $("pace-now").textContent = m.pace;
      // What the port printed before this tab opened (the banner, earlier replies).
      if (m.usb && orvik.usb.length === 0) { orvik.usb = m.usb; term.write(m.usb); }
      break;
    case "state": onState(m); break;
    case "report": showReport(m); break;
    case "pace": $("pace-now").textContent = m.paused ? "paused" : m.pace + (m.pace === "times" ? " ×" + m.speed : ""); break;
    case "did": addScenarioLine(m.line, m.t); break;
    case "queued": showMessage("", true); break;
    case "preempted":
      showMessage("'" + m.by + "' goes first" + (m.running ? ", stopping '" + m.running + "'" : "") +
                  (m.dropped.length ? "; dropped " + m.dropped.length + " waiting line(s)" : ""), true);
      break;
    case "error": orvik.errors.push(m.message); showMessage(m.message, false); break;
  }
}

function connect() {
  // The run's token, from the address the page was opened with (or the cookie it left).
  const token = new URLSearchParams(location.search).get("token");
  ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws" +
                     (token ? "?token=" + encodeURIComponent(token) : ""));
  ws.onopen = () => { orvik.connected = true; $("conn").textContent = "connected"; $("conn").className = "badge on"; };
  ws.onclose = () => {
    orvik.connected = false;
    $("conn").textContent = "disconnected (retrying)"; $("conn").className = "badge off";
    setTimeout(connect, 1000);
  };
  ws.onmessage = onMessage;
}

// ---- controls -------------------------------------------------------------------------------
for (const sw of ["SW1", "SW2", "SW3"]) {
  const b = $("btn-" + sw);
  let down = null;
  const press = () => { down = performance.now(); b.classList.add("down"); };
  // Held as long as the mouse was down (at least the 0.05 s of a tap).
  const release = () => {
    if (down === null) return;
    const held = Math.max(0.05, (performance.now() - down) / 1000);
    down = null; b.classList.remove("down");
    line("press " + sw + " " + held.toFixed(3));
  };
  b.addEventListener("pointerdown", press);
  b.addEventListener("pointerup", release);
  b.addEventListener("pointerleave", release);
}
$("enable-0").onclick = () => line("pin ENABLE 0");
$("enable-1").onclick = () => line("pin ENABLE 1");
$("dir-0").onclick = () => line("pin DIR 0");
$("dir-1").onclick = () => line("pin DIR 1");
$("steps-go").onclick = () => {
  const ramp = Number($("steps-ramp").value);
  line(["steps", $("steps-count").value, $("steps-rate").value, $("steps-dir").value].join(" ") + (ramp > 0 ? " " + ramp : ""));
};
$("load-set").onclick = () => line("load " + $("load").value);
$("supply-set").onclick = () => line("supply " + $("supply").value);
$("brownout").onclick = () => line("brownout");
$("power-off").onclick = () => line("power off");
$("power-on").onclick = () => line("power on");
$("reset").onclick = () => line("reset");
$("stream-on").onclick = () => line('send "data 1\\r"');
$("stream-off").onclick = () => line('send "data 0\\r"');
$("pace-realtime").onclick = () => send({ type: "pace", mode: "realtime" });
$("pace-times").onclick = () => send({ type: "pace", mode: "times", factor: Number($("pace-factor").value) });
$("pace-max").onclick = () => send({ type: "pace", mode: "max" });
$("pace-pause").onclick = () => send({ type: "pace", mode: "pause" });

drawDial(0);
connect();
