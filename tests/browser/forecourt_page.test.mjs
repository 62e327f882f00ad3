// The forecourt page in a real browser: open it on `dartline serve` (the
// embedded simulated forecourt), authorize a pump with a preset from the
// page, watch its figures count up, and find the sale in the journal with the
// figures the service read from the simulated pump, lock it and close it from
// the page. Then, on a forecourt whose pumps wait for the till, a customer's
// lifted nozzle calls and the attendant authorizes it from the page, and an
// emergency stop from the page closes every pump until its release.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import puppeteer from "puppeteer-core";

const cli = process.env.DARTLINE_CLI;
const artifacts = process.env.DARTLINE_ARTIFACTS;
const chromium = process.env.CHROMIUM || "/usr/bin/chromium";
assert.ok(cli && artifacts, "DARTLINE_CLI and DARTLINE_ARTIFACTS must be set (tests/browser/run.sh does)");

const scratch = mkdtempSync(join(tmpdir(), "dartline-browser-"));
let serve;
let browser;

// Starts the service on a free port and reads the port from its log.
function startServe(extra = [], journal = "journal.db") {
  return new Promise((resolve, reject) => {
    serve = spawn(cli, ["serve", "--listen", "127.0.0.1:0", "--journal", join(scratch, journal), ...extra], {
      stdio: ["ignore", "ignore", "pipe"],
    });
    let log = "";
    const timer = setTimeout(() => reject(new Error("no 'http listening' in the log:\n" + log)), 20000);
    serve.stderr.on("data", (chunk) => {
      log += chunk;
      const m = /msg="http listening" address=\S+ port=(\d+)/.exec(log);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    serve.on("exit", (code) => reject(new Error(`dartline serve ended (${code}):\n${log}`)));
  });
}

async function poll(what, fn, ms = 60000, every = 100) {
  const until = Date.now() + ms;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > until) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, every));
  }
}

const figure = (text) => Number(text);

async function main() {
  const port = await startServe();
  const base = `http://127.0.0.1:${port}`;
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    `--user-data-dir=${join(scratch, "profile")}`, "--window-size=1400,1000"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  browser = await puppeteer.launch({ executablePath: chromium, args, headless: true });
  const page = await browser.newPage();
  await page.setViewport({ width: 1400, height: 1000 });
  const failures = [];
  page.on("pageerror", (e) => failures.push("page error: " + e.message));
  page.on("requestfailed", (r) => failures.push("request failed: " + r.url()));
  page.on("request", (r) => {
    if (!r.url().startsWith(base) && !r.url().startsWith(`ws://127.0.0.1:${port}`)) {
      failures.push("asset from elsewhere: " + r.url());
    }
  });

  await page.goto(base + "/", { waitUntil: "load" });
  await page.waitForFunction(() => document.querySelectorAll(".tile").length === 8, { timeout: 20000 });
  await page.waitForFunction(() => document.querySelector("#stream").textContent === "live");
  await page.waitForFunction(() => document.querySelectorAll("#grades tbody tr").length === 3);
  await page.waitForFunction(() => document.querySelectorAll("#lines tbody tr").length === 2);
  await page.screenshot({ path: join(artifacts, "forecourt.png") });

  // A pump that is idle with nobody at it (customers come by themselves).
  let pumpId;
  let answer;
  for (let attempt = 0; attempt < 20 && !answer; attempt++) {
    pumpId = await poll("an idle pump", () =>
      page.evaluate(() => {
        const tile = [...document.querySelectorAll(".tile")].find(
          (t) => t.querySelector(".state").textContent === "idle" && !t.querySelector(".sale").textContent);
        return tile ? Number(tile.dataset.pump) : 0;
      }));
    const tile = `.tile[data-pump="${pumpId}"]`;
    await page.select(`${tile} .nozzle-choice`, "1");
    await page.select(`${tile} .preset-kind`, "amount");
    await page.$eval(`${tile} .preset-value`, (input) => { input.value = "4.00"; });
    const response = page.waitForResponse((r) => r.url().endsWith(`/api/pumps/${pumpId}/authorize`));
    await page.click(`${tile} .authorize-button`);
    const reply = await response;
    if (reply.status() === 201) answer = await reply.json();
    else assert.equal(reply.status(), 409, "only a customer just arrived may beat us to it");
  }
  assert.ok(answer, "no pump could be authorized");
  const saleId = answer.sale;
  const tile = `.tile[data-pump="${pumpId}"]`;
  await page.waitForFunction((t) => document.querySelector(t + " .sale").textContent !== "", {}, tile);
  assert.match(await page.$eval("#notice", (n) => n.textContent), new RegExp(`sale ${saleId}`));

  // The figures count up on the tile, live over the WebSocket.
  const seen = [];
  await poll("the amount to count up", async () => {
    const amount = figure(await page.$eval(`${tile} .amount`, (e) => e.textContent));
    if (amount > 0 && (seen.length === 0 || amount > seen[seen.length - 1])) seen.push(amount);
    return seen.length >= 3;
  }, 90000, 50);
  for (let i = 1; i < seen.length; i++) assert.ok(seen[i] > seen[i - 1]);
  assert.ok(seen[seen.length - 1] <= 4.0, "the preset bounds the amount");

  // The sale in the journal, finished, with what the service read out.
  const row = `#journal tr[data-sale="${saleId}"]`;
  await page.waitForSelector(row, { timeout: 20000 });
  const sale = await poll("the sale's readout", async () => {
    const r = await fetch(`${base}/api/sales/${saleId}`);
    const s = await r.json();
    const pump = await (await fetch(`${base}/api/pumps/${pumpId}`)).json();
    return s.outcome !== "" && pump.sale === null ? s : null;
  }, 120000, 200);
  assert.equal(sale.outcome, "completed", JSON.stringify(sale));
  assert.ok(sale.amount > 0 && sale.amount <= 4.0, JSON.stringify(sale));
  assert.equal(sale.preset.amount, 4.0);
  assert.equal(sale.pump, pumpId);
  assert.equal(Math.round((sale.totalAfter - sale.totalBefore) * 100), Math.round(sale.volume * 100));
  // The page shows the same figures once the last event is in.
  await page.waitForFunction((r, v, a) => {
    const e = document.querySelector(r);
    return e && e.querySelector(".volume").textContent === v && e.querySelector(".amount").textContent === a
      && e.querySelector(".outcome").textContent === "completed";
  }, { timeout: 20000 }, row, sale.volume.toFixed(2), sale.amount.toFixed(2));
  assert.ok(seen[seen.length - 1] <= sale.amount, "the live figures never pass the final ones");
  await page.$eval(row, (e) => e.scrollIntoView());
  await page.screenshot({ path: join(artifacts, "sale.png"), fullPage: true });

  // Locked for the page's till, then paid: closed from the page.
  // Clicked inside the page: the journal redraws its rows as sales move.
  await page.$eval(`${row} .lock-button`, (b) => b.click());
  await page.waitForFunction((r) => document.querySelector(r + " .lock").textContent === "locked by page", {}, row);
  await page.$eval(`${row} .close-button`, (b) => b.click());
  await page.waitForFunction((r) => document.querySelector(r + " td:last-child").textContent === "paid at page", {}, row);
  const closed = await (await fetch(`${base}/api/sales/${saleId}`)).json();
  assert.ok(closed.closedAt);
  assert.equal(closed.lockedBy, "page");
  assert.equal(closed.closedBy, "page");

  assert.deepEqual(failures, []);
  console.log(`browser test passed: pump ${pumpId}, sale ${saleId}, live amounts ${seen.join(" ")}, ` +
    `final ${sale.volume.toFixed(2)} units for ${sale.amount.toFixed(2)}; screenshots in ${artifacts}`);
  await page.close();
  serve.kill("SIGTERM");
  await new Promise((r) => serve.once("exit", r));
  await calling();
}

// Postpay: four simulated pumps whose customers lift first and wait for the
// till (a customer gives up after 20 s, so the page must be quick).
async function calling() {
  const config = join(scratch, "postpay.toml");
  let pumps = "";
  for (let id = 1; id <= 4; id++) {
    pumps += `[[pump]]\nid = ${id}\nline = 1\naddress = ${id}\nnozzles = ["95", "diesel"]\n`;
  }
  writeFileSync(config, `[[grade]]\nname = "95"\nprice = 1.65\n[[grade]]\nname = "diesel"\nprice = 1.55\n` +
    `[[line]]\nnumber = 1\nsimulated = true\n${pumps}`);
  const port = await startServe(["--config", config], "postpay.db");
  const base = `http://127.0.0.1:${port}`;
  const page = await browser.newPage();
  await page.setViewport({ width: 1400, height: 1000 });
  const failures = [];
  page.on("pageerror", (e) => failures.push("page error: " + e.message));
  await page.goto(base + "/", { waitUntil: "load" });
  await page.waitForFunction(() => document.querySelectorAll(".tile").length === 4, { timeout: 20000 });

  // The first customer to lift a nozzle: the tile says calling, with the
  // pump's own codes beside, and offers the Authorize button.
  const pumpId = await poll("a calling pump", () =>
    page.evaluate(() => {
      const tile = document.querySelector('.tile[data-fuel-point="calling"]');
      return tile && !tile.querySelector(".call").hidden ? Number(tile.dataset.pump) : 0;
    }), 180000, 50);
  const tile = `.tile[data-pump="${pumpId}"]`;
  assert.equal(await page.$eval(`${tile} .state`, (e) => e.textContent), "calling");
  assert.match(await page.$eval(`${tile} .codes`, (e) => e.textContent), /^DC1 [15] · host 0x[0-9A-F]{2} · /);
  const nozzle = (await (await fetch(`${base}/api/pumps/${pumpId}`)).json()).nozzle;
  await page.screenshot({ path: join(artifacts, "calling.png") });

  // Pressed twice at once: one sale, the second press answered with it.
  const replies = [];
  const collect = (r) => {
    if (r.url().endsWith(`/api/pumps/${pumpId}/authorize`)) replies.push(r);
  };
  page.on("response", collect);
  await page.$eval(`${tile} .call-button`, (button) => { button.click(); button.click(); });
  await poll("both answers", () => replies.length === 2, 20000);
  const answers = await Promise.all(replies.map(async (r) => ({ status: r.status(), body: await r.json() })));
  assert.deepEqual(answers.map((a) => a.status).sort(), [200, 201], JSON.stringify(answers));
  assert.equal(answers[0].body.sale, answers[1].body.sale);
  const request = JSON.parse(replies[0].request().postData());
  assert.deepEqual(request, { nozzle }, "postpay: the lifted nozzle, no preset");
  const saleId = answers[0].body.sale;

  // The pump is authorized, fills, and the sale ends in the journal.
  await page.waitForFunction((t) => ["authorized", "fuelling", "completed"].includes(
    document.querySelector(t).dataset.fuelPoint), { timeout: 20000 }, tile);
  assert.equal(await page.$eval(`${tile} .call`, (e) => e.hidden), true);
  const sale = await poll("the postpay sale's end", async () => {
    const s = await (await fetch(`${base}/api/sales/${saleId}`)).json();
    return s.outcome !== "" ? s : null;
  }, 120000, 200);
  assert.equal(sale.preset, null);
  assert.equal(sale.nozzle, nozzle);

  // The emergency stop, once confirmed: every pump stopped and closed; its
  // release opens them again.
  page.once("dialog", (dialog) => dialog.accept());
  await page.click("#emergency-stop");
  await page.waitForFunction(() => /^Emergency stop: every pump confirmed stopped$/.test(
    document.querySelector("#notice").textContent), { timeout: 30000 });
  await page.waitForFunction(() => [...document.querySelectorAll(".tile .flags")].every(
    (f) => f.textContent.includes("closed by emergency stop")), { timeout: 20000 });
  const stopped = await (await fetch(`${base}/api/pumps`)).json();
  assert.ok(stopped.every((p) => p.closed && p.closedByEmergencyStop), JSON.stringify(stopped));
  await page.screenshot({ path: join(artifacts, "emergency-stop.png") });
  await page.click("#emergency-release");
  await page.waitForFunction(() => [...document.querySelectorAll(".tile .flags")].every(
    (f) => !f.textContent.includes("closed")), { timeout: 20000 });
  assert.deepEqual(failures, []);
  console.log(`browser test passed: pump ${pumpId} called, authorized from the page, sale ${saleId} ` +
    `${sale.outcome} (${sale.volume.toFixed(2)} units)`);
}

try {
  await main();
} finally {
  if (browser) await browser.close();
  if (serve && serve.exitCode === null) serve.kill("SIGTERM");
  rmSync(scratch, { recursive: true, force: true });
}
