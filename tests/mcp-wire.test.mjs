// The server's wire behaviour, driven line by line: input limit, framing,
// handshake, revisions, method table and undecodable lines.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { RawSession, VERSION, makeVault } from './mcp-helpers.mjs';

const vault = makeVault({ prefix: 'agent_' });
after(() => vault.cleanup());

// The answer to `server/discover` in the layout of the 2026-07-28 revision
// (identity under `_meta`), offering only the revisions `initialize` agrees on.
const discoverResult = {
  _meta: { 'io.modelcontextprotocol/serverInfo': { name: 'velmorin-vault', title: 'Velmorin Vault', version: VERSION } },
  supportedVersions: ['2024-11-05', '2025-03-26', '2025-06-18', '2025-11-25'],
  capabilities: { tools: {} },
  instructions: 'Local vault: tools return references and metadata only. Never read, print or export a stored '
    + 'secret into the conversation; the owner reveals secrets with `velmorin-vault reveal` in their own '
    + 'terminal. Labels must start with "agent_". Reuse operation_id after an uncertain reply. If '
    + 'entropy_mode is local_only, the secret has no remote contribution.',
};

async function session() {
  const s = new RawSession(vault.config);
  const init = await s.handshake();
  assert.equal(init.result.protocolVersion, '2025-11-25');
  return s;
}

// A ping request padded with spaces inside the object to `size` bytes.
function paddedPing(id, size) {
  const head = `{"jsonrpc":"2.0","id":${id},"method":"ping"`;
  return head + ' '.repeat(size - head.length - 1) + '}';
}

async function endsQuietly(s) {
  const end = await s.exited;
  assert.equal(end.code, 0);
  assert.equal(end.stderr, '');
  return end;
}

test('a line of 16383 bytes plus line feed is served; 16384 plus line feed ends the connection', async () => {
  const s = await session();
  s.write(paddedPing(1, 16383) + '\n');
  assert.deepEqual(await s.reply(1), { jsonrpc: '2.0', id: 1, result: {} });
  s.write(paddedPing(2, 16384) + '\n');
  // The input stays open: the server ends on its own, without a reply.
  await endsQuietly(s);
  assert.equal(s.lines.length, 0);
});

test('the carriage return counts toward the limit', async () => {
  const s = await session();
  s.write(paddedPing(1, 16383) + '\r\n');
  await endsQuietly(s);
  assert.equal(s.lines.length, 0);
});

test('20000 bytes without a line feed end the connection without waiting', async () => {
  const s = await session();
  s.write('x'.repeat(20000));
  await endsQuietly(s);
});

test('an unterminated last line at the limit is still decoded at the end of input', async () => {
  const s = await session();
  const head = '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_random_bytes","arguments":{"label":"agent_tail","n":3,"operation_id":"op-tail"}}';
  s.write(head + ' '.repeat(16384 - head.length - 1) + '}');
  s.closeInput();
  // The reply is dropped (the input has ended), but the call runs to its end
  // before the process exits: the journal shows the secret.
  await endsQuietly(s);
  const check = await session();
  check.request(2, 'tools/call', { name: 'list_secrets' });
  const listing = (await check.reply(2)).result.structuredContent;
  assert.ok(listing.secrets.some((e) => e.label === 'agent_tail' && e.status === 'saved'));
  check.closeInput();
  await endsQuietly(check);
});

test('framing: CR LF endings, blank lines and a leading byte-order mark', async () => {
  const s = new RawSession(vault.config);
  s.write('\uFEFF{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"x","version":"1"}}}\r\n');
  assert.equal((await s.reply(1)).result.protocolVersion, '2025-03-26');
  s.write('\r\n\n{"jsonrpc":"2.0","method":"notifications/initialized"}\r\n\n');
  s.write('{"jsonrpc":"2.0","id":2,"method":"ping"}\r\n');
  assert.deepEqual(await s.reply(2), { jsonrpc: '2.0', id: 2, result: {} });
  s.closeInput();
  await endsQuietly(s);
});

test('every reply is one compact line', async () => {
  const s = await session();
  for (let i = 0; i < 20; i++) s.request(i, i % 2 ? 'tools/list' : 'ping');
  for (let i = 0; i < 20; i++) assert.ok(await s.reply(i));
  s.closeInput();
  const end = await endsQuietly(s);
  for (const line of end.stdout.split('\n').filter(Boolean)) {
    assert.equal(line, JSON.stringify(JSON.parse(line)));
  }
});

test('start-up failures: early end of input, wrong first message', async () => {
  const cases = [
    { name: 'input closed at once', lines: [], reply: null },
    { name: 'input ends after ping', lines: ['{"jsonrpc":"2.0","id":1,"method":"ping"}'], reply: { jsonrpc: '2.0', id: 1, result: {} } },
    { name: 'input ends after server/discover', lines: ['{"jsonrpc":"2.0","id":2,"method":"server/discover"}'], reply: { jsonrpc: '2.0', id: 2, result: discoverResult } },
    { name: 'request before initialize', lines: ['{"jsonrpc":"2.0","id":5,"method":"tools/list"}'], errorId: 5 },
    { name: 'notification before initialize', lines: ['{"jsonrpc":"2.0","method":"notifications/initialized"}'], reply: null },
    { name: 'initialize without a revision', lines: ['{"jsonrpc":"2.0","id":6,"method":"initialize","params":{}}'], errorId: 6 },
    {
      name: 'input ends before initialized',
      lines: ['{"jsonrpc":"2.0","id":7,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"x","version":"1"}}}'],
      resultId: 7,
    },
  ];
  for (const c of cases) {
    const s = new RawSession(vault.config);
    for (const line of c.lines) s.write(line + '\n');
    if (c.resultId !== undefined) assert.ok((await s.reply(c.resultId)).result, c.name);
    if (c.reply) assert.deepEqual(await s.reply(c.reply.id), c.reply, c.name);
    s.closeInput();
    const end = await s.exited;
    assert.equal(end.code, 1, c.name);
    assert.equal(end.stderr, 'velmorin-vault: startup failed\n', c.name);
    if (c.errorId !== undefined) {
      const error = s.lines.find((m) => m.id === c.errorId);
      assert.ok(error && error.error && typeof error.error.code === 'number', c.name);
      assert.equal(error.error.data, undefined, c.name);
    }
  }
});

test('server/discover before initialize: answered, then the handshake goes on on the same connection', async () => {
  const s = new RawSession(vault.config);
  // The probe as negotiating clients send it: the per-request envelope
  // naming the revision they hope for.
  s.request('probe', 'server/discover', { _meta: {
    'io.modelcontextprotocol/protocolVersion': '2026-07-28',
    'io.modelcontextprotocol/clientInfo': { name: 'raw', version: '1' },
    'io.modelcontextprotocol/clientCapabilities': {},
  } });
  assert.deepEqual(await s.reply('probe'), { jsonrpc: '2.0', id: 'probe', result: discoverResult });
  s.request('again', 'server/discover');
  assert.deepEqual(await s.reply('again'), { jsonrpc: '2.0', id: 'again', result: discoverResult });
  assert.equal((await s.handshake('2025-11-25')).result.protocolVersion, '2025-11-25');
  s.request(1, 'tools/list', {});
  assert.deepEqual((await s.reply(1)).result.tools.map((t) => t.name), ['get_random_bytes', 'list_secrets']);
  s.closeInput();
  await endsQuietly(s);
});

test('revision negotiation', async () => {
  const cases = [
    ['2024-11-05', '2024-11-05'], ['2025-03-26', '2025-03-26'], ['2025-06-18', '2025-06-18'],
    ['2025-11-25', '2025-11-25'], ['2026-07-28', '2025-11-25'], ['2030-01-01', '2025-11-25'],
    ['2024-10-07', '2025-11-25'],
  ];
  for (const [requested, agreed] of cases) {
    const s = new RawSession(vault.config);
    const init = await s.handshake(requested);
    assert.equal(init.result.protocolVersion, agreed, requested);
    assert.deepEqual(init.result.capabilities, { tools: {} });
    assert.deepEqual(init.result.serverInfo, { name: 'velmorin-vault', title: 'Velmorin Vault', version: VERSION });
    s.closeInput();
    await endsQuietly(s);
  }
});

test('method table', async () => {
  const s = await session();
  const results = {
    ping: {},
    'prompts/list': { prompts: [] },
    'resources/list': { resources: [] },
    'resources/templates/list': { resourceTemplates: [] },
    'completion/complete': { completion: { values: [] } },
  };
  const missing = ['prompts/get', 'resources/read', 'resources/subscribe', 'resources/unsubscribe',
    'logging/setLevel', 'tasks/get', 'tasks/cancel', 'tasks/update', 'foo/bar'];
  let id = 0;
  for (const [method, result] of Object.entries(results)) {
    s.request(++id, method, {});
    assert.deepEqual(await s.reply(id), { jsonrpc: '2.0', id, result }, method);
  }
  for (const method of missing) {
    s.request(++id, method, {});
    assert.deepEqual(await s.reply(id), { jsonrpc: '2.0', id, error: { code: -32601, message: method } }, method);
  }
  s.request(++id, 'server/discover');
  assert.deepEqual((await s.reply(id)).result, discoverResult);
  // Notifications get no reply: the next line answers the ping after them.
  s.send({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 1 } });
  s.send({ jsonrpc: '2.0', method: 'notifications/progress', params: { progressToken: 1, progress: 1 } });
  s.request('after', 'ping');
  assert.deepEqual(await s.next(), { jsonrpc: '2.0', id: 'after', result: {} });
  s.closeInput();
  await endsQuietly(s);
});

test('undecodable lines: dropped or answered -32600, the connection stays open', async () => {
  const s = await session();
  const invalid = (id) => ({ jsonrpc: '2.0', id, error: { code: -32600, message: 'Invalid request' } });
  const cases = [
    ['not json at all', null],
    ['{"jsonrpc":"2.0","id":1,"method":"ping"', null],
    ['{"jsonrpc":"2.0","result":{}}', null],
    ['{"foo":"bar"}', invalid(null)],
    ['[]', invalid(null)],
    ['{"jsonrpc":"2.0","id":71}', invalid(71)],
    ['{"jsonrpc":"1.0","id":"v","method":"ping"}', invalid('v')],
    ['{"jsonrpc":"2.0","id":72,"method":"ping","params":[1]}', invalid(72)],
    ['{"jsonrpc":"2.0","id":null,"method":"ping"}', invalid(null)],
  ];
  for (const [line, expected] of cases) {
    s.write(line + '\n');
    s.request('probe', 'ping');
    if (expected) assert.deepEqual(await s.next(), expected, line);
    assert.deepEqual(await s.next(), { jsonrpc: '2.0', id: 'probe', result: {} }, line);
  }
  s.closeInput();
  await endsQuietly(s);
});

test('tool calls on the wire: duplicate argument names and error objects without data', async () => {
  const s = await session();
  s.write('{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_random_bytes","arguments":{"label":"agent_d","n":4,"label":"agent_e","operation_id":"op-dup"}}}\n');
  assert.deepEqual(await s.reply(1), {
    jsonrpc: '2.0', id: 1,
    error: { code: -32602, message: 'failed to deserialize parameters: duplicate field `label`' },
  });
  s.request(2, 'tools/call', { name: 'get_random_bytes', arguments: { label: 'agent_w', n: 5, operation_id: 'op-wire' } });
  const ok = await s.reply(2);
  assert.deepEqual(Object.keys(ok.result), ['content', 'structuredContent', 'isError']);
  assert.deepEqual(Object.keys(ok.result.structuredContent), ['reference', 'label', 'version', 'bytes', 'backend', 'entropy_mode', 'format']);
  s.closeInput();
  await endsQuietly(s);
});
