// Checks answers the service really gave against docs/openapi.yaml.
//   node check_answers.mjs DOCUMENT DIR
// DIR holds *.jsonl files written by the tests' HTTP client, one answer a
// line: {"method","url","status","content_type","body"}. Answers of paths
// and methods the document does not describe (the callback path, the
// simulator, the HTML pages) are left out; every other answer must have a
// status the operation lists, a media type it declares and a body its
// schema accepts. Exits 1 on any mismatch, or when no answer was checked.
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import Ajv2020 from 'ajv/dist/2020.js';
import { parse } from 'yaml';

const [documentPath, answersDir] = process.argv.slice(2);
if (!documentPath || !answersDir) {
  console.error('usage: node check_answers.mjs DOCUMENT DIR');
  process.exit(2);
}
const doc = parse(readFileSync(documentPath, 'utf8'));

// The document's schemas under one id, so that "#/components/..." in an
// operation's schema resolves once rewritten to "doc#/components/...".
const ajv = new Ajv2020({ strict: false, allErrors: true, validateFormats: false });
ajv.addSchema({ $id: 'doc', components: doc.components });
const rewrite = (node) => {
  if (Array.isArray(node)) return node.map(rewrite);
  if (node && typeof node === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(node)) {
      out[k] = k === '$ref' && typeof v === 'string' && v.startsWith('#/') ? `doc${v}` : rewrite(v);
    }
    return out;
  }
  return node;
};
const pointer = (ref) =>
  ref.slice(2).split('/').map((p) => p.replace(/~1/g, '/').replace(/~0/g, '~'))
    .reduce((node, key) => node?.[key], doc);
const deref = (node) => (node && node.$ref ? deref(pointer(node.$ref)) : node);

const routes = Object.entries(doc.paths).map(([template, item]) => ({
  template,
  pattern: new RegExp(`^${template.replace(/\{[^}]+\}/g, '[^/]+')}$`),
  item,
}));
const validators = new Map();
const validatorFor = (key, schema) => {
  if (!validators.has(key)) validators.set(key, ajv.compile(rewrite(schema)));
  return validators.get(key);
};
const baseType = (type) => (type || '').split(';')[0].trim().toLowerCase();

const failures = [];
const seen = new Map();  // "GET /path 200" -> count
let checked = 0;
let skipped = 0;

const files = readdirSync(answersDir).filter((f) => f.endsWith('.jsonl'));
for (const file of files) {
  for (const line of readFileSync(join(answersDir, file), 'utf8').split('\n')) {
    if (!line) continue;
    const answer = JSON.parse(line);
    const method = answer.method.toLowerCase();
    const path = decodeURIComponent(new URL(answer.url).pathname);
    const route = routes.find((r) => r.pattern.test(path));
    const operation = route?.item[method];
    if (!operation || answer.status === 0 || method === 'head') {
      skipped++;
      continue;
    }
    checked++;
    const where = `${answer.method} ${path} ${answer.status} (${file})`;
    const key = `${answer.method} ${route.template} ${answer.status}`;
    seen.set(key, (seen.get(key) || 0) + 1);
    const response = deref(operation.responses[String(answer.status)] || operation.responses.default);
    if (!response) {
      failures.push(`${where}: status not listed for the operation; body: ${answer.body.slice(0, 300)}`);
      continue;
    }
    if (!response.content) {
      if (answer.body !== '') failures.push(`${where}: the document promises an empty body, got ${answer.body.slice(0, 300)}`);
      continue;
    }
    const got = baseType(answer.content_type);
    const mediaKey = Object.keys(response.content).find((m) => baseType(m) === got);
    if (!mediaKey) {
      failures.push(`${where}: content type ${answer.content_type} not among ${Object.keys(response.content).join(', ')}`);
      continue;
    }
    const schema = response.content[mediaKey].schema;
    if (!schema) continue;
    let value = answer.body;
    if (got === 'application/json') {
      try {
        value = JSON.parse(answer.body);
      } catch (e) {
        failures.push(`${where}: body is not JSON: ${answer.body.slice(0, 300)}`);
        continue;
      }
    }
    const validate = validatorFor(`${key} ${mediaKey}`, schema);
    if (!validate(value)) {
      const errors = validate.errors.map((e) => `${e.instancePath || '/'} ${e.message}`).join('; ');
      failures.push(`${where}: ${errors}; body: ${answer.body.slice(0, 300)}`);
    }
  }
}

for (const [key, count] of [...seen.entries()].sort()) console.log(`${String(count).padStart(6)}  ${key}`);
console.log(`${checked} answers checked against ${documentPath}, ${skipped} of undescribed paths left out, ${files.length} files`);
if (failures.length) {
  console.log(`\n${failures.length} answers do not conform:`);
  for (const f of failures.slice(0, 50)) console.log(`  ${f}`);
  process.exit(1);
}
if (checked === 0) {
  console.log('no answer was checked');
  process.exit(1);
}
