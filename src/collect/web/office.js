// The office's page: reads /api/summary every five seconds with the token
// kept for this tab, and fetches the sales as CSV on request.
"use strict";
const $ = (s) => document.querySelector(s);
const token = () => sessionStorage.getItem("dartline-office-token") || "";

async function get(path) {
  const init = { headers: {} };
  if (token()) init.headers.Authorization = "Bearer " + token();
  const r = await fetch(path, init);
  if (!r.ok) {
    let message = r.statusText;
    try { message = (await r.json()).message; } catch (e) { /* not JSON */ }
    throw new Error(message);
  }
  return r;
}

// Rows as text cells only: whatever a station sent is never markup here.
function fill(id, rows, cells, numeric = []) {
  const body = $(id + " tbody");
  body.replaceChildren();
  if (!rows.length) {
    const td = document.createElement("td");
    td.colSpan = $(id + " thead tr").children.length;
    td.className = "none";
    td.textContent = "none";
    body.append(document.createElement("tr"));
    body.lastChild.append(td);
    return;
  }
  for (const row of rows) {
    const tr = document.createElement("tr");
    cells(row).forEach((text, i) => {
      const td = document.createElement("td");
      td.textContent = String(text);
      if (numeric.includes(i)) td.className = "n";
      tr.append(td);
    });
    body.append(tr);
  }
}

function minutes(seconds) {
  return seconds >= 3600 ? (seconds / 3600).toFixed(1) + " h" : Math.round(seconds / 60) + " min";
}

async function refresh() {
  try {
    const s = await (await get("/api/summary")).json();
    $("#silent-after").textContent = minutes(s.silent_after_seconds);
    fill("#sales", s.sales, (r) => [r.station, r.grade, r.sales, r.volume, r.amount], [2, 3, 4]);
    fill("#silent", s.silent, (r) => [r.station, r.last_heard, minutes(r.silent_seconds)]);
    fill("#totalizers", s.totalizers, (r) => [r.station, r.pump, r.nozzle,
      r.sale !== undefined ? `sale ${r.sale} (${r.volume} sold)` : `between sales ${r.after_sale} and ${r.before_sale}`,
      r.moved], [1, 2, 4]);
    fill("#conflicts", s.conflicts, (r) => [r.station, r.seq, r.why, r.received_at], [1]);
    fill("#orders", s.orders, (r) => [r.order, r.station || "the chain", r.sent_at,
      r.waiting.length ? r.waiting.join(", ") : "none"]);
    $("#state").textContent = "as of " + s.at;
  } catch (e) {
    $("#state").textContent = "cannot read head office: " + e.message;
  }
}

$("#token").value = token();
$("#token-form").addEventListener("submit", (e) => {
  e.preventDefault();
  sessionStorage.setItem("dartline-office-token", $("#token").value);
  refresh();
});
$("#csv").addEventListener("click", async () => {
  try {
    const blob = await (await get("/sales.csv")).blob();
    const a = document.createElement("a");
    a.href = URL.createObjectURL(blob);
    a.download = "sales.csv";
    a.click();
    URL.revokeObjectURL(a.href);
  } catch (e) {
    $("#state").textContent = "cannot export the sales: " + e.message;
  }
});
refresh();
setInterval(refresh, 5000);
