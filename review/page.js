// The review page's script: the plot, the thumbnail grid (only the rows
// in sight are in the page, so a long set opens at once), the large frame
// with its play-head, and the range selection that spells out the
// exclude command. Everything it shows comes from the data block above
// it and from the set's own files.
"use strict";
(function () {
  const D = JSON.parse(document.getElementById("data").textContent);
  const N = D.index.length;
  const $ = (id) => document.getElementById(id);
  const SVG = "http://www.w3.org/2000/svg";
  const W = 1000, H = 200;  // the plot's own units
  const CELL_W = 168, CELL_H = 150;
  let current = -1;   // position in the arrays, not the catalog index
  let anchor = -1;
  let selFirst = -1, selLast = -1;
  let timer = null;

  const tEnd = N > 0 ? D.t[N - 1] : 0;
  const xOf = (t) => (tEnd > 0 ? (t / tEnd) * W : W / 2);
  const yOfSteer = (s) => H / 2 - Math.max(-1, Math.min(1, s)) * (H / 2 - 4);
  const yOfConf = (c) => H - 2 - Math.max(0, Math.min(1, c)) * (H - 4);
  const fmt = (v, d) => (v === null ? "-" : v.toFixed(d));

  // Position of the catalog index i, or of the first record after it.
  function posOf(i) {
    let lo = 0, hi = N;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (D.index[mid] < i) lo = mid + 1; else hi = mid;
    }
    return lo;
  }
  function excluded(i) {
    for (const e of D.exclusions) if (i >= e[0] && i <= e[1]) return true;
    return false;
  }
  function el(ns, tag, attrs) {
    const e = ns ? document.createElementNS(ns, tag) : document.createElement(tag);
    for (const k in attrs) e.setAttribute(k, attrs[k]);
    return e;
  }

  // The plot: steering and confidence against time, gaps and run starts
  // as lines, excluded ranges shaded.
  const plot = $("plot");
  function spanRect(first, last, cls) {
    const a = posOf(first), b = Math.min(posOf(last + 1), N) - 1;
    if (a >= N || b < a) return null;
    const x0 = xOf(D.t[a]), x1 = xOf(D.t[b]);
    return el(SVG, "rect", { class: cls, x: x0 - 1, y: 0,
                             width: Math.max(2, x1 - x0 + 2), height: H,
                             "data-first": first, "data-last": last });
  }
  // A vertical line at the record of catalog index i, with a tooltip.
  function marker(i, cls, attrs, text) {
    const p = posOf(i);
    if (p >= N) return;
    const x = xOf(D.t[p]);
    const line = el(SVG, "line", Object.assign({ class: cls, x1: x, x2: x, y1: 0, y2: H }, attrs));
    const title = el(SVG, "title", {});
    title.textContent = text;
    line.appendChild(title);
    plot.appendChild(line);
  }
  function drawPlot() {
    plot.setAttribute("viewBox", "0 0 " + W + " " + H);
    plot.setAttribute("preserveAspectRatio", "none");
    plot.appendChild(el(SVG, "line", { class: "axis", x1: 0, x2: W, y1: H / 2, y2: H / 2 }));
    for (const e of D.exclusions) {
      const r = spanRect(e[0], e[1], "excluded");
      if (r) plot.appendChild(r);
    }
    for (const g of D.gaps) {
      marker(g[0], "gap", { "data-after": g[0] }, "gap of " + g[1] + " ms after #" + g[0]);
    }
    for (const r of D.runs.slice(1)) {
      marker(r[0], "run", { "data-first": r[0] }, "run from #" + r[0] + ": " + r[2]);
    }
    const steer = [], conf = [];
    for (let k = 0; k < N; ++k) {
      const x = xOf(D.t[k]).toFixed(2);
      steer.push(x + "," + yOfSteer(D.s[k] === null ? 0 : D.s[k]).toFixed(2));
      conf.push(x + "," + yOfConf(D.c[k] === null ? 0 : D.c[k]).toFixed(2));
    }
    plot.appendChild(el(SVG, "polyline", { class: "confidence", points: conf.join(" ") }));
    plot.appendChild(el(SVG, "polyline", { class: "steering", points: steer.join(" ") }));
    plot.appendChild(el(SVG, "g", { id: "selshade" }));
    plot.appendChild(el(SVG, "line", { class: "head", id: "head", x1: -10, x2: -10, y1: 0, y2: H }));
    plot.addEventListener("click", (ev) => {
      if (N === 0) return;
      const box = plot.getBoundingClientRect();
      const t = ((ev.clientX - box.left) / box.width) * tEnd;
      let lo = 0, hi = N - 1;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (D.t[mid] < t) lo = mid + 1; else hi = mid;
      }
      if (lo > 0 && t - D.t[lo - 1] < D.t[lo] - t) --lo;
      pick(lo, ev.shiftKey);
    });
  }

  // The grid of thumbnails, in order; only the rows near the view exist.
  const grid = $("grid");
  let cols = 1;
  const shown = new Map();  // position -> cell
  function layout() {
    cols = Math.max(1, Math.floor(grid.clientWidth / CELL_W));
    grid.style.height = Math.ceil(N / cols) * CELL_H + "px";
    for (const [, cell] of shown) cell.remove();
    shown.clear();
    render();
  }
  function makeCell(k) {
    const i = D.index[k];
    const cell = el(null, "div", { class: "cell", "data-index": i });
    cell.style.left = (k % cols) * CELL_W + "px";
    cell.style.top = Math.floor(k / cols) * CELL_H + "px";
    const pic = el(null, "div", { class: "pic" });
    if (D.thumb[k]) {
      const img = el(null, "img", { alt: "#" + i, src: D.thumb[k], decoding: "async" });
      pic.appendChild(img);
    } else {
      const none = el(null, "div", { class: "noimg" });
      none.textContent = "no thumbnail";
      pic.appendChild(none);
    }
    if (D.s[k] !== null) {
      const arrow = el(null, "div", { class: "arrow" });
      arrow.style.transform = "rotate(" + (Math.max(-1, Math.min(1, D.s[k])) * 60).toFixed(1) + "deg)";
      pic.appendChild(arrow);
    }
    cell.appendChild(pic);
    const cap = el(null, "div", { class: "cap" });
    cap.textContent = "#" + i + "  " + D.t[k].toFixed(2) + " s  " + fmt(D.s[k], 3);
    cell.appendChild(cap);
    cell.addEventListener("click", (ev) => pick(k, ev.shiftKey));
    mark(cell, k);
    return cell;
  }
  function mark(cell, k) {
    const i = D.index[k];
    cell.classList.toggle("excluded", excluded(i));
    cell.classList.toggle("current", k === current);
    cell.classList.toggle("selected", selFirst >= 0 && i >= selFirst && i <= selLast);
  }
  function render() {
    const top = grid.getBoundingClientRect().top;
    const firstRow = Math.max(0, Math.floor(-top / CELL_H) - 2);
    const lastRow = Math.floor((window.innerHeight - top) / CELL_H) + 2;
    const from = firstRow * cols, to = Math.min(N, (lastRow + 1) * cols);
    for (const [k, cell] of shown) {
      if (k < from || k >= to) { cell.remove(); shown.delete(k); }
    }
    const frag = document.createDocumentFragment();
    for (let k = from; k < to; ++k) {
      if (!shown.has(k)) { const c = makeCell(k); shown.set(k, c); frag.appendChild(c); }
    }
    grid.appendChild(frag);
  }
  function remark() { for (const [k, cell] of shown) mark(cell, k); }

  // The large frame and the play-head.
  // follow: bring the frame's thumbnail into view (stepping, playing).
  function show(k, follow) {
    if (N === 0) return;
    current = Math.max(0, Math.min(N - 1, k));
    const img = $("large");
    if (D.image[current]) img.src = D.image[current]; else img.removeAttribute("src");
    img.alt = "#" + D.index[current];
    $("frame-caption").textContent = "#" + D.index[current] + "  " +
      D.t[current].toFixed(3) + " s  steering " + fmt(D.s[current], 3) +
      "  confidence " + fmt(D.c[current], 3) + "  " + D.fid[current] +
      (excluded(D.index[current]) ? "  (excluded)" : "");
    $("large-frame").dataset.index = D.index[current];
    const x = xOf(D.t[current]);
    const head = $("head");
    head.setAttribute("x1", x);
    head.setAttribute("x2", x);
    const rowTop = grid.offsetTop + Math.floor(current / cols) * CELL_H;
    if (follow && (rowTop < window.scrollY ||
                   rowTop + CELL_H > window.scrollY + window.innerHeight)) {
      window.scrollTo(0, rowTop - window.innerHeight / 2);
    }
    render();
    remark();
  }
  function pick(k, extend) {
    if (extend && anchor >= 0) {
      select(Math.min(D.index[anchor], D.index[k]), Math.max(D.index[anchor], D.index[k]));
    } else {
      anchor = k;
    }
    show(k);
  }

  // The selected range and its command.
  function quote(s) {
    return /^[A-Za-z0-9_.\/:=@%+,-]+$/.test(s) ? s : "'" + s.replace(/'/g, "'\\''") + "'";
  }
  function command() {
    if (selFirst < 0) return "";
    let c = "dv-dataset exclude " + quote(D.dir) + " " + quote(D.set) + " " +
            selFirst + "-" + selLast;
    const reason = $("reason").value.trim();
    if (reason) c += " --reason " + quote(reason);
    return c;
  }
  function select(first, last) {
    selFirst = first;
    selLast = last;
    const shade = $("selshade");
    shade.replaceChildren();
    const r = spanRect(first, last, "selected");
    if (r) shade.appendChild(r);
    $("selection-range").textContent = "selected #" + first + " to #" + last +
      " (" + (posOf(last + 1) - posOf(first)) + " records)";
    $("command").textContent = command();
    $("copy").disabled = false;
    remark();
  }
  $("reason").addEventListener("input", () => { $("command").textContent = command(); });
  $("copy").addEventListener("click", () => {
    const text = command();
    if (!text) return;
    const done = () => { $("copy").textContent = "copied"; setTimeout(() => { $("copy").textContent = "copy"; }, 1200); };
    const fallback = () => {
      const r = document.createRange();
      r.selectNodeContents($("command"));
      const sel = window.getSelection();
      sel.removeAllRanges();
      sel.addRange(r);
      if (document.execCommand("copy")) done();
    };
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(text).then(done, fallback);
    } else {
      fallback();
    }
  });
  $("mark-start").addEventListener("click", () => { if (current >= 0) { anchor = current; select(D.index[current], D.index[current]); } });
  $("mark-end").addEventListener("click", () => { if (current >= 0 && anchor >= 0) pick(current, true); });

  // Playing at the recorded rate: each step waits the time between the
  // two records, at most a second.
  function stop() {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    $("play").textContent = "play";
  }
  function step() {
    if (current >= N - 1) { stop(); return; }
    const wait = Math.min(1000, Math.max(0, (D.t[current + 1] - D.t[current]) * 1000));
    timer = setTimeout(() => { show(current + 1, true); step(); }, wait);
  }
  $("play").addEventListener("click", () => {
    if (timer !== null) { stop(); return; }
    if (current < 0 || current >= N - 1) show(0);
    $("play").textContent = "pause";
    step();
  });
  $("prev").addEventListener("click", () => { stop(); show(current - 1, true); });
  $("next").addEventListener("click", () => { stop(); show(current + 1, true); });
  document.addEventListener("keydown", (ev) => {
    if (ev.target === $("reason")) return;
    if (ev.key === "ArrowRight") { stop(); show(current + 1, true); ev.preventDefault(); }
    else if (ev.key === "ArrowLeft") { stop(); show(current - 1, true); ev.preventDefault(); }
    else if (ev.key === " ") { $("play").click(); ev.preventDefault(); }
  });

  drawPlot();
  layout();
  window.addEventListener("scroll", render, { passive: true });
  window.addEventListener("resize", layout);
  if (N > 0) show(0);
  document.body.dataset.ready = "1";
})();
