// Checks the README's snippets against what their readers expect:
// - every ```json block parses and is a client configuration, "mcpServers"
//   (Claude Desktop, Cursor) or "servers" (VS Code, each "type": "stdio"),
//   each server either starting routelark with an env holding CADDY_HOST
//   (an https:// one with CADDY_CLIENT_CERT and CADDY_CLIENT_KEY) or
//   starting it over `ssh -T -o BatchMode=yes host routelark` (so a refused
//   key fails at once instead of asking); or Caddy's own admin settings for
//   the remote admin (identity and remote with access_control);
// - every `claude mcp add` registers for the user (`--scope user`), and the
//   local and the SSH registrations are there, under different names, as
//   are the servers of the local and the SSH client configurations;
// - the package path is the one `make deb` writes, with the project's
//   version, and the SSH recipe's first run by hand is there;
// - the SSH tunnel keeps the admin port;
// - the read-only tools it names are the ones the tool filter offers;
// - Troubleshooting quotes the client code's texts for the remote admin,
//   ssh's texts for a refused key and a missing remote binary, and the
//   texts routelark gives for an admin API that answers with an error or
//   does not answer at all.
//
//   node scripts/check-readme.mjs [README.md]
import fs from 'node:fs';

const file = process.argv[2] ?? new URL('../README.md', import.meta.url).pathname;
const text = fs.readFileSync(file, 'utf8');
let failed = 0;
let passed = 0;
const check = (ok, message) => {
  if (ok) {
    passed++;
  } else {
    console.error(`FAIL: ${message}`);
    failed++;
  }
};

const viaSsh = (s) =>
  s.command === 'ssh' && Array.isArray(s.args) &&
  JSON.stringify(s.args.slice(0, 3)) === '["-T","-o","BatchMode=yes"]' &&
  s.args.length >= 5 && s.args[s.args.length - 1] === 'routelark';
// A remote admin over TLS needs the client certificate and its key.
const local = (s) => typeof s.command === 'string' && typeof s.env?.CADDY_HOST === 'string' &&
  (!s.env.CADDY_HOST.startsWith('https://') ||
    (typeof s.env.CADDY_CLIENT_CERT === 'string' && typeof s.env.CADDY_CLIENT_KEY === 'string'));
const remoteAdmin = (doc) =>
  Object.keys(doc).length === 1 && Array.isArray(doc.admin?.identity?.identifiers) &&
  Array.isArray(doc.admin?.identity?.issuers) && typeof doc.admin?.remote?.listen === 'string' &&
  Array.isArray(doc.admin?.remote?.access_control);

const blocks = [...text.matchAll(/```json\n([\s\S]*?)```/g)].map((m) => m[1]);
let sshSnippets = 0;
const names = {local: new Set(), ssh: new Set()};
for (const [i, block] of blocks.entries()) {
  let doc;
  try {
    doc = JSON.parse(block);
  } catch (e) {
    check(false, `json block ${i + 1}: ${e.message}`);
    continue;
  }
  if (doc.admin !== undefined) {
    check(remoteAdmin(doc), `json block ${i + 1} is no remote admin setting:\n${block}`);
    continue;
  }
  const servers = doc.mcpServers ?? doc.servers;
  const ok =
    servers !== undefined &&
    Object.keys(doc).length === 1 &&
    Object.values(servers).every(
      (s) => (local(s) || viaSsh(s)) && (doc.servers === undefined || s.type === 'stdio'));
  check(ok, `json block ${i + 1} is no client configuration:\n${block}`);
  if (ok) {
    sshSnippets += Object.values(servers).filter(viaSsh).length;
    for (const [name, server] of Object.entries(servers))
      names[viaSsh(server) ? 'ssh' : 'local'].add(name);
  }
}
check(sshSnippets > 0, 'no client configuration starts routelark over ssh -T -o BatchMode=yes');
const shared = [...names.ssh].filter((n) => names.local.has(n));
check(shared.length === 0, `local and SSH client configurations share the names ${shared}`);

const adds = [...text.matchAll(/claude mcp add[^\n`]*/g)].map((m) => m[0]);
for (const add of adds)
  check(add.includes(' --scope user '), `registers for one folder only: ${add}`);
check(
  adds.includes('claude mcp add --scope user caddy -e CADDY_HOST=localhost:2019 -- /usr/bin/routelark'),
  'the Claude Code command is missing');
const sshAdd = adds.find((a) => / -- ssh -T -o BatchMode=yes \S+ routelark$/.test(a));
check(sshAdd, 'the Claude Code command over ssh -o BatchMode=yes is missing');
const addName = (a) => a.split(' ')[5];
check(!sshAdd || addName(sshAdd) !== 'caddy', `the SSH registration reuses the local name: ${sshAdd}`);
check(/^ssh \S+ routelark --version$/m.test(text), 'the first ssh run by hand is missing');

// The package as make deb names it.
const cmake = fs.readFileSync(new URL('../CMakeLists.txt', import.meta.url).pathname, 'utf8');
const version = cmake.match(/project\(routelark VERSION ([0-9.]+)/)?.[1];
const debs = [...text.matchAll(/\.\/build\/routelark_([^_\s`]+)_amd64\.deb/g)].map((m) => m[1]);
check(debs.length > 0 && debs.every((v) => v === version),
  `the package path names versions ${debs}, the project is ${version}`);
check(!/install \.\/routelark_/.test(text), 'a package path outside build/');
const said = [...text.matchAll(/`routelark (\d+\.\d+\.\d+)`/g)].map((m) => m[1]);
check(said.every((v) => v === version), `--version is quoted as ${said}, the project is ${version}`);
check(/ssh -N -L 2019:localhost:2019 \S+/.test(text), 'the tunnel keeping port 2019 is missing');

// The read-only tools, as the tool table's rows mark them, named in one
// sentence.
const router = new URL('../src/tool_router.cc', import.meta.url).pathname;
if (fs.existsSync(router)) {
  const src = fs.readFileSync(router, 'utf8');
  const names = [...src.matchAll(/\{"([a-z_]+)",\s*kReadOnly,/g)].map((m) => m[1]);
  check(names.length > 0, `no row marked kReadOnly in ${router}`);
  const para = text.match(/`ROUTELARK_READ_ONLY=1` offers only[^:]*:([^.]*)\./);
  const named = para ? [...para[1].matchAll(/`([a-z_]+)`/g)].map((m) => m[1]) : [];
  check(
    JSON.stringify([...named].sort()) === JSON.stringify([...names].sort()),
    `README's read-only tools ${named} differ from the filter's ${names}`);
}

// The texts routelark gives for the remote admin's failures, as the client
// code writes them, quoted in Troubleshooting.
const clientSrc = ['../src/client.cc', '../src/client.h']
  .map((f) => new URL(f, import.meta.url).pathname)
  .filter((f) => fs.existsSync(f));
if (clientSrc.length === 2) {
  // C++ string literals, adjacent ones joined as the compiler joins them.
  const literals = (src) => {
    const out = [];
    let end = -1;
    for (const m of src.matchAll(/"((?:[^"\\\n]|\\.)*)"/g)) {
      const text = m[1].replace(/\\(.)/g, '$1');
      if (end >= 0 && /^\s*$/.test(src.slice(end, m.index)))
        out[out.length - 1] += text;
      else
        out.push(text);
      end = m.index + m[0].length;
    }
    return out;
  };
  const [cc, h] = clientSrc.map((f) => fs.readFileSync(f, 'utf8'));
  const hints = cc.match(/std::string tlsHint\([\s\S]*?\n}\n/);
  const refused = h.match(/kUserInfoRefused =([^;]*);/);
  check(hints && refused, 'tlsHint or kUserInfoRefused not found in the client code');
  const trouble = text.slice(text.indexOf('## Troubleshooting'), text.indexOf('## Security'));
  const quoted = [
    ...(hints ? literals(hints[0]) : []),
    ...(refused ? literals(refused[1]) : []),
    ...literals(cc).filter((l) => / is set but /.test(l)),
  ]
    .map((l) => l.trim())
    .filter((l) => l.length > 12);
  check(quoted.length >= 6, `only ${quoted.length} remote admin texts found in the client code`);
  for (const piece of quoted)
    check(trouble.includes(piece), `Troubleshooting does not quote: ${piece}`);
}

// ssh's own words for the two failures a client shows as a closed
// connection, and routelark's for an admin API that refuses or is silent,
// as the code writes them.
{
  const trouble = text.slice(text.indexOf('## Troubleshooting'), text.indexOf('## Security'));
  for (const piece of ['Permission denied (publickey,password).',
    'bash: line 1: routelark: command not found', 'Host key verification failed.'])
    check(trouble.includes(piece), `Troubleshooting does not quote: ${piece}`);
  const srcDir = new URL('../src/', import.meta.url).pathname;
  const code = fs.readdirSync(srcDir).filter((f) => f.endsWith('.cc'))
    .map((f) => fs.readFileSync(srcDir + f, 'utf8')).join('\n')
    .replace(/"\s*\n\s*"/g, '');  // adjacent literals, joined
  for (const piece of ['Caddy answered with an error: ', 'Caddy unreachable: ',
    "routelark: Caddy's admin API at ", ' does not answer: ',
    '; every tool will fail until it does']) {
    check(code.includes(piece), `no source file writes: ${piece}`);
    check(trouble.includes(piece.trim()), `Troubleshooting does not quote: ${piece}`);
  }
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
