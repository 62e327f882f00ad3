// The forecourt page: state from the event stream, commands through the API.
"use strict";

const state = { pumps: new Map(), sales: new Map(), grades: new Map(), lines: new Map(), seq: null };
const token = () => sessionStorage.getItem("dartline-token") || "";
const $ = (selector, root = document) => root.querySelector(selector);
const money = (value) => (value == null ? "" : Number(value).toFixed(2));

function notice(text, ok = false) {
  const box = $("#notice");
  box.textContent = text;
  box.className = ok ? "ok" : "";
  box.hidden = !text;
}

async function api(method, path, body, headers = {}) {
  const init = { method, headers: { ...headers } };
  if (token()) init.headers.Authorization = "Bearer " + token();
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const response = await fetch(path, init);
  const data = await response.json().catch(() => ({}));
  if (!response.ok) {
    const field = data.field ? ` (${data.field})` : "";
    throw new Error(`${response.status} ${data.error || ""}: ${data.message || ""}${field}`);
  }
  return data;
}

function cell(row, text, numeric = false) {
  const td = row.insertCell();
  td.textContent = text;
  if (numeric) td.className = "num";
  return td;
}

// What colour a pump's tile takes, from its fuel point state.
const kinds = {
  inoperative: "offline", closed: "offline", idle: "idle", calling: "call", authorized: "ready",
  fuelling: "flow", suspended: "done", completed: "done",
};
const kind = (pump) => kinds[pump.fuelPoint] || "offline";
const hex = (n) => "0x" + Number(n).toString(16).toUpperCase().padStart(2, "0");
function tileFor(id) {
  let tile = document.querySelector(`.tile[data-pump="${id}"]`);
  if (tile) return tile;
  tile = $("#pump-tile").content.firstElementChild.cloneNode(true);
  tile.dataset.pump = id;
  $("form.authorize", tile).addEventListener("submit", (e) => {
    e.preventDefault();
    authorize(id, tile);
  });
  $(".stop-button", tile).addEventListener("click", () => stop(id));
  $(".call-button", tile).addEventListener("click", () => authorizeCalling(id, tile));
  $(".suspend-button", tile).addEventListener("click", () => pumpAction(id, "suspend"));
  $(".resume-button", tile).addEventListener("click", () => pumpAction(id, "resume"));
  $(".close-pump-button", tile).addEventListener("click", () =>
    pumpAction(id, state.pumps.get(id)?.closed ? "open" : "close"));
  $(".totals-button", tile).addEventListener("click", () => showTotals(id, tile));
  const tiles = $("#pumps");
  const after = [...tiles.children].find((t) => Number(t.dataset.pump) > id);
  tiles.insertBefore(tile, after || null);
  return tile;
}

function renderPump(pump) {
  state.pumps.set(pump.id, pump);
  const tile = tileFor(pump.id);
  tile.dataset.kind = kind(pump);
  $(".name", tile).textContent = `Pump ${pump.id}`;
  $(".where", tile).textContent = `line ${pump.line} · ${pump.address}`;
  tile.dataset.fuelPoint = pump.fuelPoint;
  $(".state", tile).textContent = pump.fuelPoint;
  // The pump's own codes beside: its DART state, the driver's host code, in words.
  $(".codes", tile).textContent =
    `DC1 ${pump.pumpState === 255 ? "-" : pump.pumpState} · host ${hex(pump.hostCode)} · ${pump.state}`;
  const calling = pump.fuelPoint === "calling";
  $(".call", tile).hidden = !calling;
  if (calling) {
    $(".call-text", tile).textContent = "customer waiting";
    // One key for one call, however often the attendant presses.
    if (!tile.dataset.callKey) tile.dataset.callKey = newKey();
  } else {
    delete tile.dataset.callKey;
  }
  $(".volume", tile).textContent = money(pump.volume);
  $(".amount", tile).textContent = money(pump.amount);
  // Each nozzle's grade and its price now.
  $(".nozzles", tile).textContent = (pump.grades || []).map((g, i) =>
    `${i + 1}: ${g} ${money(state.grades.get(g)?.price)}`).join(" · ");
  const flags = [];
  if (pump.closed) flags.push(pump.closedByEmergencyStop ? "closed by emergency stop" : "closed");
  if (pump.reservedBy) flags.push(`reserved for ${pump.reservedBy}`);
  if (pump.unpaidSales?.length) flags.push(`unpaid ${pump.unpaidSales.join(", ")}`);
  $(".flags", tile).textContent = flags.join(" · ");
  $(".suspend-button", tile).hidden = !["authorized", "fuelling"].includes(pump.fuelPoint);
  $(".resume-button", tile).hidden = pump.fuelPoint !== "suspended";
  $(".close-pump-button", tile).textContent = pump.closed ? "Open" : "Close";
  $(".nozzle", tile).textContent = pump.nozzle ? `nozzle ${pump.nozzle} up` : "";
  $(".sale", tile).textContent = pump.sale ? `sale ${pump.sale}` : "";
  const choice = $(".nozzle-choice", tile);
  if (choice.options.length !== pump.nozzles) {
    choice.replaceChildren();
    for (let n = 1; n <= pump.nozzles; n++) choice.add(new Option(`nozzle ${n}`, n));
  }
}

function renderFlow(pump) {
  const known = state.pumps.get(pump.id);
  renderPump(known ? { ...known, ...pump } : pump);
  // The running sale's row counts up with its pump.
  const sale = pump.sale != null && state.sales.get(pump.sale);
  if (sale && !sale.outcome) {
    state.sales.set(sale.id, { ...sale, volume: pump.volume, amount: pump.amount });
    const row = document.querySelector(`#journal tr[data-sale="${sale.id}"]`);
    if (row) {
      $(".volume", row).textContent = money(pump.volume);
      $(".amount", row).textContent = money(pump.amount);
    }
  }
}

function renderJournal() {
  const body = $("#journal tbody");
  const rows = [...state.sales.values()].sort((a, b) => b.id - a.id).slice(0, 200);
  body.replaceChildren();
  for (const sale of rows) {
    const row = body.insertRow();
    row.dataset.sale = sale.id;
    cell(row, sale.id, true);
    cell(row, sale.pump, true);
    cell(row, sale.nozzle, true);
    cell(row, sale.grade);
    cell(row, money(sale.price), true);
    cell(row, money(sale.volume), true).classList.add("volume");
    cell(row, money(sale.amount), true).classList.add("amount");
    cell(row, sale.step).classList.add("step");
    cell(row, sale.outcome || "").classList.add("outcome");
    cell(row, new Date(sale.updatedAt).toLocaleTimeString());
    const lock = row.insertCell();
    lock.className = "lock";
    if (sale.lockedBy) lock.textContent = `locked by ${sale.lockedBy}`;
    if (!sale.closedAt && !sale.lockedBy) {
      const button = document.createElement("button");
      button.textContent = "Lock";
      button.className = "lock-button";
      button.addEventListener("click", () => lockSale(sale.id));
      lock.append(button);
    }
    const action = row.insertCell();
    if (sale.outcome && !sale.closedAt) {
      const button = document.createElement("button");
      button.textContent = "Close";
      button.className = "close-button";
      button.addEventListener("click", () => closeSale(sale.id));
      action.append(button);
    } else if (sale.closedAt) {
      action.textContent = sale.closedBy ? `paid at ${sale.closedBy}` : "paid";
      if (sale.refund != null) action.textContent += ` · refund ${money(sale.refund)}`;
    }
  }
}

function renderGrades() {
  const body = $("#grades tbody");
  body.replaceChildren();
  for (const grade of [...state.grades.values()].sort((a, b) => a.grade.localeCompare(b.grade))) {
    const row = body.insertRow();
    row.dataset.grade = grade.grade;
    cell(row, grade.grade);
    cell(row, money(grade.price), true).classList.add("price");
    cell(row, grade.pendingPrice == null ? "" :
      `${money(grade.pendingPrice)}${grade.pendingAt ? " at " + new Date(grade.pendingAt).toLocaleTimeString() : ""}`);
    const form = document.createElement("form");
    const input = document.createElement("input");
    input.type = "number"; input.step = "0.01"; input.min = "0.01"; input.value = money(grade.price);
    input.setAttribute("aria-label", `New price of ${grade.grade}`);
    const button = document.createElement("button");
    button.textContent = "Set";
    form.append(input, button);
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      setPrice(grade.grade, input.value);
    });
    row.insertCell().append(form);
  }
}

function renderLines() {
  const body = $("#lines tbody");
  body.replaceChildren();
  for (const line of [...state.lines.values()].sort((a, b) => a.line - b.line)) {
    const row = body.insertRow();
    cell(row, line.line, true);
    cell(row, line.device);
    cell(row, line.up ? "yes" : "no");
    for (const n of [line.exchanges, line.retries, line.naks, line.crcErrors, line.noAnswers]) cell(row, n, true);
    cell(row, Number(line.pollCycleMs).toFixed(1), true);
  }
}

const newKey = () => (crypto.randomUUID ? crypto.randomUUID() : `${Date.now()}-${Math.random()}`);

async function authorize(id, tile) {
  const nozzle = Number($(".nozzle-choice", tile).value);
  const preset = { [$(".preset-kind", tile).value]: Number($(".preset-value", tile).value) };
  const key = newKey();
  try {
    const answer = await api("POST", `/api/pumps/${id}/authorize`, { nozzle, preset }, { "Idempotency-Key": key });
    if (answer.view) upsertSale(answer.view);
    notice(`Pump ${id} authorized: sale ${answer.sale}`, true);
  } catch (error) {
    notice(`Pump ${id}: ${error.message}`);
  }
}

// Postpay: the lifted nozzle, no preset; the customer pays after filling.
async function authorizeCalling(id, tile) {
  const pump = state.pumps.get(id);
  if (!pump || !pump.nozzle || !tile.dataset.callKey) return;
  try {
    const answer = await api("POST", `/api/pumps/${id}/authorize`, { nozzle: pump.nozzle },
      { "Idempotency-Key": tile.dataset.callKey });
    if (answer.view) upsertSale(answer.view);
    notice(`Pump ${id} authorized for nozzle ${pump.nozzle}: sale ${answer.sale}`, true);
  } catch (error) {
    notice(`Pump ${id}: ${error.message}`);
  }
}

async function stop(id) {
  try {
    await api("POST", `/api/pumps/${id}/stop`);
    notice(`Pump ${id} stopped`, true);
  } catch (error) {
    notice(`Pump ${id}: ${error.message}`);
  }
}

// This page is a till of its own for locks and closes.
const till = () => sessionStorage.getItem("dartline-till") || "page";

async function closeSale(id) {
  try {
    upsertSale(await api("POST", `/api/sales/${id}/close`, { till: till() }));
  } catch (error) {
    notice(`Sale ${id}: ${error.message}`);
  }
}

async function lockSale(id) {
  try {
    upsertSale(await api("POST", `/api/sales/${id}/lock`, { till: till() }));
  } catch (error) {
    notice(`Sale ${id}: ${error.message}`);
  }
}

async function pumpAction(id, action) {
  try {
    renderPump(await api("POST", `/api/pumps/${id}/${action}`));
    notice(`Pump ${id}: ${action} done`, true);
  } catch (error) {
    notice(`Pump ${id}: ${error.message}`);
  }
}

async function showTotals(id, tile) {
  try {
    const totals = await api("GET", `/api/pumps/${id}/totals`);
    $(".totals", tile).textContent = totals.nozzles.map((n) =>
      `${n.nozzle}: ${money(n.volume)} / ${money(n.amount)}`).join(" · ");
  } catch (error) {
    notice(`Pump ${id}: ${error.message}`);
  }
}

async function emergencyStop() {
  if (!confirm("Stop every pump of the forecourt now?")) return;
  try {
    const answer = await api("POST", "/api/emergency-stop");
    const open = answer.pumps.filter((p) => p.confirmation !== "stopped").map((p) => p.pump);
    notice(answer.allStopped ? "Emergency stop: every pump confirmed stopped"
      : `Emergency stop: not confirmed for pump ${open.join(", ")}`, answer.allStopped);
  } catch (error) {
    notice(`Emergency stop: ${error.message}`);
  }
}

async function releaseEmergencyStop() {
  try {
    await api("POST", "/api/emergency-stop/release");
    notice("Emergency stop released", true);
  } catch (error) {
    notice(`Release: ${error.message}`);
  }
}

async function setPrice(grade, value) {
  try {
    const view = await api("PUT", `/api/grades/${encodeURIComponent(grade)}`, { price: Number(value) });
    state.grades.set(view.grade, view);
    renderGrades();
    notice(`${grade}: price ${money(view.price)}${view.pendingPrice != null ? " pending" : ""}`, true);
  } catch (error) {
    notice(`${grade}: ${error.message}`);
  }
}

function upsertSale(sale) {
  state.sales.set(sale.id, sale);
  renderJournal();
}

// The whole journal, page by page, once at start and after a gap.
async function loadJournal() {
  let after = 0;
  for (let page = 0; page < 1000; page++) {
    const sales = await api("GET", `/api/sales?after=${after}&limit=1000`);
    for (const sale of sales) state.sales.set(sale.id, sale);
    if (sales.length < 1000) break;
    after = sales[sales.length - 1].id;
  }
  renderJournal();
}

function apply(message) {
  if (message.type === "snapshot") {
    state.grades = new Map(message.data.grades.map((g) => [g.grade, g]));
    for (const pump of message.data.pumps) renderPump(pump);
    for (const sale of message.data.sales) state.sales.set(sale.id, sale);
    state.lines = new Map(message.data.lines.map((l) => [l.line, l]));
    renderJournal(); renderGrades(); renderLines();
    if (message.reset) loadJournal().catch((e) => notice(e.message));
  } else if (message.type === "pump") {
    renderPump(message.data);
  } else if (message.type === "flow") {
    renderFlow(message.data);
  } else if (message.type === "sale") {
    upsertSale(message.data);
  } else if (message.type === "price") {
    state.grades.set(message.data.grade, message.data);
    renderGrades();
    for (const pump of state.pumps.values()) renderPump(pump);
  } else if (message.type === "line") {
    state.lines.set(message.data.line, message.data);
    renderLines();
  }
  state.seq = message.seq;
  $("#seq").textContent = `event ${state.seq}`;
}

let retry = 500;
function connect() {
  const url = new URL("/api/events", location.href);
  url.protocol = location.protocol === "https:" ? "wss:" : "ws:";
  if (state.seq != null) url.searchParams.set("after", state.seq);
  if (token()) url.searchParams.set("token", token());
  const ws = new WebSocket(url);
  const badge = $("#stream");
  ws.onopen = () => { badge.textContent = "live"; badge.className = "badge up"; retry = 500; };
  ws.onmessage = (e) => apply(JSON.parse(e.data));
  ws.onclose = () => {
    badge.textContent = "reconnecting"; badge.className = "badge down";
    setTimeout(connect, retry);
    retry = Math.min(retry * 2, 8000);
  };
}

$("#emergency-stop").addEventListener("click", emergencyStop);
$("#emergency-release").addEventListener("click", releaseEmergencyStop);
$("#token").value = token();
$("#token-form").addEventListener("submit", (e) => {
  e.preventDefault();
  sessionStorage.setItem("dartline-token", $("#token").value);
  notice("Token set", true);
  loadJournal().catch((error) => notice(error.message));
});
loadJournal().catch((error) => notice(error.message));
connect();
