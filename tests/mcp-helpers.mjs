// Shared pieces of the MCP end-to-end tests: a throwaway local-only vault and
// a raw line-level session with the server binary.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, chmodSync, rmSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

export const BIN = process.env.VELMORIN_VAULT_BIN;
if (!BIN) throw new Error('VELMORIN_VAULT_BIN is not set');

// The project version as CMake declares it, read from the build file rather
// than repeated here.
const cmakeLists = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '..', 'CMakeLists.txt'), 'utf8');
export const VERSION = /project\(velmorin_vault VERSION ([0-9.]+)/.exec(cmakeLists)[1];

// A local_only vault with a private-file store in a fresh temporary folder:
// state and secret directories 0700, configuration 0600. `tools`, when
// given, is the configuration's list of extra tools.
export function makeVault({ prefix = 'agent_', tools } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'velmorin-mcp-'));
  const state = join(dir, 'state');
  const secrets = join(dir, 'secrets');
  mkdirSync(state, { mode: 0o700 });
  mkdirSync(secrets, { mode: 0o700 });
  const config = join(dir, 'config.json');
  writeFileSync(config, JSON.stringify({
    state_dir: state,
    store: { backend: 'private_file', directory: secrets },
    label_prefix: prefix,
    mode: 'local_only',
    ...(tools === undefined ? {} : { tools }),
  }), { mode: 0o600 });
  chmodSync(config, 0o600);
  return { dir, state, secrets, config, cleanup: () => rmSync(dir, { recursive: true, force: true }) };
}

// The server driven line by line. Replies are read as they come; the input
// stays open until closeInput(), since replies to requests still running
// when the input ends are dropped by design.
export class RawSession {
  constructor(config) {
    this.child = spawn(BIN, ['--config', config], { stdio: ['pipe', 'pipe', 'pipe'] });
    this.lines = [];
    this.waiters = [];
    this.stderr = '';
    this.stdoutRaw = '';
    let pending = '';
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (chunk) => {
      this.stdoutRaw += chunk;
      pending += chunk;
      let at;
      while ((at = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, at);
        pending = pending.slice(at + 1);
        this.lines.push(JSON.parse(line));
        this.wake();
      }
    });
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (chunk) => { this.stderr += chunk; });
    this.child.stdin.on('error', () => {});  // the server may end before we stop writing
    this.exited = new Promise((resolve) => {
      this.child.on('close', (code, signal) => {
        this.closed = true;
        this.wake();
        resolve({ code, signal, stderr: this.stderr, stdout: this.stdoutRaw });
      });
    });
  }

  wake() {
    const waiters = this.waiters;
    this.waiters = [];
    for (const w of waiters) w();
  }

  // Writes raw text (a line must bring its own line ending).
  write(text) { this.child.stdin.write(text); }
  send(message) { this.write(JSON.stringify(message) + '\n'); }
  request(id, method, params) {
    const message = { jsonrpc: '2.0', id, method };
    if (params !== undefined) message.params = params;
    this.send(message);
  }

  // The next reply line, in arrival order; null when the server has ended.
  async next() {
    while (this.lines.length === 0) {
      if (this.closed) return null;
      await new Promise((resolve) => this.waiters.push(resolve));
    }
    return this.lines.shift();
  }

  // The reply with this id, leaving other replies queued in order.
  async reply(id) {
    for (;;) {
      const index = this.lines.findIndex((m) => m.id === id);
      if (index >= 0) return this.lines.splice(index, 1)[0];
      if (this.closed) return null;
      await new Promise((resolve) => this.waiters.push(resolve));
    }
  }

  async handshake(revision = '2025-11-25') {
    this.request('init', 'initialize', {
      protocolVersion: revision, capabilities: {}, clientInfo: { name: 'raw', version: '1' },
    });
    const answer = await this.reply('init');
    this.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
    return answer;
  }

  closeInput() { this.child.stdin.end(); }
  kill() { if (!this.closed) this.child.kill('SIGKILL'); }
}
