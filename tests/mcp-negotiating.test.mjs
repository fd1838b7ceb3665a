// Clients that negotiate the protocol revision: they send `server/discover`
// before `initialize` and fall back to `initialize` on the same pipe when the
// server offers no revision of the 2026-07-28 era. The official v2 client and
// the Inspector's command-line client, against the real server binary.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync, existsSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { createRequire } from 'node:module';
import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { BIN, VERSION, makeVault } from './mcp-helpers.mjs';

const vault = makeVault({ prefix: 'agent_' });
const scratch = mkdtempSync(join(tmpdir(), 'velmorin-negotiating-'));
after(() => { vault.cleanup(); rmSync(scratch, { recursive: true, force: true }); });

const identity = { name: 'velmorin-vault', title: 'Velmorin Vault', version: VERSION };

// A stand-in for the binary that notes each start in `log`, so that a test
// can count the server processes a client spawned.
let wrappers = 0;
function countingServer() {
  const dir = join(scratch, `w${++wrappers}`);
  mkdirSync(dir);
  const log = join(dir, 'spawns');
  const script = join(dir, 'server.sh');
  writeFileSync(script, `#!/bin/sh\necho started >> '${log}'\nexec '${BIN}' "$@"\n`, { mode: 0o755 });
  return { script, spawns: () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean).length : 0) };
}

// A host's own stdio transport. The v2 client probes such a transport in
// place (only the SDK's base class gets a throwaway probe process), so the
// probe and the session share one server process: the case a server that
// ends on the probe breaks.
class HostTransport extends StdioClientTransport {}

async function connectAuto(transport) {
  const client = new Client({ name: 'negotiating-test', version: '1.0.0' }, { versionNegotiation: { mode: 'auto' } });
  await client.connect(transport);
  return client;
}

test('v2 client, auto mode, probing in place: one server process, legacy era, tools listed and called', async () => {
  const server = countingServer();
  const transport = new HostTransport({ command: server.script, args: ['--config', vault.config], stderr: 'pipe' });
  let stderr = '';
  transport.stderr?.on('data', (chunk) => { stderr += chunk; });
  const client = await connectAuto(transport);
  try {
    assert.equal(client.getProtocolEra(), 'legacy');
    assert.equal(client.getNegotiatedProtocolVersion(), '2025-11-25');
    assert.deepEqual(client.getServerVersion(), identity);
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), ['get_random_bytes', 'list_secrets']);
    const listed = await client.callTool({ name: 'list_secrets', arguments: {} });
    assert.equal(listed.isError, false);
    assert.deepEqual(listed.structuredContent.secrets, []);
  } finally {
    await client.close();
  }
  assert.equal(server.spawns(), 1);
  assert.equal(stderr, '');
});

test('v2 client, auto mode, the SDK\'s own stdio transport: connects and lists the tools', async () => {
  const transport = new StdioClientTransport({ command: BIN, args: ['--config', vault.config], stderr: 'pipe' });
  const client = await connectAuto(transport);
  try {
    assert.equal(client.getProtocolEra(), 'legacy');
    assert.deepEqual(client.getServerVersion(), identity);
    assert.deepEqual((await client.listTools()).tools.map((t) => t.name), ['get_random_bytes', 'list_secrets']);
  } finally {
    await client.close();
  }
});

// The Inspector's command-line client, run as its users run it, in a HOME of
// its own (it keeps a catalog and client settings there). It needs neither a
// browser nor the network for a stdio server.
const inspector = join(dirname(createRequire(import.meta.url).resolve('@modelcontextprotocol/inspector/package.json')),
  'clients', 'launcher', 'build', 'index.js');

function runInspector(era, server) {
  const home = join(scratch, `home-${era}`);
  mkdirSync(home, { recursive: true });
  const args = [inspector, '--cli', '--protocol-era', era, '--method', 'tools/list', '--format', 'json',
    '--', server.script, '--config', vault.config];
  return new Promise((resolve) => {
    const child = spawn(process.execPath, args, {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { PATH: process.env.PATH, HOME: home, NO_COLOR: '1' },
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => { stdout += chunk; });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.on('close', (code) => resolve({ code, stdout, stderr }));
  });
}

test('Inspector CLI, auto and legacy eras: connects and lists the tools', async () => {
  for (const era of ['auto', 'legacy']) {
    const server = countingServer();
    const run = await runInspector(era, server);
    assert.equal(run.code, 0, `${era}: ${run.stderr}`);
    const { result } = JSON.parse(run.stdout);
    assert.deepEqual(result.tools.map((t) => t.name), ['get_random_bytes', 'list_secrets'], era);
    assert.ok(server.spawns() >= 1, era);
  }
});
