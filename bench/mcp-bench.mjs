// Measurements behind bench/mcp.sh. Each subcommand prints one JSON object.
//   startup RUNS CMD [ARGS...]   process start to the initialize answer, peak RSS
//   spawn RUNS CMD [ARGS...]     process start to exit (for /bin/true)
//   roundtrip RUNS BIN CONFIG    one get_random_bytes call, after the handshake
//   floor RUNS DIR               the flushes one local-only call must do
//   store RUNS                   one `secret-tool store` of a 32-byte secret
//   interleaved RUNS BIN CONFIG  RUNS get_random_bytes calls through one server,
//                                each followed by one `secret-tool store`
// The *-ab subcommands measure a figure and its floor in the same run,
// alternating one of each (A, B, A, B ...), so that load from other work on
// the machine moves both; each prints the medians of both.
//   startup-ab RUNS BIN CONFIG [NODE_SERVER_JS]
//                                start to the initialize answer against
//                                spawning /bin/true (and the Node server)
//   roundtrip-ab RUNS BIN CONFIG DIR
//                                one get_random_bytes against its flushes
//   list-ab RUNS BIN CONFIG SCALE STATE
//                                list_secrets to the reply's last byte
//                                against `SCALE floor STATE`; peak RSS after
//   generate-ab RUNS BIN CONFIG SCALE STATE SECRETS DIR
//                                get_random_bytes on a full-size journal
//                                against the read floor plus the flush floor;
//                                each new record and secret is removed again
//                                so every call sees the same journal
//   public-key-ab RUNS BIN CONFIG
//                                get_public_key of one 32-byte secret against
//                                list_secrets on the same journal (the
//                                configuration turns get_public_key on); the
//                                first get_public_key, which records the key
//                                type, apart
//   use-secret-ab RUNS BIN CONFIG STATE RECIPES FLOOR DIR
//                                use_secret of the first recipe (approved
//                                here) against list_secrets on the same
//                                journal and the C floor FLOOR (spawn, stdin,
//                                wait, the run's three flushed writes in DIR),
//                                and against the two floors summed per turn
//   unread COUNT BIN CONFIG      COUNT list_secrets from a client that does not
//                                read, each sent once the server has gone as
//                                far as it can with the one before: its peak
//                                RSS then, and how the calls were answered
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { closeSync, fsyncSync, mkdirSync, openSync, readFileSync, readdirSync, realpathSync, renameSync, unlinkSync, writeFileSync, writeSync, mkdtempSync, rmSync } from 'node:fs';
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
    // Chunks of the line in progress. Only each new chunk is searched for the
    // line feed: a reply of several megabytes arrives in many chunks, and
    // searching all that came before each time would make the client, not the
    // server, the cost being measured.
    this.parts = [];
    this.waiter = null;
    this.child.stdout.on('data', (chunk) => {
      let from = 0;
      let at;
      while ((at = chunk.indexOf(10, from)) >= 0) {
        this.parts.push(chunk.subarray(from, at));
        const line = Buffer.concat(this.parts).toString('utf8');
        this.parts = [];
        from = at + 1;
        const w = this.waiter;
        this.waiter = null;
        w?.(line);
      }
      if (from < chunk.length) this.parts.push(chunk.subarray(from));
    });
  }
  // The reply to `message` as text, resolved when its last byte is read.
  send(message) {
    return new Promise((resolve) => {
      this.waiter = resolve;
      this.child.stdin.write(JSON.stringify(message) + '\n');
    });
  }
  async call(message) {
    return JSON.parse(await this.send(message));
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

const RECORD = Buffer.alloc(300, 0x61);
const SECRET = Buffer.alloc(32, 0x62);

// The flushes of one local-only call, timed.
function flushOnce(dir, i) {
  const t0 = performance.now();
  durableWrite(dir, `op-${i}.json`, RECORD, true);   // the begun record
  durableWrite(dir, `k-${i}.key`, SECRET, false);    // the secret file
  durableWrite(dir, `op-${i}.json`, RECORD, true);   // the completed record
  return performance.now() - t0;
}

function floor(runs, base) {
  const dir = mkdtempSync(join(base, 'velmorin-floor-'));
  const times = [];
  try {
    for (let i = 0; i < runs; i++) times.push(flushOnce(dir, i));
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

async function handshake(bin, config) {
  const s = new Session(bin, config);
  await s.call(JSON.parse(INIT));
  s.child.stdin.write('{"jsonrpc":"2.0","method":"notifications/initialized"}\n');
  return s;
}

const scaleFloor = (scale, state) => JSON.parse(execFileSync(scale, ['floor', state], { encoding: 'utf8' })).ms;

async function startupAB(runs, bin, config, nodeServer) {
  const ours = [], truth = [], node = [];
  for (let i = 0; i < runs; i++) {
    ours.push(await startupOnce(bin, ['--config', config]));
    truth.push(await spawnOnce('/bin/true', []));
    if (nodeServer) node.push(await startupOnce('node', [nodeServer, 'stdio']));
  }
  const out = { ms: median(ours.map((r) => r.ms)), rssKib: median(ours.map((r) => r.rssKib)), floorMs: median(truth) };
  if (nodeServer) Object.assign(out, { nodeMs: median(node.map((r) => r.ms)), nodeRssKib: median(node.map((r) => r.rssKib)) });
  return out;
}

async function roundtripAB(runs, bin, config, base) {
  const s = await handshake(bin, config);
  const dir = mkdtempSync(join(base, 'velmorin-floor-'));
  const tag = `${process.pid}-${Date.now()}`;
  const ours = [], floors = [];
  try {
    for (let i = 0; i < runs; i++) {
      const t0 = performance.now();
      const reply = await s.call({
        jsonrpc: '2.0', id: i + 2, method: 'tools/call',
        params: { name: 'get_random_bytes', arguments: { label: 'bench_x', n: 32, operation_id: `op-${tag}-${i}` } },
      });
      ours.push(performance.now() - t0);
      if (!reply.result) throw new Error(`call failed: ${JSON.stringify(reply.error)}`);
      floors.push(flushOnce(dir, i));
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
  await s.close();
  return { ms: median(ours), floorMs: median(floors) };
}

async function listAB(runs, bin, config, scale, state) {
  const s = await handshake(bin, config);
  const ours = [], floors = [];
  let replyBytes = 0, entries = 0;
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    const text = await s.send({ jsonrpc: '2.0', id: i + 2, method: 'tools/call', params: { name: 'list_secrets' } });
    ours.push(performance.now() - t0);
    const reply = JSON.parse(text);
    if (!reply.result) throw new Error(`list failed: ${JSON.stringify(reply.error)}`);
    entries = reply.result.structuredContent.secrets.length;
    replyBytes = Buffer.byteLength(text) + 1;
    floors.push(scaleFloor(scale, state));
  }
  const rssKib = peakRssKib(s.child.pid);
  await s.close();
  return { ms: median(ours), floorMs: median(floors), rssKib, entries, replyBytes };
}

async function publicKeyAB(runs, bin, config) {
  const s = await handshake(bin, config);
  let id = 2;
  const call = async (name, args) => {
    const t0 = performance.now();
    const reply = await s.call({ jsonrpc: '2.0', id: id++, method: 'tools/call', params: { name, arguments: args } });
    const ms = performance.now() - t0;
    if (!reply.result) throw new Error(`${name} failed: ${JSON.stringify(reply.error)}`);
    return { ms, reply };
  };
  const made = await call('get_random_bytes', { label: 'bench_key', n: 32, operation_id: `key-${process.pid}-${Date.now()}` });
  const key = { label: 'bench_key', version: made.reply.result.structuredContent.version, type: 'ed25519' };
  const first = await call('get_public_key', key);
  const ours = [], lists = [];
  let entries = 0;
  for (let i = 0; i < runs; i++) {
    ours.push((await call('get_public_key', key)).ms);
    const listed = await call('list_secrets', {});
    lists.push(listed.ms);
    entries = listed.reply.result.structuredContent.secrets.length;
  }
  await s.close();
  return { ms: median(ours), listMs: median(lists), firstMs: first.ms, entries };
}

// The vault's canonical form of a recipe: keys sorted at every depth, no spaces.
function canonical(value) {
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    return `{${Object.keys(value).sort().map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value);
}

async function useSecretAB(runs, bin, config, state, recipesPath, floorBin, floorDir) {
  // The recipe approved as `approve` would record it, without a lease.
  const recipe = JSON.parse(readFileSync(recipesPath, 'utf8')).recipes[0];
  const sha256 = (data) => createHash('sha256').update(data).digest('hex');
  const text = canonical(recipe);
  const approvals = join(state, 'approvals');
  mkdirSync(approvals, { mode: 0o700, recursive: true });
  writeFileSync(join(approvals, `approval-${recipe.id}.json`), `${JSON.stringify({
    approved_at: 1, canonical: text, expires_at: null, format: 1, id: recipe.id, max_uses: null,
    program_path: realpathSync(recipe.program), program_sha256: sha256(readFileSync(realpathSync(recipe.program))),
    recipe_sha256: sha256(text), uses: 0,
  })}\n`, { mode: 0o600 });
  const s = await handshake(bin, config);
  let id = 2;
  const call = async (name, args) => {
    const t0 = performance.now();
    const reply = await s.call({ jsonrpc: '2.0', id: id++, method: 'tools/call', params: { name, arguments: args } });
    const ms = performance.now() - t0;
    if (!reply.result) throw new Error(`${name} failed: ${JSON.stringify(reply.error)}`);
    return { ms, reply };
  };
  await call('get_random_bytes', { label: 'bench_key', n: 32, operation_id: `key-${process.pid}-${Date.now()}` });
  const tag = `${process.pid}-${Date.now()}`;
  const ours = [], lists = [], floors = [];
  let entries = 0;
  for (let i = 0; i < runs; i++) {
    const used = await call('use_secret', { recipe: recipe.id, params: {}, operation_id: `use-${tag}-${i}` });
    if (used.reply.result.structuredContent.status !== 'succeeded') throw new Error(JSON.stringify(used.reply));
    ours.push(used.ms);
    const listed = await call('list_secrets', {});
    lists.push(listed.ms);
    entries = listed.reply.result.structuredContent.secrets.length;
    floors.push(JSON.parse(execFileSync(floorBin, [floorDir, realpathSync(recipe.program)], { encoding: 'utf8' })).ms);
  }
  await s.close();
  // The whole floor of a run: the round trip and journal read list_secrets
  // makes, plus the spawn and flushes the C floor makes, summed per turn.
  const both = lists.map((ms, i) => ms + floors[i]);
  return { ms: median(ours), listMs: median(lists), floorMs: median(floors), bothMs: median(both), entries };
}

async function generateAB(runs, bin, config, scale, state, secrets, base) {
  const s = await handshake(bin, config);
  const dir = mkdtempSync(join(base, 'velmorin-floor-'));
  const tag = `${process.pid}-${Date.now()}`;
  const ours = [], reads = [], flushes = [], floors = [];
  try {
    for (let i = 0; i < runs; i++) {
      const op = `gen-${tag}-${i}`;
      const t0 = performance.now();
      const reply = await s.call({
        jsonrpc: '2.0', id: i + 2, method: 'tools/call',
        params: { name: 'get_random_bytes', arguments: { label: 'bench_new', n: 32, operation_id: op } },
      });
      ours.push(performance.now() - t0);
      if (!reply.result) throw new Error(`call failed: ${JSON.stringify(reply.error)}`);
      // Back to the same journal for the next call: its record and secret go.
      unlinkSync(join(state, `op-${createHash('sha256').update(op).digest('hex')}.json`));
      for (const name of readdirSync(secrets)) unlinkSync(join(secrets, name));
      const read = scaleFloor(scale, state);
      const flush = flushOnce(dir, i);
      reads.push(read);
      flushes.push(flush);
      floors.push(read + flush);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
  await s.close();
  return { ms: median(ours), floorMs: median(floors), readFloorMs: median(reads), flushFloorMs: median(flushes) };
}

// Until every thread of `pid` is asleep and the process has used no
// processor time, at five looks in a row 100 ms apart.
async function settled(pid) {
  const ticks = () => {
    const f = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return Number(f[11]) + Number(f[12]);
  };
  const asleep = () => readdirSync(`/proc/${pid}/task`).every((tid) => {
    try {
      return readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8').split(') ')[1][0] === 'S';
    } catch {
      return false;
    }
  });
  let calm = 0, last = -1;
  while (calm < 5) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    const now = ticks();
    calm = asleep() && now === last ? calm + 1 : 0;
    last = now;
  }
}

// One listing at a time, each sent when the server has settled after the
// one before (the first stalls on the full pipe), so that every listing gets
// as far as the server lets it: the most a client that does not read can make
// the server hold. Nothing is read until the last one has settled.
async function unread(count, bin, config) {
  const child = spawn(bin, ['--config', config], { stdio: ['pipe', 'pipe', 'inherit'] });
  child.stdout.pause();
  const lines = [];
  let partial = [];
  let wanted = 0, notify = null;
  child.stdout.on('data', (chunk) => {
    let from = 0, at;
    while ((at = chunk.indexOf(10, from)) >= 0) {
      partial.push(chunk.subarray(from, at));
      lines.push(Buffer.concat(partial).toString('utf8'));
      partial = [];
      from = at + 1;
    }
    if (from < chunk.length) partial.push(chunk.subarray(from));
    if (notify && lines.length >= wanted) notify();
  });
  const read = (n) => new Promise((resolve) => {
    wanted = n;
    notify = resolve;
    child.stdout.resume();
    if (lines.length >= n) resolve();
  });
  child.stdin.write(INIT);
  await read(1);
  child.stdout.pause();
  child.stdin.write('{"jsonrpc":"2.0","method":"notifications/initialized"}\n');
  const list = (id) => JSON.stringify({ jsonrpc: '2.0', id, method: 'tools/call', params: { name: 'list_secrets' } }) + '\n';
  for (let i = 0; i < count; i++) {
    child.stdin.write(list(i + 2));
    await settled(child.pid);
  }
  const rssKib = peakRssKib(child.pid);
  const threads = readdirSync(`/proc/${child.pid}/task`).length;
  await read(1 + count);
  const replies = lines.slice(1).map((l) => JSON.parse(l));
  const ok = replies.filter((r) => r.result).length;
  const busy = replies.filter((r) => r.error?.message.startsWith('vault_busy:')).length;
  child.stdin.end();
  await new Promise((resolve) => child.on('close', resolve));
  return { rssKib, threads, ok, busy };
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
} else if (mode === 'startup-ab') {
  out = await startupAB(runs, ...rest);
} else if (mode === 'roundtrip-ab') {
  out = await roundtripAB(runs, ...rest);
} else if (mode === 'list-ab') {
  out = await listAB(runs, ...rest);
} else if (mode === 'generate-ab') {
  out = await generateAB(runs, ...rest);
} else if (mode === 'public-key-ab') {
  out = await publicKeyAB(runs, ...rest);
} else if (mode === 'use-secret-ab') {
  out = await useSecretAB(runs, ...rest);
} else if (mode === 'unread') {
  out = await unread(runs, ...rest);
} else {
  console.error('usage: mcp-bench.mjs startup|spawn|roundtrip|floor|store|interleaved|startup-ab|roundtrip-ab|list-ab|generate-ab|public-key-ab|use-secret-ab|unread RUNS ...');
  process.exit(2);
}
console.log(JSON.stringify(out));
