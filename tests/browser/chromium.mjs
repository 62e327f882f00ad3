// What the browser tests share: headless Chromium as they launch it, and
// waiting for a condition with a time limit.
import { join } from "node:path";
import puppeteer from "puppeteer-core";

export async function launchChromium(executablePath, scratch) {
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    `--user-data-dir=${join(scratch, "profile")}`, "--window-size=1400,1000"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  const browser = await puppeteer.launch({ executablePath, args, headless: true });
  const page = await browser.newPage();
  await page.setViewport({ width: 1400, height: 1000 });
  return { browser, page };
}

export async function poll(what, fn, ms = 60000, every = 100) {
  const until = Date.now() + ms;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > until) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, every));
  }
}
