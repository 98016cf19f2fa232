// Drives the routelark binary through the official MCP SDK client against a
// real Caddy it starts on loopback, and proves every tool's effect with
// traffic through Caddy. `--demo` prints each call and its result.
//
//   node e2e.mjs /path/to/routelark [--demo]

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const binary = process.argv[2];
const demo = process.argv.includes('--demo');
if (!binary) {
  console.error('usage: node e2e.mjs ROUTELARK_BINARY [--demo]');
  process.exit(2);
}

let passed = 0;
let failed = 0;
function check(ok, what, detail) {
  if (ok) {
    passed++;
    // The checks are the test's output; the demo shows the session instead.
    if (!demo) console.log(`\u2714 ${what}`);
  } else {
    failed++;
    console.error(`FAIL: ${what}${detail !== undefined ? `\n      got: ${JSON.stringify(detail)}` : ''}`);
  }
}

function canBind(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

// Caddy's ports are drawn below Linux's ephemeral range (32768-60999): a port
// the kernel hands out there for a listen(0) or an outgoing connection, such
// as another run's upstream, is never the one Caddy binds a moment later.
// Caddy 2.6 binds with SO_REUSEPORT, so a clash would not fail: two Caddies
// would share the port and answer each other's requests.
async function freePort() {
  for (;;) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    if (await canBind(port)) return port;
  }
}

// A fresh connection per request: Caddy closes its idle connections when it
// reloads, and a kept-alive socket reused after an edit fails with "socket
// hang up".
function request(port, { method = 'GET', host, path: p = '/', headers = {}, body } = {}) {
  return new Promise((resolve) => {
    const req = http.request(
      {
        host: '127.0.0.1',
        port,
        method,
        path: p,
        agent: false,
        headers: { ...(host ? { Host: host } : {}), ...headers, Connection: 'close' },
      },
      (res) => {
        let data = '';
        res.setEncoding('utf8');
        res.on('data', (c) => (data += c));
        res.on('end', () => {
          if (demo && host) {
            const shown = data.length > 60 ? `${data.slice(0, 60)}…` : data;
            // The headers the tools set: as the upstream saw them, and as sent back.
            const set = (k) => k === 'x-served-by' || (k.startsWith('x-echo-x-') && !k.startsWith('x-echo-x-forwarded-'));
            const shownSet = Object.entries(res.headers).filter(([k]) => set(k));
            const got = shownSet.filter(([k]) => k.startsWith('x-echo-')).map(([k, v]) => `${k.slice(7)}: ${v}`);
            const back = shownSet.filter(([k]) => !k.startsWith('x-echo-')).map(([k, v]) => `${k}: ${v}`);
            const seen = [
              ...(got.length ? [`upstream got ${got.join(', ')}`] : []),
              ...(back.length ? [`sent back ${back.join(', ')}`] : []),
            ];
            const extra = seen.length ? ` (${seen.join('; ')})` : '';
            const creds = headers.Authorization ? ' with credentials' : '';
            console.log(`   ↳ through Caddy: ${method} http://${host}${p}${creds} → ${res.statusCode} ${JSON.stringify(shown)}${extra}`);
          }
          resolve({ status: res.statusCode, body: data, headers: res.headers });
        });
      });
    req.on('error', (e) => resolve({ status: 0, body: String(e), headers: {} }));
    req.setTimeout(5000, () => req.destroy(new Error('timeout')));
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// An upstream that names itself and the path, and echoes request headers.
async function upstream(name) {
  const server = http.createServer((req, res) => {
    const echoed = {};
    for (const [k, v] of Object.entries(req.headers)) echoed[`x-echo-${k}`] = v;
    res.writeHead(200, { 'content-type': 'text/plain', ...echoed });
    res.end(`${name} ${req.url}`);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, dial: `127.0.0.1:${server.address().port}`, port: server.address().port };
}

async function startCaddy(scratch) {
  const adminPort = await freePort();
  const httpPort = await freePort();
  const httpsPort = await freePort();
  const config = {
    admin: { listen: `127.0.0.1:${adminPort}` },
    // http_port names srv0's port as the HTTP port, where new sites go; the
    // HTTPS port is one of the test's own too, so nothing reaches for :443.
    apps: { http: { http_port: httpPort, https_port: httpsPort, servers: { srv0: { listen: [`127.0.0.1:${httpPort}`], automatic_https: { disable: true } } } } },
  };
  const file = path.join(scratch, 'caddy.json');
  fs.writeFileSync(file, JSON.stringify(config));
  const log = fs.openSync(path.join(scratch, 'caddy.log'), 'a');
  const env = { ...process.env, HOME: scratch, XDG_DATA_HOME: path.join(scratch, 'data'), XDG_CONFIG_HOME: path.join(scratch, 'config') };
  // CADDY_BIN selects the Caddy to test against.
  const proc = spawn(process.env.CADDY_BIN || 'caddy', ['run', '--config', file], { env, stdio: ['ignore', log, log] });
  const exited = new Promise((r) => proc.once('exit', r));
  for (let i = 0; i < 200; i++) {
    const r = await request(adminPort, { path: '/config/' });
    if (r.status === 200) return { proc, exited, adminPort, httpPort };
    await new Promise((r2) => setTimeout(r2, 50));
  }
  throw new Error(`caddy did not start; see ${scratch}/caddy.log`);
}

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'routelark-e2e-'));
const caddy = await startCaddy(scratch);
const app = await upstream('app');
const app2 = await upstream('app2');
const api = await upstream('api');
const wip = await upstream('wip');
const site = 'shop.test';
if (demo) {
  console.log(`A throwaway Caddy serves http://127.0.0.1:${caddy.httpPort} (admin API 127.0.0.1:${caddy.adminPort});`);
  console.log(`routelark (${binary}) runs under the official MCP SDK client. Each call and its result follow,`);
  console.log('with a request sent through Caddy after each change to show its effect (\u21B3).\n');
}
const traffic = (p, opts = {}) => request(caddy.httpPort, { host: site, path: p, ...opts });

// Caddy answers an edit a moment before every listener serves it: a probe
// after an edit asks again until it sees what it expects, for at most 2 s,
// and its check fails on the last answer if that never comes.
async function until(expected, probe) {
  const deadline = Date.now() + 2000;
  for (;;) {
    const t = await probe();
    if (expected(t) || Date.now() >= deadline) return t;
    await new Promise((r) => setTimeout(r, 20));
  }
}

const transport = new StdioClientTransport({
  command: binary,
  args: [],
  env: { CADDY_HOST: `127.0.0.1:${caddy.adminPort}`, REVIEW_DOMAIN: 'review.test', PATH: process.env.PATH },
  stderr: 'pipe',
});
let stderr = '';
const client = new Client({ name: 'routelark-e2e', version: '1.0.0' });

async function tool(name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  const text = result.content?.[0]?.text ?? '';
  if (demo) {
    console.log(`\n\u25B6 ${name} ${JSON.stringify(args)}`);
    const lines = text.replace(/\n+$/, '').split('\n');
    const shown = lines.length > 14 ? [...lines.slice(0, 12), `\u2026 (${lines.length - 12} more lines)`] : lines;
    console.log(shown.map((l) => `   ${l}`).join('\n'));
  }
  return { text, isError: result.isError === true };
}

// The SDK turns JSON-RPC errors (our tool errors) into exceptions.
async function toolError(name, args = {}) {
  try {
    const r = await client.callTool({ name, arguments: args });
    return { message: null, result: r };
  } catch (e) {
    if (demo) console.log(`\n\u25B6 ${name} ${JSON.stringify(args)}\n   error: ${e.message}`);
    return { message: e.message, code: e.code };
  }
}

let exitCode = 1;
try {
  await client.connect(transport);
  transport.stderr?.on('data', (d) => (stderr += d));
  check(client.getServerVersion()?.name === 'routelark', 'handshake names routelark', client.getServerVersion());

  // Every tool of the catalogue the unit tests hold byte for byte, in order.
  const catalogue = fs.readFileSync(new URL('../unit/testdata/catalogue.jsonl', import.meta.url), 'utf8')
    .split('\n').filter((l) => l !== '').map((l) => JSON.parse(l).name);
  const { tools } = await client.listTools();
  check(JSON.stringify(tools.map((t) => t.name)) === JSON.stringify(catalogue), 'the whole catalogue listed, in order',
    tools.map((t) => t.name));
  if (demo) console.log(`\n\u25B6 tools/list\n   ${tools.map((t) => t.name).join(', ')}`);
  await client.ping();
  check(true, 'ping answered');

  let r = await tool('caddy_status');
  check(r.text === '\u2705 Caddy running (0 sites configured)', 'status with no sites', r.text);
  r = await tool('list_sites');
  check(r.text === 'No sites configured\n', 'no sites', r.text);

  r = await tool('add_site', { domain: site, upstream: app.dial });
  check(r.text === `\u2705 Added ${site} \u2192 ${app.dial}`, 'add_site text', r.text);
  let t = await until((t) => t.status === 200 && t.body === 'app /hello', () => traffic('/hello'));
  check(t.status === 200 && t.body === 'app /hello', 'traffic reaches the new site', t);

  r = await tool('get_site', { domain: site });
  check(r.text.startsWith(`Domain: ${site}\nServer: srv0\nUpstreams: [${app.dial}]\nAuth: false\nHandlers: [\n`), 'get_site text', r.text);
  r = await tool('get_site_routes', { domain: site });
  check(r.text.startsWith(`Routes for ${site}:\n\n{\n`) && r.text.endsWith('}'), 'get_site_routes text', r.text);

  r = await tool('update_upstream', { domain: site, upstream: app2.dial });
  check(r.text === `\u2705 Updated ${site} \u2192 ${app2.dial}`, 'update_upstream text', r.text);
  t = await until((t) => t.body === 'app2 /', () => traffic('/'));
  check(t.body === 'app2 /', 'traffic follows the new upstream', t);

  r = await tool('add_path_route', { domain: site, path: '/api', upstream: api.dial });
  check(r.text === `\u2705 Added ${site}/api/* \u2192 ${api.dial}`, 'add_path_route text', r.text);
  t = await until((t) => t.body === 'api /api/items', () => traffic('/api/items'));
  check(t.body === 'api /api/items', 'path route answers', t);
  t = await until((t) => t.body === 'app2 /other', () => traffic('/other'));
  check(t.body === 'app2 /other', 'the rest still goes to the site upstream', t);

  r = await tool('add_request_header', { domain: site, header: 'X-Team', value: 'blue' });
  check(r.text === `\u2705 Added request header X-Team: blue for ${site}`, 'add_request_header text', r.text);
  t = await until((t) => t.headers['x-echo-x-team'] === 'blue', () => traffic('/'));
  check(t.headers['x-echo-x-team'] === 'blue', 'request header reaches the upstream', t.headers);
  r = await tool('add_response_header', { domain: site, header: 'X-Served-By', value: 'routelark' });
  check(r.text === `\u2705 Added response header X-Served-By: routelark for ${site}`, 'add_response_header text', r.text);
  t = await until((t) => t.headers['x-served-by'] === 'routelark' && t.body === 'api /api/x', () => traffic('/api/x'));
  check(t.headers['x-served-by'] === 'routelark' && t.body === 'api /api/x', 'response header reaches the client on a path route too', t.headers);

  r = await tool('add_basic_auth', { domain: site, username: 'ann', password: 's3cret-pass' });
  check(r.text === `\u2705 Added basic auth for ${site} (user: ann)`, 'add_basic_auth text', r.text);
  const creds = { Authorization: `Basic ${Buffer.from('ann:s3cret-pass').toString('base64')}` };
  check((await until((t) => t.status === 401, () => traffic('/'))).status === 401, '401 without credentials');
  check((await until((t) => t.status === 401, () => traffic('/api/x'))).status === 401, 'path route is protected too');
  t = await until((t) => t.status === 200 && t.body === 'app2 /', () => traffic('/', { headers: creds }));
  check(t.status === 200 && t.body === 'app2 /', '200 with the credentials', t);
  r = await tool('list_sites');
  check(r.text === `\u{1F4CD} ${site}\n   \u2192 [${api.dial} ${app2.dial}]\n   \u{1F512} Auth enabled\n\n`, 'list_sites shows every upstream and auth', r.text);
  const exported = (await tool('export_config')).text;
  check(!exported.includes('s3cret-pass') && exported.includes('$2b$10$'), 'only the bcrypt hash is stored');
  r = await tool('remove_basic_auth', { domain: site });
  check(r.text === `\u2705 Removed basic auth from ${site}`, 'remove_basic_auth text', r.text);
  check((await until((t) => t.status === 200, () => traffic('/'))).status === 200, 'open again');

  r = await tool('remove_path_route', { domain: site, path: '/api' });
  check(r.text === `\u2705 Removed ${site}/api/*`, 'remove_path_route text', r.text);
  t = await until((t) => t.body === 'app2 /api/items', () => traffic('/api/items'));
  check(t.body === 'app2 /api/items', 'path route gone', t);

  // Review environments live on the review domain's site.
  await tool('add_site', { domain: 'review.test', upstream: app.dial });
  r = await tool('add_wip_environment', { project: 'frontend', port: wip.port });
  check(r.text === `\u2705 Added WIP https://review.test/frontend/wip/* \u2192 localhost:${wip.port}`, 'add_wip_environment text', r.text);
  t = await until((t) => t.body === 'wip /frontend/wip/page', () => request(caddy.httpPort, { host: 'review.test', path: '/frontend/wip/page' }));
  check(t.body === 'wip /frontend/wip/page', 'review environment reachable', t);

  const root1 = fs.mkdtempSync(path.join(scratch, 'root1-'));
  const root2 = fs.mkdtempSync(path.join(scratch, 'root2-'));
  fs.writeFileSync(path.join(root1, 'index.html'), 'one');
  fs.writeFileSync(path.join(root1, '.env'), 'SECRET=1');
  fs.writeFileSync(path.join(root2, 'index.html'), 'two');
  r = await tool('add_file_server', { domain: 'files.test', root: root1, browse: false });
  check(r.text === `\u2705 Added file server files.test \u2192 ${root1} (browse: false)`, 'add_file_server text', r.text);
  t = await until((t) => t.body === 'one', () => request(caddy.httpPort, { host: 'files.test', path: '/' }));
  check(t.body === 'one', 'file served', t);
  check((await until((t) => t.status === 404, () => request(caddy.httpPort, { host: 'files.test', path: '/.env' }))).status === 404, '.env hidden');
  r = await tool('update_file_root', { domain: 'files.test', root: root2 });
  check(r.text === `\u2705 Updated files.test root \u2192 ${root2}`, 'update_file_root text', r.text);
  t = await until((t) => t.body === 'two', () => request(caddy.httpPort, { host: 'files.test', path: '/' }));
  check(t.body === 'two', 'new root served', t);

  r = await tool('adapt_caddyfile', { caddyfile: 'a.test {\n\trespond "hi"\n}\n' });
  check(r.text.startsWith('{\n  "result": {'), 'adapt_caddyfile answer', r.text);
  r = await tool('validate_config', { config: { apps: {} } });
  check(r.text === '\u2705 Configuration is valid', 'validate_config', r.text);
  const bad = await toolError('validate_config', { config: { apps: { nope: {} } } });
  check(bad.message?.includes('validation failed: ') && bad.code === -32000, 'invalid config refused', bad);

  // A second session, read-only as a cautious user registers it: only the
  // tools that change nothing listed, a writing call refused and Caddy still
  // serving the site.
  {
    const ro = new Client({ name: 'routelark-e2e-read-only', version: '1.0.0' });
    await ro.connect(new StdioClientTransport({
      command: binary,
      args: [],
      env: { CADDY_HOST: `127.0.0.1:${caddy.adminPort}`, ROUTELARK_READ_ONLY: '1', PATH: process.env.PATH },
    }));
    try {
      const names = (await ro.listTools()).tools.map((x) => x.name);
      check(JSON.stringify(names) === JSON.stringify(['list_sites', 'get_site', 'get_site_routes',
        'export_config', 'adapt_caddyfile', 'caddy_status', 'validate_config']), 'read-only catalogue', names);
      const listed = await ro.callTool({ name: 'list_sites', arguments: {} });
      check(listed.content?.[0]?.text?.includes(site), 'read-only list_sites works', listed);
      let refused = null;
      try {
        await ro.callTool({ name: 'remove_site', arguments: { domain: site } });
      } catch (e) {
        refused = e;
      }
      check(refused?.code === -32000 && refused.message.includes(
        'remove_site is not available: routelark runs read-only (ROUTELARK_READ_ONLY)'), 'read-only refuses remove_site', refused?.message);
      check((await traffic('/')).status === 200 && (await ro.callTool({ name: 'get_site', arguments: { domain: site } })).content?.[0]?.text?.includes(site),
        'the site is still there after the refused call');
    } finally {
      await ro.close().catch(() => {});
    }
  }

  r = await tool('remove_site', { domain: site });
  check(r.text === `\u2705 Removed ${site}`, 'remove_site text', r.text);
  t = await until((t) => t.status === 200 && t.body === '', () => traffic('/'));
  check(t.status === 200 && t.body === '', 'site gone (Caddy answers empty)', t);
  const missing = await toolError('get_site', { domain: site });
  check(missing.message?.includes(`site not found: ${site}`), 'get_site after removal', missing);
  const unknown = await toolError('no_such_tool', {});
  check(unknown.code === -32601, 'unknown tool code', unknown);

  r = await tool('caddy_status');
  check(r.text === '\u2705 Caddy running (2 sites configured)', 'status counts sites', r.text);
  r = await tool('stop_caddy');
  check(r.text === '\u2705 Caddy stopped', 'stop_caddy text', r.text);
  const code = await Promise.race([caddy.exited, new Promise((res) => setTimeout(() => res('still running'), 5000))]);
  check(code !== 'still running', 'Caddy really exited', code);
  r = await tool('caddy_status');
  check(r.text.startsWith('\u274C Caddy unreachable: '), 'status after stop', r.text);

  check(/^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} \[WARNING\] Password for user ann on domain shop\.test is being transmitted in plaintext through MCP\n$/.test(stderr),
    'exactly the one password warning on stderr', stderr);
  check(!stderr.includes('s3cret-pass'), 'no password on stderr');
  exitCode = failed === 0 ? 0 : 1;
} catch (e) {
  console.error('FAIL: session aborted:', e);
  failed++;
} finally {
  await client.close().catch(() => {});
  for (const u of [app, app2, api, wip]) u.server.close();
  if (caddy.proc.exitCode === null) caddy.proc.kill('SIGTERM');
  fs.rmSync(scratch, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed`);
if (demo && failed === 0) {
  console.log(`
That was routelark driving a real Caddy. To use it with your own Caddy and client:
  1. Install it: make deb && sudo apt install ./build/routelark_*.deb   (gives /usr/bin/routelark;
     or sudo make install, which gives /usr/local/bin/routelark)
  2. Register it with your client, e.g. Claude Code:
       claude mcp add --scope user caddy -e CADDY_HOST=localhost:2019 -- /usr/bin/routelark
     The README has the snippets for Claude Desktop, VS Code and Cursor, a Caddy on
     another machine, and read-only mode (ROUTELARK_READ_ONLY=1).
  3. Ask your assistant: "list my Caddy sites".`);
}
process.exit(exitCode);
