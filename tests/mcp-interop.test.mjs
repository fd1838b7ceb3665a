// The official MCP TypeScript client against the real server binary.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, readdirSync, realpathSync, writeFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';
// The JSON Schema 2020-12 validator the SDK itself depends on, pinned in the
// lockfile; the integer formats are the vault's own names for integer widths.
import Ajv2020 from 'ajv/dist/2020.js';
import { BIN, VERSION, makeVault } from './mcp-helpers.mjs';

const vault = makeVault({ prefix: 'agent_' });
const keyVault = makeVault({ prefix: 'agent_', tools: ['get_public_key'] });
after(() => { vault.cleanup(); keyVault.cleanup(); });

async function connect(config = vault.config) {
  const transport = new StdioClientTransport({ command: BIN, args: ['--config', config], stderr: 'pipe' });
  let stderr = '';
  transport.stderr?.on('data', (chunk) => { stderr += chunk; });
  const client = new Client({ name: 'interop-test', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport, stderr: () => stderr };
}

async function expectMcpError(promise, code, messageStart) {
  await assert.rejects(promise, (error) => {
    assert.ok(error instanceof McpError, `not an McpError: ${error}`);
    assert.equal(error.code, code);
    assert.ok(error.message.startsWith(`MCP error ${code}: ${messageStart}`), error.message);
    assert.equal(error.data, undefined);
    return true;
  });
}

test('handshake: identity, capabilities, instructions, revision', async () => {
  const { client } = await connect();
  try {
    assert.deepEqual(client.getServerVersion(), { name: 'velmorin-vault', title: 'Velmorin Vault', version: VERSION });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    assert.ok(client.getInstructions().includes('Labels must start with "agent_".'));
    await client.ping();
  } finally {
    await client.close();
  }
});

test('listTools: without `tools` in the configuration, exactly the two tools in name order with their schemas', async () => {
  const { client } = await connect();
  try {
    const { tools, nextCursor } = await client.listTools();
    assert.equal(nextCursor, undefined);
    assert.deepEqual(tools.map((t) => t.name), ['get_random_bytes', 'list_secrets']);
    const [generate, list] = tools;
    assert.ok(generate.description.startsWith('Generate 1\u201364 random bytes and save them in a private file.'));
    assert.ok(generate.description.endsWith('Mode local_only: OS randomness only; no network call and no cost.'));
    assert.equal(generate.annotations, undefined);
    assert.deepEqual(list.annotations, { readOnlyHint: true });
    assert.equal(generate.inputSchema.$schema, 'https://json-schema.org/draft/2020-12/schema');
    assert.equal(generate.inputSchema.title, 'Input');
    assert.equal(generate.inputSchema.additionalProperties, false);
    assert.deepEqual(generate.inputSchema.required, ['label', 'n', 'operation_id']);
    assert.equal(generate.inputSchema.properties.label.pattern, '^agent_[A-Za-z0-9_-]*$');
    assert.equal(generate.inputSchema.properties.label.maxLength, 64);
    assert.deepEqual(
      [generate.inputSchema.properties.n.format, generate.inputSchema.properties.n.minimum, generate.inputSchema.properties.n.maximum],
      ['uint8', 1, 64]);
    assert.equal(generate.inputSchema.properties.operation_id.pattern, '^[A-Za-z0-9_-]{1,128}$');
    assert.deepEqual(generate.outputSchema.required, ['reference', 'label', 'version', 'bytes', 'backend', 'entropy_mode']);
    assert.deepEqual(generate.outputSchema.properties.fallback_reason, { type: ['string', 'null'] });
    assert.deepEqual(list.inputSchema, { type: 'object' });
    assert.deepEqual(list.outputSchema.properties.secrets, { type: 'array', items: { $ref: '#/$defs/Listed' } });
    assert.deepEqual(list.outputSchema.$defs.Listed.required, ['label', 'version', 'bytes', 'status']);
    assert.deepEqual(list.outputSchema.$defs.Listed.properties.bytes, { type: 'integer', format: 'uint8', minimum: 0, maximum: 255 });
  } finally {
    await client.close();
  }
});

test('callTool: generate, list, replay on a second connection', async () => {
  const first = await connect();
  let saved;
  try {
    await first.client.listTools();  // the client checks structuredContent against outputSchema from here on
    const result = await first.client.callTool({
      name: 'get_random_bytes', arguments: { label: 'agent_db', n: 32, operation_id: 'op-interop-1' },
    });
    assert.equal(result.isError, false);
    saved = result.structuredContent;
    assert.equal(saved.label, 'agent_db');
    assert.equal(saved.bytes, 32);
    assert.equal(saved.backend, 'private_file');
    assert.equal(saved.entropy_mode, 'local_only');
    assert.equal('fallback_reason' in saved, false);
    assert.equal(result.content.length, 1);
    assert.equal(result.content[0].type, 'text');
    const sorted = Object.fromEntries(Object.entries(saved).sort(([a], [b]) => (a < b ? -1 : 1)));
    assert.equal(result.content[0].text, JSON.stringify(sorted));

    const listing = await first.client.callTool({ name: 'list_secrets', arguments: { ignored: true } });
    assert.equal(listing.structuredContent.label_prefix, 'agent_');
    const entry = listing.structuredContent.secrets.find((s) => s.label === 'agent_db' && s.version === saved.version);
    assert.equal(entry.status, 'saved');
    assert.equal(entry.bytes, 32);
    assert.equal(entry.reference, saved.reference);
  } finally {
    await first.client.close();
  }
  const second = await connect();
  try {
    await second.client.listTools();
    const again = await second.client.callTool({
      name: 'get_random_bytes', arguments: { label: 'agent_db', n: 32, operation_id: 'op-interop-1' },
    });
    assert.deepEqual(again.structuredContent, saved);
    const next = await second.client.callTool({
      name: 'get_random_bytes', arguments: { label: 'agent_db', n: 32, operation_id: 'op-interop-2' },
    });
    assert.equal(next.structuredContent.version, saved.version + 1);
  } finally {
    await second.client.close();
  }
});

test('JSON-RPC errors surface with code and message', async () => {
  const { client } = await connect();
  try {
    const call = (args) => client.callTool({ name: 'get_random_bytes', arguments: args });
    await expectMcpError(client.callTool({ name: 'no_such_tool', arguments: {} }), -32602, 'tool not found');
    await expectMcpError(client.callTool({ name: 'get_random_bytes' }), -32602,
      'failed to deserialize parameters: missing field `label`');
    await expectMcpError(call({ label: 'agent_a', operation_id: 'x' }), -32602,
      'failed to deserialize parameters: missing field `n`');
    await expectMcpError(call({ label: 'agent_a', n: 1, operation_id: 'x', comment: 'hi' }), -32602,
      'failed to deserialize parameters: unknown field `comment`, expected one of `label`, `n`, `operation_id`');
    await expectMcpError(call({ label: 'agent_a', n: 300, operation_id: 'x' }), -32602,
      'failed to deserialize parameters: ');
    await expectMcpError(call({ label: 'agent_a', n: '5', operation_id: 'x' }), -32602,
      'failed to deserialize parameters: ');
    await expectMcpError(call({ label: 'agent_a', n: 65, operation_id: 'x' }), -32602,
      'invalid_size: n must be from 1 to 64');
    await expectMcpError(call({ label: 'agent_a', n: 0, operation_id: 'x' }), -32602,
      'invalid_size: n must be from 1 to 64');
    await expectMcpError(call({ label: 'other_a', n: 4, operation_id: 'x' }), -32602,
      'label_prefix_mismatch: label must start with "agent_"');
    await expectMcpError(call({ label: 'agent_a.b', n: 4, operation_id: 'x' }), -32602,
      'invalid_label: label must be 1\u201364 letters, digits, _ or -');
    await expectMcpError(call({ label: 'agent_a', n: 4, operation_id: 'x y' }), -32602,
      'invalid_operation_id: operation_id must be 1\u2013128 letters, digits, _ or -');
    await expectMcpError(client.getPrompt({ name: 'p' }), -32601, 'prompts/get');
    // The connection survives all of the above.
    await client.ping();
  } finally {
    await client.close();
  }
});

test('a held journal lock gives vault_busy at once', async () => {
  const { client } = await connect();
  // flock(1) holds the state directory's lock the way another vault process would.
  const holder = spawn('flock', [join(vault.state, '.lock'), 'sh', '-c', 'echo held; read line'], { stdio: ['pipe', 'pipe', 'inherit'] });
  try {
    await new Promise((resolve) => holder.stdout.once('data', resolve));
    await expectMcpError(
      client.callTool({ name: 'get_random_bytes', arguments: { label: 'agent_busy', n: 8, operation_id: 'op-busy' } }),
      -32603, 'vault_busy: another vault operation is running; retry with the same operation_id');
    await expectMcpError(client.callTool({ name: 'list_secrets' }), -32603, 'vault_busy: ');
  } finally {
    holder.stdin.end('\n');
    await new Promise((resolve) => holder.on('close', resolve));
    await client.close();
  }
});

test('parallel calls: each one saved or vault_busy, never anything else', async () => {
  const { client } = await connect();
  try {
    await client.listTools();
    const calls = [];
    for (let i = 0; i < 12; i++) {
      calls.push(client.callTool({ name: 'get_random_bytes', arguments: { label: 'agent_par', n: 16, operation_id: `op-par-${i}` } }));
    }
    const outcomes = await Promise.allSettled(calls);
    const saved = [];
    for (const outcome of outcomes) {
      if (outcome.status === 'fulfilled') {
        saved.push(outcome.value.structuredContent);
      } else {
        assert.ok(outcome.reason instanceof McpError);
        assert.equal(outcome.reason.code, -32603);
        assert.ok(outcome.reason.message.startsWith('MCP error -32603: vault_busy: '), outcome.reason.message);
      }
    }
    // Versions are handed out one at a time under the journal lock.
    const versions = saved.map((s) => s.version).sort((a, b) => a - b);
    assert.equal(new Set(versions).size, versions.length);
    // A busy call retried with its operation_id completes.
    const retried = await client.callTool({ name: 'get_random_bytes', arguments: { label: 'agent_par', n: 16, operation_id: 'op-par-0' } });
    assert.equal(retried.structuredContent.label, 'agent_par');
    const listing = await client.callTool({ name: 'list_secrets' });
    const ours = listing.structuredContent.secrets.filter((s) => s.label === 'agent_par');
    assert.equal(ours.length, new Set([...versions, retried.structuredContent.version]).size);
  } finally {
    await client.close();
  }
});

function schemaValidator() {
  return new Ajv2020({ strict: true, formats: { uint64: true, uint8: true, uint: true } });
}

test('get_public_key: turned on by the configuration, listed first, schemas valid, answers conform', async () => {
  const { client } = await connect(keyVault.config);
  try {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), ['get_public_key', 'get_random_bytes', 'list_secrets']);
    const keyTool = tools[0];
    assert.deepEqual(keyTool.annotations, { readOnlyHint: true });
    assert.ok(keyTool.description.endsWith('Labels must start with "agent_".'));
    // Every schema of every tool compiles as JSON Schema 2020-12.
    const ajv = schemaValidator();
    for (const tool of tools) {
      for (const schema of [tool.inputSchema, tool.outputSchema]) {
        if (schema.$schema !== undefined) assert.equal(schema.$schema, 'https://json-schema.org/draft/2020-12/schema');
        ajv.compile(schema);
      }
    }
    const input = ajv.compile(keyTool.inputSchema);
    const output = ajv.compile(keyTool.outputSchema);
    assert.ok(input({ label: 'agent_ssh', type: 'ed25519' }));
    assert.ok(input({ label: 'agent_ssh', version: null, type: 'x25519' }));
    assert.ok(input({ label: 'agent_ssh', version: 3, type: 'x25519' }));
    for (const bad of [{ label: 'agent_ssh' }, { label: 'agent_ssh', type: 'rsa' }, { label: 'other', type: 'ed25519' },
      { label: 'agent_ssh', type: 'ed25519', n: 32 }, { label: 'agent_ssh', type: 'ed25519', version: -1 }]) {
      assert.equal(input(bad), false, JSON.stringify(bad));
    }

    for (const [label, operation] of [['agent_ssh', 'op-key-ssh'], ['agent_wg', 'op-key-wg']]) {
      await client.callTool({ name: 'get_random_bytes', arguments: { label, n: 32, operation_id: operation } });
    }
    // The client checks structuredContent against the output schema itself;
    // the validator above checks it again, and the members left out.
    const ssh = await client.callTool({ name: 'get_public_key', arguments: { label: 'agent_ssh', type: 'ed25519' } });
    assert.ok(output(ssh.structuredContent), JSON.stringify(output.errors));
    assert.deepEqual(Object.keys(ssh.structuredContent), ['label', 'version', 'type', 'hex', 'openssh', 'base64']);
    assert.match(ssh.structuredContent.openssh, /^ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI[A-Za-z0-9+/]{43} agent_ssh#1$/);
    assert.equal(Buffer.from(ssh.structuredContent.base64, 'base64').toString('hex'), ssh.structuredContent.hex);
    const sorted = Object.fromEntries(Object.entries(ssh.structuredContent).sort(([a], [b]) => (a < b ? -1 : 1)));
    assert.equal(ssh.content[0].text, JSON.stringify(sorted));
    const wg = await client.callTool({ name: 'get_public_key', arguments: { label: 'agent_wg', version: 1, type: 'x25519' } });
    assert.ok(output(wg.structuredContent), JSON.stringify(output.errors));
    assert.deepEqual(Object.keys(wg.structuredContent), ['label', 'version', 'type', 'hex', 'wireguard', 'age']);
    assert.match(wg.structuredContent.age, /^age1[02-9ac-hj-np-z]{58}$/);

    await expectMcpError(client.callTool({ name: 'get_public_key', arguments: { label: 'agent_ssh', type: 'x25519' } }),
      -32603, 'key_type_mismatch: ');
    await expectMcpError(client.callTool({ name: 'get_public_key', arguments: { label: 'agent_ssh', type: 'rsa' } }),
      -32602, 'failed to deserialize parameters: ');
    await expectMcpError(client.callTool({ name: 'get_public_key', arguments: { label: 'other_ssh', type: 'ed25519' } }),
      -32602, 'label_prefix_mismatch: ');
  } finally {
    await client.close();
  }
});

test('without `tools`, get_public_key is not there', async () => {
  const { client } = await connect();
  try {
    await expectMcpError(client.callTool({ name: 'get_public_key', arguments: { label: 'agent_db', type: 'ed25519' } }),
      -32602, 'tool not found');
  } finally {
    await client.close();
  }
});

// The keys sorted at every depth and no spaces: the vault's canonical form
// of a recipe, which an approval is bound to.
function canonical(value) {
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    return `{${Object.keys(value).sort().map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value);
}

test('list_recipes and use_secret: schemas valid, answers conform, a recipe runs once per operation_id', async () => {
  const recipeVault = makeVault({ prefix: 'agent_', tools: ['list_recipes', 'use_secret'] });
  try {
    const recipe = (id, program) => ({
      id, description: `Runs ${program}`, program, args: ['{{word}}'],
      params: { word: { regex: '^[a-z]{1,8}$', max_length: 8 } },
      secrets: { S: { label: 'agent_db', version: 'latest' } },
      stdin: '{{S:hex}}', fds: {}, env: {}, cwd: '/', timeout_s: 5,
    });
    const recipes = [recipe('yes', '/usr/bin/true'), recipe('no', '/usr/bin/false'), recipe('never', '/usr/bin/true')];
    recipes[2].args = ['never'];
    recipes[2].params = {};
    // Prints an allowed line and the secret it was given (in hex): the
    // masker withholds the second.
    const show = recipe('show', '/bin/sh');
    show.args = ['-c', 'key=$(cat); echo "ALTER ROLE"; echo "key $key"'];
    show.params = {};
    show.output = { mode: 'masked' };
    recipes.push(show);
    const recipesPath = join(recipeVault.dir, 'recipes.json');
    writeFileSync(recipesPath, JSON.stringify({ recipes }), { mode: 0o600 });
    const config = JSON.parse(readFileSync(recipeVault.config, 'utf8'));
    writeFileSync(recipeVault.config, JSON.stringify({ ...config, recipes: recipesPath }), { mode: 0o600 });
    // Approvals as `approve` writes them, for the first two recipes.
    const approvals = join(recipeVault.state, 'approvals');
    mkdirSync(approvals, { mode: 0o700 });
    const sha256 = (data) => createHash('sha256').update(data).digest('hex');
    for (const r of [...recipes.slice(0, 2), show]) {
      const text = canonical(r);
      const approval = {
        approved_at: 1, canonical: text, expires_at: null, format: 1, id: r.id, max_uses: null,
        program_path: r.program, program_sha256: sha256(readFileSync(realpathSync(r.program))),
        recipe_sha256: sha256(text), uses: 0,
      };
      writeFileSync(join(approvals, `approval-${r.id}.json`), `${JSON.stringify(approval)}\n`, { mode: 0o600 });
    }

    const { client } = await connect(recipeVault.config);
    try {
      const { tools } = await client.listTools();
      assert.deepEqual(tools.map((t) => t.name), ['get_random_bytes', 'list_recipes', 'list_secrets', 'use_secret']);
      const ajv = schemaValidator();
      for (const tool of tools) {
        for (const schema of [tool.inputSchema, tool.outputSchema]) ajv.compile(schema);
      }
      const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
      const input = ajv.compile(byName.use_secret.inputSchema);
      assert.ok(input({ recipe: 'yes', params: { word: 'hi' }, operation_id: 'op-1' }));
      assert.equal(input({ recipe: 'yes', params: { word: 1 }, operation_id: 'op-1' }), false);
      assert.equal(input({ recipe: 'yes', operation_id: 'op-1' }), false);

      await client.callTool({ name: 'get_random_bytes', arguments: { label: 'agent_db', n: 16, operation_id: 'op-db' } });
      const listed = await client.callTool({ name: 'list_recipes', arguments: {} });
      assert.ok(ajv.compile(byName.list_recipes.outputSchema)(listed.structuredContent));
      assert.deepEqual(listed.structuredContent.recipes.map((r) => [r.id, r.approval, r.labels]),
        [['yes', 'approved', ['agent_db']], ['no', 'approved', ['agent_db']], ['never', 'not_approved', ['agent_db']],
          ['show', 'approved', ['agent_db']]]);
      // The parameter schema list_recipes gives accepts what the recipe does.
      const params = ajv.compile(listed.structuredContent.recipes[0].params);
      assert.ok(params({ word: 'hi' }));
      assert.equal(params({ word: 'hi there' }), false);

      const output = ajv.compile(byName.use_secret.outputSchema);
      const yes = await client.callTool({ name: 'use_secret', arguments: { recipe: 'yes', params: { word: 'hi' }, operation_id: 'op-1' } });
      assert.ok(output(yes.structuredContent));
      assert.deepEqual({ ...yes.structuredContent, duration_s: 0 }, { status: 'succeeded', exit_code: 0, duration_s: 0 });
      const no = await client.callTool({ name: 'use_secret', arguments: { recipe: 'no', params: { word: 'hi' }, operation_id: 'op-2' } });
      assert.equal(no.structuredContent.status, 'failed');
      assert.equal(no.structuredContent.exit_code, 1);
      const again = await client.callTool({ name: 'use_secret', arguments: { recipe: 'yes', params: { word: 'hi' }, operation_id: 'op-1' } });
      assert.deepEqual(again.structuredContent, yes.structuredContent);
      assert.equal(readdirSync(join(recipeVault.state, 'runs')).filter((n) => n.startsWith('run-')).length, 2);

      // A masked recipe's passed lines reach the client, the secret's line withheld.
      const shown = await client.callTool({ name: 'use_secret', arguments: { recipe: 'show', params: {}, operation_id: 'op-7' } });
      assert.ok(output(shown.structuredContent), JSON.stringify(output.errors));
      assert.deepEqual({ ...shown.structuredContent, duration_s: 0 }, {
        status: 'succeeded', exit_code: 0, duration_s: 0, stdout: ['ALTER ROLE', '[withheld]'], stderr: [],
        dropped_lines: '0', withheld_lines: '1-9',
      });
      assert.deepEqual(JSON.parse(shown.content[0].text), shown.structuredContent);
      assert.doesNotMatch(shown.content[0].text, /[0-9a-f]{10}/);

      await expectMcpError(client.callTool({ name: 'use_secret', arguments: { recipe: 'yes', params: { word: 'a b' }, operation_id: 'op-3' } }),
        -32602, 'params.word ');
      await expectMcpError(client.callTool({ name: 'use_secret', arguments: { recipe: 'never', params: {}, operation_id: 'op-4' } }),
        -32603, 'recipe_not_approved: ');
      await expectMcpError(client.callTool({ name: 'use_secret', arguments: { recipe: 'gone', params: {}, operation_id: 'op-5' } }),
        -32603, 'recipe_not_found: ');
      await expectMcpError(client.callTool({ name: 'use_secret', arguments: { recipe: 'yes', operation_id: 'op-6' } }),
        -32602, 'failed to deserialize parameters: missing field `params`');
    } finally {
      await client.close();
    }
  } finally {
    recipeVault.cleanup();
  }
});
