// Checks every answer and event message the API tests recorded against the
// API's OpenAPI document: the operation for the method and path, the status
// among its responses, the headers it names, and the body against the
// response's schema. Paths outside the API (the page's own files) are left
// out; an API path no operation has, or a method a path lacks, must be
// answered with an Error.
//   node check.mjs DOCUMENT RECORD-FOLDER
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";

const [documentPath, folder] = process.argv.slice(2);
if (!documentPath || !folder) {
  console.error("usage: node check.mjs DOCUMENT RECORD-FOLDER");
  process.exit(2);
}
const document = JSON.parse(readFileSync(documentPath, "utf8"));

const ajv = new Ajv2020({ strict: true, allErrors: true, discriminator: true });
addFormats(ajv);
ajv.addKeyword("components"); // the document's, holding the schemas references name
ajv.addSchema({ $id: "api", components: document.components });
const validators = new Map();
function validator(schema) {
  const key = JSON.stringify(schema);
  if (!validators.has(key)) {
    // References point into the document's components.
    const rebased = JSON.parse(key.replaceAll('"#/components/', '"api#/components/'));
    validators.set(key, ajv.compile(rebased));
  }
  return validators.get(key);
}

// "/api/pumps/{id}/stop" as a pattern of whole segments.
const operations = Object.entries(document.paths).map(([template, item]) => ({
  template,
  item,
  pattern: new RegExp("^" + template.replace(/\{[^}]+\}/g, "[^/]+") + "$"),
}));
const methods = ["get", "put", "post", "delete", "patch", "head", "options"];

function resolve(node) {
  while (node && node.$ref) {
    node = node.$ref
      .slice(2)
      .split("/")
      .reduce((at, part) => at[part], document);
  }
  return node;
}

const failures = [];
let checked = 0;
let events = 0;
function fail(record, why) {
  failures.push(`${record.method} ${record.target} -> ${record.status}: ${why}`);
}

function checkBody(record, response) {
  const declared = response.content;
  const type = (record.headers["Content-Type"] || "").split(";")[0].trim();
  if (!declared) {
    if (record.body !== "") fail(record, "a body where the document declares none");
    return;
  }
  if (!declared[type]) return fail(record, `Content-Type ${type} is not among ${Object.keys(declared)}`);
  if (record.method === "HEAD") return; // the headers of a GET, no body
  let body = record.body;
  if (type === "application/json") {
    try {
      body = JSON.parse(record.body);
    } catch (error) {
      return fail(record, `the body is not JSON: ${error.message}`);
    }
  }
  const validate = validator(declared[type].schema);
  if (!validate(body)) fail(record, ajv.errorsText(validate.errors, { dataVar: "body" }));
}

function checkAnswer(record) {
  const path = record.target.split("?")[0];
  if (!(path === "/metrics" || path === "/api" || path.startsWith("/api/"))) return;
  ++checked;
  const operation = operations.find((o) => o.pattern.test(path));
  const method = record.method === "HEAD" ? "get" : record.method.toLowerCase();
  const declared = operation && operation.item[method];
  if (!declared) {
    // An unknown path or method: answered by an Error, with Allow on 405.
    if (![400, 404, 405, 421].includes(record.status)) return fail(record, "not an operation");
    if (record.status === 405 && !record.headers.Allow) fail(record, "405 without Allow");
    return checkBody(record, resolve(document.components.responses.NotFound));
  }
  const response = resolve(declared.responses[String(record.status)]);
  if (!response) return fail(record, `status not among ${Object.keys(declared.responses)}`);
  for (const [name, header] of Object.entries(response.headers || {})) {
    const value = record.headers[name];
    if (value === undefined) {
      fail(record, `no ${name} header`);
    } else if (!validator(resolve(header).schema)(value)) {
      fail(record, `${name}: ${value} does not fit its schema`);
    }
  }
  checkBody(record, response);
}

function checkEvent(record) {
  ++events;
  const validate = validator({ $ref: "#/components/schemas/Event" });
  if (!validate(record.event)) {
    failures.push(`event ${JSON.stringify(record.event).slice(0, 200)}: ` +
                  ajv.errorsText(validate.errors, { dataVar: "event" }));
  }
}

for (const file of readdirSync(folder).filter((f) => f.endsWith(".jsonl"))) {
  for (const line of readFileSync(join(folder, file), "utf8").split("\n")) {
    if (!line) continue;
    const record = JSON.parse(line);
    if (record.event !== undefined) checkEvent(record);
    else checkAnswer(record);
  }
}
for (const failure of failures.slice(0, 20)) console.error(failure.slice(0, 600));
console.log(`${checked} answers and ${events} event messages checked against ${documentPath}`);
if (checked === 0) {
  console.error("nothing was recorded: were the API tests run with DARTLINE_API_RECORD?");
  process.exit(1);
}
if (failures.length > 0) {
  console.error(`${failures.length} do not fit the document`);
  process.exit(1);
}
