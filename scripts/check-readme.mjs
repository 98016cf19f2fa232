// Parses every ```json block of the README and checks each client snippet
// against the keys its client documents: "mcpServers" (Claude Desktop,
// Cursor) or "servers" (VS Code), each server with a command and an env
// holding CADDY_HOST.
//
//   node scripts/check-readme.mjs [README.md]
import fs from 'node:fs';

const file = process.argv[2] ?? new URL('../README.md', import.meta.url).pathname;
const text = fs.readFileSync(file, 'utf8');
const blocks = [...text.matchAll(/```json\n([\s\S]*?)```/g)].map((m) => m[1]);
let failed = 0;
for (const [i, block] of blocks.entries()) {
  let doc;
  try {
    doc = JSON.parse(block);
  } catch (e) {
    console.error(`FAIL: json block ${i + 1}: ${e.message}`);
    failed++;
    continue;
  }
  const servers = doc.mcpServers ?? doc.servers;
  const ok =
    servers !== undefined &&
    Object.keys(doc).length === 1 &&
    Object.values(servers).every(
      (s) => typeof s.command === 'string' && typeof s.env?.CADDY_HOST === 'string' &&
        (doc.servers === undefined || s.type === 'stdio'));
  if (!ok) {
    console.error(`FAIL: json block ${i + 1} is no client configuration:\n${block}`);
    failed++;
  }
}
const claude = text.includes('claude mcp add caddy -e CADDY_HOST=localhost:2019 -- /usr/bin/routelark');
if (!claude) {
  console.error('FAIL: the Claude Code command is missing');
  failed++;
}
console.log(`${blocks.length + 1 - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
