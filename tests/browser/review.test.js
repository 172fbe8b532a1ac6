// The review page in a real browser: Debian's chromium, headless, driven
// through puppeteer-core, on a set made by synth-dataset and reviewed by
// dv-dataset (see run). DATASET, SET, EXCLUDED, CHROMIUM and ARTIFACTS come
// from run.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const puppeteer = require("puppeteer-core");

const dataset = process.env.DATASET;
const setName = process.env.SET;
const count = Number(process.env.COUNT);
const [exFirst, exLast] = process.env.EXCLUDED.split("-").map(Number);
const setDir = path.join(dataset, setName);
const pageUrl = "file://" + path.join(setDir, "review.html");
// Bounds for a loaded two-core machine, not speed goals.
const kWait = 30000;

let browser, profile;

before(async () => {
  profile = fs.mkdtempSync(path.join(os.tmpdir(), "review-chromium-"));
  const args = ["--headless", "--disable-gpu", "--disable-quic",
                "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profile];
  // Chromium's sandbox cannot start as root; elsewhere it stays on.
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM, headless: true, args,
    defaultViewport: { width: 1400, height: 2400 }, timeout: kWait,
  });
});

after(async () => {
  if (browser) await browser.close();
  fs.rmSync(profile, { recursive: true, force: true });
});

// Opens url and records console errors, page errors and every request.
async function open(url) {
  const page = await browser.newPage();
  page.setDefaultTimeout(kWait);
  const seen = { errors: [], requests: [] };
  page.on("console", (m) => { if (m.type() === "error") seen.errors.push(m.text()); });
  page.on("pageerror", (e) => seen.errors.push(String(e)));
  page.on("requestfailed", (r) => seen.errors.push("failed: " + r.url()));
  page.on("request", (r) => seen.requests.push(r.url()));
  await page.goto(url, { waitUntil: "load" });
  return { page, seen };
}

test("the set's page shows its records from its own folder", async () => {
  const { page, seen } = await open(pageUrl);
  await page.waitForSelector("body[data-ready='1']");
  // Every thumbnail in sight has loaded.
  await page.waitForFunction(() => {
    const imgs = [...document.querySelectorAll(".cell img")];
    return imgs.length > 0 && imgs.every((i) => i.complete && i.naturalWidth > 0);
  });

  // Thumbnails in order, one per record (the viewport holds them all).
  const cells = await page.$$eval(".cell", (cs) => cs.map((c) => {
    const r = c.getBoundingClientRect();
    return { index: Number(c.dataset.index), top: r.top, left: r.left,
             excluded: c.classList.contains("excluded"),
             src: c.querySelector("img") && c.querySelector("img").getAttribute("src") };
  }));
  cells.sort((a, b) => a.top - b.top || a.left - b.left);
  assert.deepEqual(cells.map((c) => c.index),
                   Array.from({ length: count }, (_, i) => i + 1));
  assert.equal(cells[0].src, "thumbs/000001.jpg");
  assert.deepEqual(cells.filter((c) => c.excluded).map((c) => c.index),
                   Array.from({ length: exLast - exFirst + 1 }, (_, i) => exFirst + i));

  // The plot: one point per record, the excluded range shaded, the gap
  // and the second run marked.
  const plot = await page.evaluate(() => ({
    steering: document.querySelector("#plot polyline.steering").points.length,
    confidence: document.querySelector("#plot polyline.confidence").points.length,
    excluded: [...document.querySelectorAll("#plot rect.excluded")].map(
      (r) => [Number(r.dataset.first), Number(r.dataset.last)]),
    gaps: document.querySelectorAll("#plot line.gap").length,
    runs: document.querySelectorAll("#plot line.run").length,
  }));
  assert.equal(plot.steering, count);
  assert.equal(plot.confidence, count);
  assert.deepEqual(plot.excluded, [[exFirst, exLast]]);
  assert.equal(plot.gaps, 1);
  assert.equal(plot.runs, 1);

  // Clicking a thumbnail shows that frame large; the arrow key steps on.
  await page.click(".cell[data-index='7']");
  const large = async () => page.evaluate(() => ({
    index: document.getElementById("large-frame").dataset.index,
    src: document.getElementById("large").getAttribute("src"),
  }));
  assert.deepEqual(await large(), { index: "7", src: "images/000007.jpg" });
  await page.waitForFunction(() => document.getElementById("large").naturalWidth > 0);
  await page.keyboard.press("ArrowRight");
  assert.equal((await large()).index, "8");

  // A range: a click, then a shift-click, spells out the command.
  await page.click(".cell[data-index='5']");
  await page.keyboard.down("Shift");
  await page.click(".cell[data-index='12']");
  await page.keyboard.up("Shift");
  const command = () => page.$eval("#command", (c) => c.textContent);
  assert.equal(await command(), `dv-dataset exclude ${dataset} ${setName} 5-12`);
  await page.type("#reason", "hand in front");
  assert.equal(await command(),
               `dv-dataset exclude ${dataset} ${setName} 5-12 --reason 'hand in front'`);
  assert.equal(await page.$$eval(".cell.selected", (cs) => cs.length), 8);

  // A click on the plot moves the play-head to the record at that time.
  const box = await (await page.$("#plot")).boundingBox();
  await page.mouse.click(box.x + 2, box.y + box.height / 2);
  assert.equal((await large()).index, "1");

  fs.mkdirSync(process.env.ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(process.env.ARTIFACTS, "review.png") });

  assert.deepEqual(seen.errors, []);
  const own = "file://" + setDir + "/";
  assert.deepEqual(seen.requests.filter((u) => !u.startsWith(own)), []);
  await page.close();
});

test("the index lists the sets and links their pages", async () => {
  const { page, seen } = await open("file://" + path.join(dataset, "index.html"));
  const rows = await page.$$eval("#sets tbody tr", (rs) => rs.map((r) => ({
    set: r.dataset.set, href: r.querySelector("a") && r.querySelector("a").getAttribute("href"),
  })));
  assert.ok(rows.length >= 2, JSON.stringify(rows));
  const row = rows.find((r) => r.set === setName);
  assert.equal(row.href, setName + "/review.html");
  await page.click(`tr[data-set='${setName}'] a`);
  await page.waitForSelector("body[data-ready='1']");
  assert.equal(page.url(), pageUrl);
  assert.deepEqual(seen.errors, []);
  const own = "file://" + dataset + "/";
  assert.deepEqual(seen.requests.filter((u) => !u.startsWith(own)), []);
  await page.close();
});
