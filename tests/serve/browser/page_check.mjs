// Loads kelvo serve's page in Debian's chromium, checks that it shows the
// records, has another process write a value with `kelvo set`, and checks
// that the value appears on the page, without a reload, within a second.
// Prints the rows, the column heads and the value's cell as shown.
//
//   node page_check.mjs URL KELVO FILE RECORD FIELD VALUE SCREENSHOT
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, delimiter } from "node:path";
import puppeteer from "puppeteer-core";

const [url, kelvo, file, record, field, value, screenshot] = process.argv.slice(2);

function chromium() {
  if (process.env.KELVO_CHROMIUM) return process.env.KELVO_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      if (existsSync(join(dir, name))) return join(dir, name);
    }
  }
  return "/usr/bin/chromium";
}

const profile = mkdtempSync(join(tmpdir(), "kelvo-chromium-"));
const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              `--user-data-dir=${profile}`];
// Chromium refuses to start as root with its sandbox.
if (process.getuid?.() === 0) args.push("--no-sandbox");

const browser = await puppeteer.launch({ executablePath: chromium(), headless: true, args,
                                         userDataDir: profile });
let failed = null;
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1100, height: 520 });
  await page.goto(url, { waitUntil: "load", timeout: 30000 });
  await page.waitForFunction(() => document.getElementById("status")?.textContent === "live",
                             { timeout: 30000 });
  const rows = await page.$$eval("tr[data-h]", trs => trs.map(tr => tr.cells[0].textContent));
  const heads = await page.$$eval("th", ths => ths.map(th => th.textContent));
  if (!rows.includes(record)) throw new Error(`the page shows ${JSON.stringify(rows)}, not ${record}`);
  const cell = `tr[data-name="${record.toLowerCase()}"] td[data-f="${field}"] .v`;
  const before = await page.$eval(cell, e => e.textContent);
  if (before === value) throw new Error(`the page shows ${value} before it was written`);

  execFileSync(kelvo, ["set", file, record, field, value, "--quiet"], { stdio: "inherit" });
  const written = Date.now();
  await page.waitForFunction((sel, v) => document.querySelector(sel)?.textContent === v,
                             { timeout: 1000, polling: "mutation" }, cell, value);
  const seenMs = Date.now() - written;
  const shown = await page.$eval(`tr[data-name="${record.toLowerCase()}"] td[data-f="${field}"]`,
                                 e => e.innerText);
  await page.screenshot({ path: screenshot });
  console.log(JSON.stringify({ rows, heads, shown, before, after: value, seenMs }));
} catch (e) {
  failed = e;
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
if (failed) {
  console.error(String(failed && failed.stack || failed));
  process.exit(1);
}
