// Runs the client entry that the installer printed, unchanged, through the
// official MCP TypeScript SDK client: the SDK's default (stripped)
// environment plus the entry's own env, exactly what an MCP client gives the
// server. Makes one secret and lists it.
//
//   node setup-entry.mjs <installer-output-file> <label>
import { readFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [outputFile, label] = process.argv.slice(2);
const output = readFileSync(outputFile, 'utf8');
const start = output.indexOf('{\n  "mcpServers"');
const end = output.indexOf('\n}\n', start);
if (start < 0 || end < 0) throw new Error('no mcpServers entry in the installer output');
const entry = JSON.parse(output.slice(start, end + 2)).mcpServers['velmorin-vault'];

const transport = new StdioClientTransport({
  command: entry.command,
  args: entry.args,
  env: entry.env,
  stderr: 'pipe',
});
let stderr = '';
transport.stderr?.on('data', (chunk) => { stderr += chunk; });
const client = new Client({ name: 'setup-entry-test', version: '1.0.0' });
try {
  await client.connect(transport);
  const made = await client.callTool({
    name: 'get_random_bytes',
    arguments: { label, n: 16, operation_id: `setup-${label}` },
  });
  if (made.isError) throw new Error(`get_random_bytes failed: ${JSON.stringify(made.content)}`);
  const listed = await client.callTool({ name: 'list_secrets', arguments: {} });
  if (listed.isError) throw new Error(`list_secrets failed: ${JSON.stringify(listed.content)}`);
  const secrets = listed.structuredContent.secrets;
  if (!secrets.some((s) => s.label === label)) throw new Error(`${label} is not listed`);
  console.log(`ok: ${entry.env ? 'with' : 'without'} env, backend ${made.structuredContent.backend}`);
} catch (error) {
  console.error(`${error.message}\nserver stderr: ${stderr}`);
  process.exitCode = 1;
} finally {
  await client.close();
}
