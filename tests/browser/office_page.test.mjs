// Head office's page in a real browser: a chain of one mosquitto broker, one
// station (`dartline serve` in virtual time, selling by itself) and `dartline
// collect --listen` with a token. The page asks for the token, then shows
// the station's sales, a price order until the station took it, and exports
// the sales as CSV.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { launchChromium, poll } from "./chromium.mjs";

const cli = process.env.DARTLINE_CLI;
const artifacts = process.env.DARTLINE_ARTIFACTS;
const chromium = process.env.CHROMIUM || "/usr/bin/chromium";
assert.ok(cli && artifacts, "DARTLINE_CLI and DARTLINE_ARTIFACTS must be set (tests/browser/run.sh does)");

const scratch = mkdtempSync(join(tmpdir(), "dartline-office-"));
const children = [];
let browser;

function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Starts a program, its log kept; resolves once `pattern` shows in its stderr.
function start(argv, pattern) {
  return new Promise((resolve, reject) => {
    const child = spawn(argv[0], argv.slice(1), { stdio: ["ignore", "ignore", "pipe"] });
    children.push(child);
    let log = "";
    const timer = setTimeout(() => reject(new Error(`no ${pattern} from ${argv[0]}:\n${log}`)), 30000);
    child.stderr.on("data", (chunk) => {
      log += chunk;
      const m = pattern.exec(log);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    });
    child.on("exit", (code) => reject(new Error(`${argv[0]} ended (${code}):\n${log}`)));
  });
}

async function main() {
  const brokerPort = await freePort();
  const broker = `127.0.0.1:${brokerPort}`;
  writeFileSync(join(scratch, "broker.conf"), `listener ${brokerPort} 127.0.0.1\nallow_anonymous true\n`);
  const mosquitto = spawn("/usr/sbin/mosquitto", ["-c", join(scratch, "broker.conf")], { stdio: "ignore" });
  children.push(mosquitto);
  await poll("the broker", () => new Promise((resolve) => {
    const s = createServer();
    s.once("error", () => resolve(true));  // taken: the broker listens
    s.listen(brokerPort, "127.0.0.1", () => s.close(() => resolve(false)));
  }), 20000);

  const token = "the-office-token";
  writeFileSync(join(scratch, "token"), token + "\n", { mode: 0o600 });
  const db = join(scratch, "office.db");
  const office = start([cli, "collect", "--broker", broker, "--db", db, "--listen", "127.0.0.1:0",
    "--token-file", join(scratch, "token")], /office page on http:\/\/127\.0\.0\.1:(\d+)\/[\s\S]*subscribed to every station/);
  const base = `http://127.0.0.1:${(await office)[1]}`;

  writeFileSync(join(scratch, "north.toml"), `journal = "${join(scratch, "north.db")}"
authorize_on_lift = true
[[grade]]
name = "95"
price = 1.65
[[line]]
number = 1
simulated = true
customers = true
[[pump]]
id = 1
line = 1
address = 1
nozzles = ["95"]
[uplink]
broker = "${broker}"
station = "north"
receipt_timeout_ms = 1000
`);
  await start([cli, "serve", "--config", join(scratch, "north.toml"), "--virtual-time", "--listen", "127.0.0.1:0"],
    /http listening/);

  let page;
  ({ browser, page } = await launchChromium(chromium, scratch));
  const failures = [];
  page.on("pageerror", (e) => failures.push("page error: " + e.message));
  page.on("request", (r) => {
    if (!r.url().startsWith(base) && !r.url().startsWith("blob:")) failures.push("request elsewhere: " + r.url());
  });

  // Without the token the page says so and shows nothing.
  await page.goto(base + "/", { waitUntil: "load" });
  await page.waitForFunction(() => document.querySelector("#state").textContent.includes("needs the bearer token"));
  assert.equal(await page.$$eval("#sales tbody tr", (r) => r.length), 0);

  await page.type("#token", token);
  await page.click("#token-form button");
  await page.waitForFunction(() => [...document.querySelectorAll("#sales tbody tr")]
    .some((r) => r.children[0].textContent === "north" && Number(r.children[2].textContent) >= 3), { timeout: 60000 });

  // A price order: listed with the station until the station takes it.
  const sent = spawnSync(cli, ["collect", "--broker", broker, "--db", db, "--set-price", "95=172", "--order", "noon"],
    { encoding: "utf8", timeout: 60000 });
  assert.equal(sent.status, 0, sent.stderr);
  await page.waitForFunction(() => [...document.querySelectorAll("#orders tbody tr")]
    .some((r) => r.children[0].textContent === "noon" && r.children[1].textContent === "the chain"), { timeout: 20000 });
  await page.waitForFunction(() => [...document.querySelectorAll("#orders tbody tr")]
    .some((r) => r.children[0].textContent === "noon" && r.children[3].textContent === "none"), { timeout: 60000 });
  await page.screenshot({ path: join(artifacts, "office.png"), fullPage: true });

  // The sales as CSV, downloaded from the page with its token.
  const cdp = await page.createCDPSession();
  await cdp.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: scratch });
  await page.click("#csv");
  const csv = await poll("the CSV download", () =>
    existsSync(join(scratch, "sales.csv")) && readFileSync(join(scratch, "sales.csv"), "utf8"), 20000);
  const lines = csv.trim().split("\r\n");
  assert.match(lines[0], /^station,sale,pump,nozzle,grade,price,volume,amount,/);
  assert.ok(lines.length >= 4, csv);
  assert.ok(lines.slice(1).every((l) => l.startsWith("north,")), csv);

  assert.deepEqual(failures, []);
  console.log(`office page test passed: ${lines.length - 1} sales exported; screenshot in ${artifacts}`);
}

try {
  await main();
} finally {
  if (browser) await browser.close();
  for (const c of children.reverse()) if (c.exitCode === null) c.kill("SIGTERM");
  await new Promise((r) => setTimeout(r, 500));
  rmSync(scratch, { recursive: true, force: true });
}
