// Opens a review page in headless chromium and prints how long it took
// until the first thumbnails were shown: from the navigation's start to
// the first row of thumbnails decoded and drawn. Run by bench/review.
//   node review_page.js PAGE CHROMIUM
"use strict";
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const puppeteer = require("puppeteer-core");

(async () => {
  const [page_, chromium] = process.argv.slice(2);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "review-bench-"));
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--user-data-dir=" + profile];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  const browser = await puppeteer.launch({ executablePath: chromium, headless: true, args,
                                           defaultViewport: { width: 1400, height: 900 } });
  try {
    const results = [];
    for (let run = 0; run < 3; ++run) {
      const page = await browser.newPage();
      const t0 = Date.now();
      await page.goto("file://" + page_, { waitUntil: "domcontentloaded", timeout: 60000 });
      await page.waitForFunction(() => {
        const imgs = [...document.querySelectorAll(".cell img")].slice(0, 8);
        return imgs.length === 8 && imgs.every((i) => i.complete && i.naturalWidth > 0);
      }, { timeout: 60000, polling: "raf" });
      const wall = Date.now() - t0;
      const inPage = await page.evaluate(() => performance.now());
      const cells = await page.$$eval(".cell", (c) => c.length);
      results.push({ run: run + 1, wall_ms: wall, page_ms: Math.round(inPage), cells_in_page: cells });
      await page.close();
    }
    console.log(JSON.stringify(results));
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
})().catch((e) => { console.error(e); process.exit(1); });
