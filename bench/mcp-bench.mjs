// Measurements behind bench/mcp.sh. Each subcommand prints one JSON object.
//   startup RUNS CMD [ARGS...]   process start to the initialize answer, peak RSS
//   spawn RUNS CMD [ARGS...]     process start to exit (for /bin/true)
//   roundtrip RUNS BIN CONFIG    one get_random_bytes call, after the handshake
//   floor RUNS DIR               the flushes one local-only call must do
//   store RUNS                   one `secret-tool store` of a 32-byte secret
//   interleaved RUNS BIN CONFIG  RUNS get_random_bytes calls through one server,
//                                each followed by one `secret-tool store`
import { spawn } from 'node:child_process';
import { closeSync, fsyncSync, openSync, readFileSync, renameSync, writeSync, mkdtempSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const INIT = JSON.stringify({
  jsonrpc: '2.0', id: 1, method: 'initialize',
  params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bench', version: '1' } },
}) + '\n';

function peakRssKib(pid) {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmHWM:'));
  return line ? Number(line.split(/\s+/)[1]) : NaN;
}

function startupOnce(cmd, args) {
  return new Promise((resolve, reject) => {
    const t0 = performance.now();
    const child = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'ignore'] });
    let out = '';
    let result = null;
    child.stdout.on('data', (chunk) => {
      out += chunk;
      if (result === null && out.includes('\n')) {
        result = { ms: performance.now() - t0, rssKib: peakRssKib(child.pid) };
        child.stdin.end();
      }
    });
    child.on('error', reject);
    child.on('close', () => (result ? resolve(result) : reject(new Error(`${cmd}: no answer`))));
    child.stdin.write(INIT);
  });
}

function spawnOnce(cmd, args) {
  return new Promise((resolve, reject) => {
    const t0 = performance.now();
    const child = spawn(cmd, args, { stdio: 'ignore' });
    child.on('error', reject);
    child.on('close', () => resolve(performance.now() - t0));
  });
}

class Session {
  constructor(bin, config) {
    this.child = spawn(bin, ['--config', config], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.pending = '';
    this.waiter = null;
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (chunk) => {
      this.pending += chunk;
      let at;
      while ((at = this.pending.indexOf('\n')) >= 0) {
        const line = this.pending.slice(0, at);
        this.pending = this.pending.slice(at + 1);
        const w = this.waiter;
        this.waiter = null;
        w?.(JSON.parse(line));
      }
    });
  }
  call(message) {
    return new Promise((resolve) => {
      this.waiter = resolve;
      this.child.stdin.write(JSON.stringify(message) + '\n');
    });
  }
  async close() {
    this.child.stdin.end();
    await new Promise((resolve) => this.child.on('close', resolve));
  }
}

async function roundtrip(runs, bin, config) {
  const s = new Session(bin, config);
  await s.call(JSON.parse(INIT));
  s.child.stdin.write('{"jsonrpc":"2.0","method":"notifications/initialized"}\n');
  const times = [];
  const tag = `${process.pid}-${Date.now()}`;
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    const reply = await s.call({
      jsonrpc: '2.0', id: i + 2, method: 'tools/call',
      params: { name: 'get_random_bytes', arguments: { label: 'bench_x', n: 32, operation_id: `op-${tag}-${i}` } },
    });
    times.push(performance.now() - t0);
    if (!reply.result) throw new Error(`call failed: ${JSON.stringify(reply.error)}`);
  }
  await s.close();
  return { ms: median(times) };
}

// Durable file write as the vault does it: exclusive create 0600, write,
// fsync the file; for records also rename over the old one; then fsync the
// directory.
function durableWrite(dir, name, bytes, atomic) {
  const target = join(dir, name);
  const path = atomic ? `${target}.tmp` : target;
  const fd = openSync(path, 'wx', 0o600);
  writeSync(fd, bytes);
  fsyncSync(fd);
  closeSync(fd);
  if (atomic) renameSync(path, target);
  const dfd = openSync(dir, 'r');
  fsyncSync(dfd);
  closeSync(dfd);
}

function floor(runs, base) {
  const dir = mkdtempSync(join(base, 'velmorin-floor-'));
  const record = Buffer.alloc(300, 0x61);
  const secret = Buffer.alloc(32, 0x62);
  const times = [];
  try {
    for (let i = 0; i < runs; i++) {
      const t0 = performance.now();
      durableWrite(dir, `op-${i}.json`, record, true);   // the begun record
      durableWrite(dir, `k-${i}.key`, secret, false);    // the secret file
      durableWrite(dir, `op-${i}.json`, record, true);   // the completed record
      times.push(performance.now() - t0);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
  return { ms: median(times) };
}

function storeOnce(user) {
  return new Promise((resolve, reject) => {
    const t0 = performance.now();
    const child = spawn('secret-tool', ['store', '--label=bench', 'service', 'velmorin-bench', 'username', user],
      { stdio: ['pipe', 'ignore', 'inherit'] });
    child.on('error', reject);
    child.on('close', (code) => (code === 0 ? resolve(performance.now() - t0) : reject(new Error(`secret-tool: ${code}`))));
    child.stdin.end('x'.repeat(32));
  });
}

async function store(runs) {
  const times = [];
  const tag = `${process.pid}-${Date.now()}`;
  for (let i = 0; i < runs; i++) times.push(await storeOnce(`b-${tag}-${i}`));
  return { ms: median(times) };
}

// The server's calls and the secret-tool processes take turns, so a keyring
// that slows down or speeds up during the run moves both figures alike. The
// server is started and initialized before the first call and lives through
// all of them: its first call also pays for the connection and the session.
async function interleaved(runs, bin, config) {
  const s = new Session(bin, config);
  await s.call(JSON.parse(INIT));
  s.child.stdin.write('{"jsonrpc":"2.0","method":"notifications/initialized"}\n');
  const calls = [];
  const stores = [];
  const tag = `${process.pid}-${Date.now()}`;
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    const reply = await s.call({
      jsonrpc: '2.0', id: i + 2, method: 'tools/call',
      params: { name: 'get_random_bytes', arguments: { label: 'bench_x', n: 32, operation_id: `op-${tag}-${i}` } },
    });
    calls.push(performance.now() - t0);
    if (!reply.result || reply.result.isError) throw new Error(`call failed: ${JSON.stringify(reply)}`);
    stores.push(await storeOnce(`i-${tag}-${i}`));
  }
  await s.close();
  return { ms: median(calls), first: calls[0], storeMs: median(stores) };
}

const [mode, runsText, ...rest] = process.argv.slice(2);
const runs = Number(runsText);
let out;
if (mode === 'startup') {
  const results = [];
  for (let i = 0; i < runs; i++) results.push(await startupOnce(rest[0], rest.slice(1)));
  out = { ms: median(results.map((r) => r.ms)), rssKib: median(results.map((r) => r.rssKib)) };
} else if (mode === 'spawn') {
  const times = [];
  for (let i = 0; i < runs; i++) times.push(await spawnOnce(rest[0], rest.slice(1)));
  out = { ms: median(times) };
} else if (mode === 'roundtrip') {
  out = await roundtrip(runs, rest[0], rest[1]);
} else if (mode === 'floor') {
  out = floor(runs, rest[0]);
} else if (mode === 'store') {
  out = await store(runs);
} else if (mode === 'interleaved') {
  out = await interleaved(runs, rest[0], rest[1]);
} else {
  console.error('usage: mcp-bench.mjs startup|spawn|roundtrip|floor|store|interleaved RUNS ...');
  process.exit(2);
}
console.log(JSON.stringify(out));
