// SPDX-License-Identifier: MIT
// The timeline page's script. The trace's events come as JSON columns in
// #trace-data (written by trace_timeline); this draws the overview and the
// two lanes on canvases, only what is in view, so that a day's trace opens
// at once. Once drawn, <html data-rendered="ok" data-first-draw-ms="..">;
// any failure is shown in #errors and in data-rendered.
"use strict";
(function () {
  const root = document.documentElement;
  const errors = document.getElementById("errors");
  function fail(message) {
    root.dataset.rendered = "error: " + message;
    errors.textContent = "The page could not be drawn: " + message;
  }
  window.addEventListener("error", (e) => fail(e.message || String(e)));

  const KINDS = ["frame", "retransmission", "bad frame", "ACK", "NAK", "noise", "event", "set-up",
    "teardown", "hang-up", "time-out", "reply delivered", "reply held back", "write failed"];
  const K = { frame: 0, again: 1, bad: 2, ack: 3, nak: 4, noise: 5, note: 6, setup: 7, teardown: 8,
    hangup: 9, timeout: 10, delivered: 11, held: 12, writeFailed: 13 };
  const LANES = ["host", "printer", "line"];
  const ENDS = ["still open at the end", "ACK", "3 NAKs", "silence", "hang-up", "teardown",
    "write failed", "NAK, not sent again"];
  const GAPS = ["the printer silent: the host waits for its answer",
    "the host silent: the printer waits for its answer to a reply", "nobody waits"];
  const COLOURS = {
    hostFrame: "#2f6fb5", printerFrame: "#2e8b57", again: "#d9822b", bad: "#c62828",
    ack: "#2e7d32", nak: "#c62828", noise: "#8d8d8d", axis: "#555", grid: "#e4e4e4",
    gap: ["rgba(198,40,40,0.13)", "rgba(217,130,43,0.16)", "rgba(120,120,120,0.08)"],
    event: { 7: "#1565c0", 8: "#6a1b9a", 9: "#c62828", 10: "#c62828", 11: "#2e7d32", 12: "#d9822b",
      13: "#c62828", 6: "#777" },
  };

  function el(tag, attrs, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === "class") e.className = v; else e.setAttribute(k, v);
    }
    for (const c of children) e.append(c);
    return e;
  }

  // ---- Data ---------------------------------------------------------------

  const started = performance.now();
  const data = JSON.parse(document.getElementById("trace-data").textContent);
  const parsed = performance.now();
  const B = data.bytes, T = data.texts;  // byte strings (payloads, raw bytes); the trace's words

  function cumulative(a) {
    const out = new Float64Array(a.length);
    let acc = 0;
    for (let i = 0; i < a.length; i++) { acc += a[i]; out[i] = acc; }
    return out;
  }

  function dense(pairs, n, none) {
    const out = new Float64Array(n).fill(none);
    for (let j = 0; j + 1 < pairs.length; j += 2) out[pairs[j]] = pairs[j + 1];
    return out;
  }

  function decode(p) {
    const m = p.m, n = m.t.length;
    const link = new Int32Array(n), payload = new Int32Array(n), kind = new Uint8Array(n);
    let lastPayload = -1;
    for (let i = 0; i < n; i++) {
      link[i] = m.r[i] ? i - m.r[i] : -1;
      const step = m.p[i];
      payload[i] = step === 0 ? -1 : (lastPayload += step > 0 ? step - 1 : step);
      kind[i] = m.k[i] & 63;
    }
    const dur = dense(m.d, n, 0);
    const s = p.s, sends = s.e.length;
    const sendMark = cumulative(s.m);
    const sendOf = new Int32Array(n).fill(-1);
    for (let i = 0; i < sends; i++) sendOf[sendMark[i]] = i;
    let maxDur = 0;
    for (let j = 1; j < m.d.length; j += 2) if (m.d[j] > maxDur) maxDur = m.d[j];
    return {
      pid: p.pid, wall0: p.wall0, tz: p.tz, stamp0: p.stamp0, end: Math.max(p.end, 1), sum: p.sum,
      n, t: cumulative(m.t), dur, kind, delivered: m.k, line: cumulative(m.l), bytes: dense(m.b, n, -1),
      payload, text: dense(m.x, n, -1), link, maxDur, sendOf,
      sends: { n: sends, mark: sendMark, end: s.e, tx: s.n, answer: s.a },
      gaps: { n: p.g.t.length, t: p.g.t, d: p.g.d, k: p.g.k },
    };
  }

  // ---- Formatting -----------------------------------------------------------

  const pad = (v, w) => String(v).padStart(w, "0");
  function clock(p, t, withDate, withMs) {
    if (p.wall0 === null) return ((p.stamp0 + t) / 1000).toFixed(withMs ? 3 : 1) + " s";
    const d = new Date(p.wall0 + t);
    let s = pad(d.getUTCHours(), 2) + ":" + pad(d.getUTCMinutes(), 2) + ":" + pad(d.getUTCSeconds(), 2);
    if (withMs) s += "." + pad(d.getUTCMilliseconds(), 3);
    if (withDate) s = d.getUTCFullYear() + "-" + pad(d.getUTCMonth() + 1, 2) + "-" + pad(d.getUTCDate(), 2) + " " + s;
    return s;
  }
  function duration(ms) {
    if (ms < 1000) return Math.round(ms) + " ms";
    if (ms < 60000) return (ms / 1000).toFixed(ms < 10000 ? 2 : 1) + " s";
    if (ms < 3600000) return Math.floor(ms / 60000) + " min " + Math.round((ms % 60000) / 1000) + " s";
    return Math.floor(ms / 3600000) + " h " + Math.round((ms % 3600000) / 60000) + " min";
  }
  function hex(bytes) {
    let s = "";
    for (let i = 0; i < bytes.length; i++) s += (i ? " " : "") + bytes.charCodeAt(i).toString(16).toUpperCase().padStart(2, "0");
    return s;
  }
  function printable(bytes) {
    let s = "";
    for (let i = 0; i < bytes.length; i++) {
      const v = bytes.charCodeAt(i);
      s += v >= 0x20 && v < 0x7f ? bytes[i] : "·";
    }
    return s;
  }
  // The frame that carries a payload: STX, the payload with its control
  // bytes escaped, ETX, the checksum.
  const ESCAPED = new Set([0x02, 0x03, 0x04, 0x05, 0x06, 0x10, 0x11, 0x13, 0x15, 0x18, 0x1b]);
  function frameOf(payload) {
    const out = [0x02];
    for (let i = 0; i < payload.length; i++) {
      const b = payload.charCodeAt(i);
      if (ESCAPED.has(b)) out.push(0x10, (b + 0x80) & 0xff); else out.push(b);
    }
    out.push(0x03);
    out.push(out.reduce((a, b) => a + b, 0) & 0xff);
    return String.fromCharCode(...out);
  }

  // ---- Page skeleton --------------------------------------------------------

  const processes = data.processes.map(decode);
  const decoded = performance.now();
  const app = document.getElementById("app");
  const chooser = el("select", { id: "process", "aria-label": "process" });
  processes.forEach((p, i) => chooser.append(el("option", { value: i }, p.pid ? "process " + p.pid : "lines without a process id")));
  const overview = el("canvas", { id: "overview", height: 110 });
  const lanes = el("canvas", { id: "lanes", height: 250 });
  const tip = el("div", { id: "tip", hidden: "" });
  const details = el("div", { id: "details" }, "Click a mark to keep its details here.");
  const range = el("span", { id: "range" });
  const causes = el("ul", { id: "causes" });
  const slowest = el("ol", { id: "slowest" });
  const failures = el("ol", { id: "failures" });
  const button = (label, action) => { const b = el("button", { type: "button" }, label); b.addEventListener("click", action); return b; };
  const unitLabel = el("span", { class: "unit" });
  app.append(
    processes.length > 1 ? el("p", { class: "chooser" }, el("label", {}, "Show ", chooser), " (or click a row of the summary)") : "",
    el("section", { class: "overview" },
      el("h2", {}, "Overview ", unitLabel),
      overview,
      el("div", { class: "lists" },
        el("div", {}, el("h3", {}, "Failed sends by cause"), causes),
        el("div", {}, el("h3", {}, "Slowest answers"), slowest),
        el("div", {}, el("h3", {}, "Failed sends"), failures))),
    el("section", { class: "timeline" },
      el("div", { class: "controls" },
        button("whole trace", () => show(0, cur.end)), button("zoom in", () => zoom(0.5)),
        button("zoom out", () => zoom(2)), button("◀ failure", () => jumpFailure(-1)),
        button("failure ▶", () => jumpFailure(1)), range),
      el("div", { class: "stage" }, lanes, tip),
      el("p", { class: "legend" },
        legend(COLOURS.hostFrame, "host frame"), legend(COLOURS.printerFrame, "printer frame"),
        legend(COLOURS.again, "sent again (arc to the first)"), legend(COLOURS.bad, "bad or cut frame, NAK"),
        legend(COLOURS.ack, "ACK"), legend(COLOURS.noise, "bytes outside a frame"),
        legend(COLOURS.gap[0], "printer silent"), legend(COLOURS.gap[1], "host silent"),
        legend(COLOURS.gap[2], "idle"), " A green bar under a reply: delivered to the application. Vertical lines: set-up, teardown, hang-up, time-out, reply held back."),
      details));
  function legend(colour, text) {
    return el("span", { class: "key" }, el("i", { style: "background:" + colour }), text);
  }

  let cur = processes[0];
  let v0 = 0, v1 = 1;

  // ---- Overview -------------------------------------------------------------

  let bins = null;
  function makeBins(p) {
    const width = Math.max(200, overview.clientWidth - 20);
    const steps = [1000, 5000, 10000, 60000, 300000, 600000, 1800000, 3600000];
    let step = steps.find((s) => p.end / s <= width / 1.5) || 3600000 * Math.ceil(p.end / 3600000 / (width / 1.5));
    // Per minute wherever the file is long enough to have minutes.
    if (step < 60000 && p.end >= 10 * 60000) step = 60000;
    const count = Math.max(1, Math.ceil((p.end + 1) / step));
    const ex = new Uint32Array(count), bad = new Uint32Array(count);
    for (let i = 0; i < p.sends.n; i++) {
      const b = Math.floor(p.t[p.sends.mark[i]] / step);
      ex[b]++;
      const e = p.sends.end[i];
      if (e !== 0 && e !== 1) bad[b]++;
    }
    let max = 1;
    for (const v of ex) if (v > max) max = v;
    const names = { 1000: "second", 5000: "5 s", 10000: "10 s", 60000: "minute", 300000: "5 min", 600000: "10 min", 1800000: "30 min", 3600000: "hour" };
    unitLabel.textContent = "— exchanges per " + (names[step] || duration(step)) + ", failed sends in red; drag to zoom";
    return { step, ex, bad, max };
  }

  function sizeCanvas(c) {
    const ratio = window.devicePixelRatio || 1;
    const w = Math.max(300, c.parentElement.clientWidth);
    const h = Number(c.getAttribute("height"));
    if (c.width !== Math.round(w * ratio)) {
      c.width = Math.round(w * ratio);
      c.height = Math.round(h * ratio);
      c.style.width = w + "px";
      c.style.height = h + "px";
    }
    const g = c.getContext("2d");
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    return { g, w, h };
  }

  const OV = { left: 10, top: 8, bottom: 20 };
  function drawOverview() {
    const { g, w, h } = sizeCanvas(overview);
    const p = cur, plot = w - OV.left * 2, height = h - OV.top - OV.bottom;
    g.clearRect(0, 0, w, h);
    g.fillStyle = "#fafafa";
    g.fillRect(OV.left, OV.top, plot, height);
    const bw = plot / bins.ex.length;
    for (let i = 0; i < bins.ex.length; i++) {
      const x = OV.left + i * bw;
      const he = (bins.ex[i] / bins.max) * height, hb = (bins.bad[i] / bins.max) * height;
      g.fillStyle = COLOURS.hostFrame;
      g.fillRect(x, OV.top + height - he, Math.max(1, bw - 0.5), he);
      if (bins.bad[i]) {
        g.fillStyle = COLOURS.bad;
        g.fillRect(x, OV.top + height - Math.max(2, hb), Math.max(1, bw - 0.5), Math.max(2, hb));
      }
    }
    // Where the printer was silent with the host waiting.
    g.fillStyle = COLOURS.bad;
    for (let i = 0; i < p.gaps.n; i++) {
      if (p.gaps.k[i] !== 0) continue;
      const x0 = OV.left + (p.gaps.t[i] / p.end) * plot, x1 = OV.left + ((p.gaps.t[i] + p.gaps.d[i]) / p.end) * plot;
      g.fillRect(x0, OV.top + height + 1, Math.max(1, x1 - x0), 3);
    }
    // What lies outside the timeline's view is dimmed.
    const a = Math.max(OV.left, OV.left + (v0 / p.end) * plot), b = Math.min(OV.left + plot, OV.left + (v1 / p.end) * plot);
    g.fillStyle = "rgba(255,255,255,0.6)";
    g.fillRect(OV.left, OV.top, a - OV.left, height);
    g.fillRect(b, OV.top, OV.left + plot - b, height);
    g.strokeStyle = COLOURS.hostFrame;
    g.strokeRect(a, OV.top, Math.max(2, b - a), height);
    g.fillStyle = COLOURS.axis;
    g.font = "11px sans-serif";
    g.textBaseline = "top";
    g.textAlign = "left";
    g.fillText(clock(p, 0, true, false) + "   (" + bins.max + " at most)", OV.left, h - 14);
    g.textAlign = "right";
    g.fillText(clock(p, p.end, true, false), w - OV.left, h - 14);
  }

  function overviewTime(x) {
    const plot = overview.clientWidth - OV.left * 2;
    return Math.min(cur.end, Math.max(0, ((x - OV.left) / plot) * cur.end));
  }
  let ovDrag = null;
  overview.addEventListener("mousedown", (e) => { ovDrag = { x: e.offsetX }; });
  window.addEventListener("mouseup", (e) => {
    if (!ovDrag) return;
    const x = e.clientX - overview.getBoundingClientRect().left;
    const a = overviewTime(Math.min(ovDrag.x, x)), b = overviewTime(Math.max(ovDrag.x, x));
    ovDrag = null;
    if (b - a > cur.end / 500) show(a, b);
    else { const half = (v1 - v0) / 2; show(a - half, a + half); }
  });

  // ---- Lists ----------------------------------------------------------------

  function item(p, markIndex, text) {
    const a = el("a", { href: "#" }, clock(p, p.t[markIndex], false, true) + " " + text);
    a.addEventListener("click", (e) => { e.preventDefault(); focusMark(markIndex); });
    return el("li", {}, a);
  }
  function fillLists() {
    const p = cur, s = p.sends;
    const byCause = new Map();
    const failed = [];
    for (let i = 0; i < s.n; i++) {
      if (s.end[i] === 0 || s.end[i] === 1) continue;
      byCause.set(s.end[i], (byCause.get(s.end[i]) || 0) + 1);
      failed.push(i);
    }
    causes.replaceChildren();
    for (const [e, c] of [...byCause].sort((a, b) => b[1] - a[1])) causes.append(el("li", {}, c + " × " + ENDS[e]));
    if (!byCause.size) causes.append(el("li", {}, "none"));
    failures.replaceChildren();
    for (const i of failed.slice(0, 50)) failures.append(item(p, s.mark[i], ENDS[s.end[i]] + ": " + payloadText(p, s.mark[i], 24)));
    if (failed.length > 50) failures.append(el("li", { class: "more" }, (failed.length - 50) + " more: use failure ▶"));
    if (!failed.length) failures.append(el("li", {}, "none"));
    const order = [];
    for (let i = 0; i < s.n; i++) if (s.answer[i] >= 0) order.push(i);
    order.sort((a, b) => s.answer[b] - s.answer[a]);
    slowest.replaceChildren();
    for (const i of order.slice(0, 10)) slowest.append(item(p, s.mark[i], duration(s.answer[i]) + ": " + payloadText(p, s.mark[i], 24)));
    if (!order.length) slowest.append(el("li", {}, "no answer in the trace"));
    p.failed = failed;
  }
  function payloadText(p, i, max) {
    const bytes = p.payload[i] >= 0 ? B[p.payload[i]] : p.bytes[i] >= 0 ? B[p.bytes[i]] : "";
    const t = printable(bytes);
    return t.length > max ? t.slice(0, max) + "…" : t;
  }

  // ---- Lanes ----------------------------------------------------------------

  const L = { left: 64, axis: 26, host: 62, printer: 142, laneH: 26, events: 200 };
  function x(t) { return L.left + ((t - v0) / (v1 - v0)) * (lanes.clientWidth - L.left - 8); }
  function timeAt(px) { return v0 + ((px - L.left) / (lanes.clientWidth - L.left - 8)) * (v1 - v0); }

  function lowerBound(a, v, n) {
    let lo = 0, hi = n;
    while (lo < hi) { const mid = (lo + hi) >> 1; if (a[mid] < v) lo = mid + 1; else hi = mid; }
    return lo;
  }

  function niceStep(span, px) {
    const raw = span / Math.max(1, px / 110);
    const steps = [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 15000, 30000, 60000,
      120000, 300000, 600000, 900000, 1800000, 3600000, 7200000, 21600000, 43200000, 86400000];
    return steps.find((s) => s >= raw) || 86400000;
  }

  function drawLanes() {
    const { g, w, h } = sizeCanvas(lanes);
    const p = cur;
    g.clearRect(0, 0, w, h);
    g.font = "11px sans-serif";
    g.textBaseline = "middle";
    // Lanes and the axis.
    g.fillStyle = "#f7f9fc";
    g.fillRect(L.left, L.host - L.laneH, w - L.left, L.laneH * 2);
    g.fillRect(L.left, L.printer - L.laneH, w - L.left, L.laneH * 2);
    g.fillStyle = "#222";
    g.textAlign = "left";
    g.fillText("host", 6, L.host);
    g.fillText("printer", 6, L.printer);
    g.fillText("events", 6, L.events + 12);
    const step = niceStep(v1 - v0, w - L.left);
    g.strokeStyle = COLOURS.grid;
    g.fillStyle = COLOURS.axis;
    g.textAlign = "center";
    const withMs = step < 1000;
    for (let t = Math.ceil(v0 / step) * step; t <= v1; t += step) {
      const px = x(t);
      g.beginPath(); g.moveTo(px, L.axis - 4); g.lineTo(px, h - 4); g.stroke();
      g.fillText(clock(p, t, false, withMs), px, 10);
    }
    // Quiet stretches, with their length.
    const gs = p.gaps;
    for (let i = 0; i < gs.n; i++) {
      const a = gs.t[i], b = a + gs.d[i];
      if (b < v0 || a > v1) continue;
      const xa = Math.max(L.left, x(a)), xb = Math.min(w, x(b));
      g.fillStyle = COLOURS.gap[gs.k[i]];
      g.fillRect(xa, L.axis, xb - xa, L.events - L.axis - 12);
      if (xb - xa > 46) {
        g.fillStyle = gs.k[i] === 0 ? COLOURS.bad : gs.k[i] === 1 ? COLOURS.again : "#777";
        g.textAlign = "center";
        g.fillText(duration(gs.d[i]) + (gs.k[i] === 0 ? " no answer" : gs.k[i] === 1 ? " host silent" : ""),
          (xa + xb) / 2, (L.host + L.printer) / 2);
      }
    }
    // Marks in view, at most one per pixel and kind where they crowd.
    const from = lowerBound(p.t, v0 - p.maxDur - 1, p.n), to = lowerBound(p.t, v1 + 1, p.n);
    const crowded = to - from > (w - L.left) * 2;
    const last = new Float64Array(64).fill(-1e9);
    const letters = (v1 - v0) / (w - L.left) < 2;  // room for "A", "N" and payload text
    for (let i = from; i < to; i++) {
      const k = p.kind[i], lane = k >> 4, kind = k & 15;
      const xe = x(p.t[i]), xs = x(p.t[i] - p.dur[i]);
      if (crowded && Math.abs(xe - last[k]) < 1) continue;
      last[k] = xe;
      if (lane === 2) { drawEvent(g, p, i, kind, xe, h); continue; }
      const y = lane === 0 ? L.host : L.printer;
      drawMark(g, p, i, lane, kind, xs, xe, y, letters, crowded);
    }
    range.textContent = clock(p, v0, true, true) + " – " + clock(p, v1, false, true) + " (" + duration(v1 - v0) + ")";
  }

  function drawMark(g, p, i, lane, kind, xs, xe, y, letters, crowded) {
    const frameColour = lane === 0 ? COLOURS.hostFrame : COLOURS.printerFrame;
    switch (kind) {
      case K.frame: case K.again: case K.bad: {
        const w = Math.max(3, xe - xs);
        g.fillStyle = kind === K.bad ? COLOURS.bad : kind === K.again ? COLOURS.again : frameColour;
        g.fillRect(xs, y - 11, w, 22);
        if (kind === K.bad) {
          g.strokeStyle = "#fff";
          g.beginPath(); g.moveTo(xs, y + 11); g.lineTo(xs + Math.min(w, 22), y - 11); g.stroke();
        }
        if (p.delivered[i] & 64) {
          g.fillStyle = COLOURS.ack;
          g.fillRect(xs, y + 12, w, 3);
        }
        if (letters && w > 30) {
          g.fillStyle = "#fff";
          g.textAlign = "left";
          g.save(); g.beginPath(); g.rect(xs, y - 11, w, 22); g.clip();
          g.fillText(payloadText(p, i, 40), xs + 3, y);
          g.restore();
        }
        const l = p.link[i];
        if (!crowded && l >= 0 && (kind === K.again || (kind === K.bad && lane === 1))) {
          const xa = x(p.t[l]);
          g.strokeStyle = COLOURS.again;
          g.beginPath();
          g.moveTo(xa, y - 12);
          g.bezierCurveTo(xa, y - 30, xe, y - 30, xs + 1, y - 12);
          g.stroke();
        }
        break;
      }
      case K.ack: case K.nak: {
        g.fillStyle = kind === K.ack ? COLOURS.ack : COLOURS.nak;
        const yy = lane === 0 ? y + 16 : y - 16;
        g.fillRect(xe - 3, yy - 7, 7, 14);
        if (letters) {
          g.fillStyle = "#fff";
          g.textAlign = "center";
          g.fillText(kind === K.ack ? "A" : "N", xe + 0.5, yy);
        }
        const l = p.link[i];
        if (!crowded && l >= 0) {
          const xl = x(p.t[l]);
          g.strokeStyle = "rgba(0,0,0,0.25)";
          g.beginPath(); g.moveTo(xl, lane === 0 ? L.printer - 11 : L.host + 11); g.lineTo(xe, yy); g.stroke();
        }
        break;
      }
      case K.noise:
        g.fillStyle = COLOURS.noise;
        g.beginPath(); g.arc(xe, y + 18 * (lane === 0 ? 1 : -1), 3, 0, Math.PI * 2); g.fill();
        break;
    }
  }

  function drawEvent(g, p, i, kind, px, h) {
    const colour = COLOURS.event[kind] || "#777";
    g.strokeStyle = colour;
    g.setLineDash(kind === K.timeout ? [4, 3] : kind === K.note ? [1, 3] : []);
    const top = kind === K.delivered || kind === K.held ? L.printer + 12 : L.axis;
    g.beginPath(); g.moveTo(px, top); g.lineTo(px, L.events + 4); g.stroke();
    g.setLineDash([]);
    g.fillStyle = colour;
    g.beginPath(); g.moveTo(px - 4, L.events + 4); g.lineTo(px + 4, L.events + 4); g.lineTo(px, L.events + 11); g.fill();
    if ((v1 - v0) / (lanes.clientWidth - L.left) < 20 && p.text[i] >= 0 && kind !== K.delivered) {
      const label = T[p.text[i]].slice(0, 40);
      const right = px + 3 + g.measureText(label).width > lanes.clientWidth;
      g.textAlign = right ? "right" : "left";
      g.fillText(label, right ? px - 3 : px + 3, L.events + 24 + (i % 2) * 12);
    }
  }

  // ---- Pointing at marks ------------------------------------------------------

  function markAt(px, py) {
    const p = cur, lane = py < (L.host + L.printer) / 2 ? 0 : py < L.events - 10 ? 1 : 2;
    const t = timeAt(px), slack = (8 / (lanes.clientWidth - L.left)) * (v1 - v0);
    let best = -1, bestD = Infinity;
    const from = lowerBound(p.t, t - slack - p.maxDur, p.n), to = lowerBound(p.t, t + slack, p.n);
    for (let i = from; i < to && i < from + 20000; i++) {
      if (p.kind[i] >> 4 !== lane) continue;
      const d = t > p.t[i] ? t - p.t[i] : t < p.t[i] - p.dur[i] ? p.t[i] - p.dur[i] - t : 0;
      if (d <= slack && d < bestD) { best = i; bestD = d; }
    }
    return best;
  }

  function describe(p, i) {
    const k = p.kind[i], lane = k >> 4, kind = k & 15;
    const rows = [];
    const who = lane === 2 ? "" : lane === 0 ? "host → printer: " : "printer → host: ";
    rows.push(["", who + KINDS[kind]]);
    rows.push(["at", clock(p, p.t[i], true, true) + (p.dur[i] ? " (over " + duration(p.dur[i]) + ")" : "") + ", line " + p.line[i]]);
    if (p.payload[i] >= 0) {
      const payload = B[p.payload[i]];
      rows.push(["payload", printable(payload)]);
      rows.push(["payload hex", hex(payload)]);
      if (p.bytes[i] < 0 && kind <= K.bad) rows.push(["bytes", hex(frameOf(payload))]);
    }
    if (p.bytes[i] >= 0) rows.push(["bytes", hex(B[p.bytes[i]])]);
    if (p.text[i] >= 0) rows.push([lane === 2 ? "event" : "trace says", T[p.text[i]]]);
    if (p.delivered[i] & 64) rows.push(["reply", "delivered to the application"]);
    const l = p.link[i];
    if (l >= 0) {
      const lk = p.kind[l] & 15, after = duration(p.t[i] - p.t[l]);
      if (kind === K.again) rows.push(["sent again", "first sent " + after + " before, at " + clock(p, p.t[l], false, true)]);
      else if (kind === K.ack || kind === K.nak) rows.push(["answers", KINDS[lk] + " of " + clock(p, p.t[l], false, true) + ", " + after + " after it"]);
      else rows.push(["about", KINDS[lk] + " at " + clock(p, p.t[l], false, true) + " (" + after + " before)"]);
    }
    const first = kind === K.again ? l : i, s = first >= 0 ? p.sendOf[first] : -1;
    if (s >= 0) {
      const sd = p.sends;
      rows.push(["send", "#" + (s + 1) + " of " + sd.n + ": " + sd.tx[s] + " transmission" + (sd.tx[s] > 1 ? "s" : "") +
        ", ended " + ENDS[sd.end[s]] + (sd.answer[s] >= 0 ? ", slowest answer " + duration(sd.answer[s]) : "")]);
    }
    return rows;
  }
  function table(rows) {
    const t = el("table");
    for (const [k, v] of rows) t.append(el("tr", {}, el("th", {}, k), el("td", {}, v)));
    return t;
  }

  lanes.addEventListener("mousemove", (e) => {
    if (drag) return;
    const i = markAt(e.offsetX, e.offsetY);
    if (i < 0) {
      const gi = gapAt(timeAt(e.offsetX), e.offsetY);
      if (gi < 0) { tip.hidden = true; return; }
      tip.replaceChildren(table([["", "silence of " + duration(cur.gaps.d[gi])], ["who", GAPS[cur.gaps.k[gi]]],
        ["from", clock(cur, cur.gaps.t[gi], true, true)]]));
    } else {
      tip.replaceChildren(table(describe(cur, i)));
    }
    tip.hidden = false;
    tip.style.left = Math.min(e.offsetX + 14, lanes.clientWidth - 380) + "px";
    tip.style.top = e.offsetY + 14 + "px";
  });
  lanes.addEventListener("mouseleave", () => { tip.hidden = true; });
  function gapAt(t, py) {
    if (py < L.axis || py > L.events) return -1;
    const g = cur.gaps;
    for (let i = 0; i < g.n; i++) if (t >= g.t[i] && t <= g.t[i] + g.d[i]) return i;
    return -1;
  }

  let drag = null;
  lanes.addEventListener("mousedown", (e) => { drag = { x: e.offsetX, v0, v1, moved: false }; });
  window.addEventListener("mousemove", (e) => {
    if (!drag) return;
    const dx = e.clientX - lanes.getBoundingClientRect().left - drag.x;
    if (Math.abs(dx) > 2) drag.moved = true;
    const dt = (dx / (lanes.clientWidth - L.left)) * (drag.v1 - drag.v0);
    show(drag.v0 - dt, drag.v1 - dt);
  });
  window.addEventListener("mouseup", (e) => {
    if (!drag) return;
    const click = !drag.moved;
    drag = null;
    if (!click) return;
    const r = lanes.getBoundingClientRect();
    const i = markAt(e.clientX - r.left, e.clientY - r.top);
    if (i >= 0) details.replaceChildren(el("h3", {}, "Selected"), table(describe(cur, i)));
  });
  lanes.addEventListener("wheel", (e) => {
    e.preventDefault();
    zoom(e.deltaY > 0 ? 1.25 : 0.8, timeAt(e.offsetX));
  }, { passive: false });

  // ---- Moving about -----------------------------------------------------------

  let pending = false;
  function redraw() {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => { pending = false; drawLanes(); drawOverview(); });
  }
  function show(a, b) {
    const span = Math.max(5, Math.min(b - a, cur.end * 1.02 + 10));
    if (a < -cur.end * 0.01 - 5) a = -cur.end * 0.01 - 5;
    if (a + span > cur.end * 1.01 + 5) a = cur.end * 1.01 + 5 - span;
    v0 = a; v1 = a + span;
    // The address keeps the view: reloaded or passed on, the page opens there.
    try {
      history.replaceState(null, "", "#view=" + processes.indexOf(cur) + ":" + Math.round(v0) + "-" + Math.round(v1));
    } catch (e) { /* some browsers refuse it for file: pages */ }
    redraw();
  }
  function zoom(f, at) {
    const c = at === undefined ? (v0 + v1) / 2 : at;
    show(c - (c - v0) * f, c + (v1 - c) * f);
  }
  function focusMark(i) {
    const span = Math.min(v1 - v0, 20000);
    show(cur.t[i] - span / 2, cur.t[i] + span / 2);
    details.replaceChildren(el("h3", {}, "Selected"), table(describe(cur, i)));
  }
  function jumpFailure(dir) {
    const f = cur.failed, c = (v0 + v1) / 2;
    if (!f.length) return;
    let pick = -1;
    if (dir > 0) { for (const s of f) if (cur.t[cur.sends.mark[s]] > c + 1) { pick = s; break; } }
    else { for (let j = f.length - 1; j >= 0; j--) if (cur.t[cur.sends.mark[f[j]]] < c - 1) { pick = f[j]; break; } }
    if (pick >= 0) focusMark(cur.sends.mark[pick]);
  }

  function choose(index) {
    cur = processes[index];
    chooser.value = String(index);
    document.querySelectorAll("#summary tr[data-process]").forEach((r) =>
      r.classList.toggle("chosen", r.dataset.process === String(index)));
    bins = makeBins(cur);
    fillLists();
    // A long trace opens on its first minute; the overview leads further.
    if (cur.end <= 120000 || cur.n <= 4000) show(0, cur.end);
    else show(0, 60000);
  }
  chooser.addEventListener("change", () => choose(Number(chooser.value)));
  document.querySelectorAll("#summary tr[data-process]").forEach((r) =>
    r.addEventListener("click", () => choose(Number(r.dataset.process))));
  window.addEventListener("resize", () => { bins = makeBins(cur); redraw(); });

  // "#view=PROCESS:FROM-TO" (ms from the process's first line), as show() leaves it.
  const asked = /^#view=(\d+):(-?\d+)-(-?\d+)$/.exec(location.hash);
  if (asked && Number(asked[1]) < processes.length) {
    choose(Number(asked[1]));
    show(Number(asked[2]), Number(asked[3]));
  } else {
    choose(0);
  }
  drawLanes();
  drawOverview();
  pending = false;
  const drawn = performance.now();
  root.dataset.firstDrawMs = drawn.toFixed(0);
  // Where the time went, for the benchmark: until the script ran, JSON, columns, drawing.
  root.dataset.drawPhases = [started, parsed - started, decoded - parsed, drawn - decoded].map((v) => v.toFixed(0)).join(" ");
  if (!root.dataset.rendered) root.dataset.rendered = "ok";
})();
