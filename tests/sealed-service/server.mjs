// Loopback sealed-randomness service for tests.
//
//   node server.mjs --pki <dir> [--port 18443] [--control-port <port>] [--config <file>]
//
// Serves POST /v1/sealed-random over HTTPS on 127.0.0.1 with <dir>/server.pem
// (made by scripts/test-pki.sh). Once listening it prints one JSON line on
// stdout: {"ready":true,"port",...,"device_pk","device_pk_id","fw_digest"}.
// It exits when its standard input ends, so it never outlives its test.
//
// The config file (optional) is {"device_seed": <text form>, "fw_digest":
// <text form>, "api_key": <string>}; with api_key set, any other bearer key is
// answered 401. Without a file a fixed test device is used.
//
// Control: one JSON command per line on stdin (one JSON answer line on
// stdout), or the same JSON POSTed to http://127.0.0.1:<control-port>/control.
//   {"cmd":"script","answers":[answer...]}  how to answer the next requests,
//                                           in order; afterwards genuine 200s
//   {"cmd":"requests"}                      the requests received so far
//   {"cmd":"reset"}                         forget script and requests
//   {"cmd":"tls","cert":"rogue"|"server"}   certificate for new connections
//   {"cmd":"close"} / {"cmd":"listen"}      stop / resume listening
// An answer is an object with any of:
//   status (default 200), delay_ms, silent (never answer), content_type
//   (string, or null for none), body (literal body instead of the envelope),
//   size (pad the body with spaces to this many bytes), chunked (no declared
//   length), declared_length (Content-Length to declare; the rest is never
//   sent), tamper (see seal.mjs).
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import path from "node:path";
import readline from "node:readline";
import { envelope, isTamper, makeDevice, parseRequest, text, untext } from "./seal.mjs";

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
if (!args.pki) {
  process.stderr.write("usage: server.mjs --pki <dir> [--port N] [--control-port N] [--config file]\n");
  process.exit(2);
}
const port = Number(args.port ?? 18443);
const config = args.config ? JSON.parse(fs.readFileSync(args.config, "utf8")) : {};
const seed = config.device_seed ? untext(config.device_seed) : Buffer.alloc(32, 7);
const fw = config.fw_digest ? untext(config.fw_digest) : Buffer.alloc(32, 0x5a);
if (!seed || !fw) throw new Error("device_seed and fw_digest must be text forms of 32 bytes");
const device = await makeDevice(seed, fw);

const pki = (name) => fs.readFileSync(path.join(args.pki, name));

let script = [];
let received = [];
const open = new Set(); // responses held open (silent or stalled)

const server = https.createServer({ cert: pki("server.pem"), key: pki("server.key") }, (req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    const body = Buffer.concat(chunks).toString("utf8");
    const headers = [];
    for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
    received.push({ method: req.method, path: req.url, http: req.httpVersion, headers, body,
                    remote_port: req.socket.remotePort });
    answer(req, res, body, script.shift() ?? {}).catch((e) => {
      process.stderr.write(`sealed-service: ${e.stack}\n`);
      res.destroy();
    });
  });
});

async function answer(req, res, body, plan) {
  const hold = () => {
    open.add(res);
    res.on("close", () => open.delete(res));
  };
  if (plan.silent) return hold();
  if (plan.delay_ms) await new Promise((r) => setTimeout(r, plan.delay_ms));
  if (res.destroyed) return;

  let status = plan.status ?? 200;
  let out = plan.body;
  if (out === undefined) {
    const request = req.method === "POST" && req.url === "/v1/sealed-random" ? parseRequest(body) : null;
    const auth = req.headers.authorization;
    if (!request) {
      out = "bad request";
      if (plan.status === undefined) status = 400;
    } else if (config.api_key && auth !== `Bearer ${config.api_key}`) {
      out = "unauthorized";
      if (plan.status === undefined) status = 401;
    } else {
      if (plan.tamper !== undefined && !isTamper(plan.tamper)) throw new Error(`unknown tamper ${plan.tamper}`);
      out = await envelope(request, device, plan.tamper);
    }
  }
  let bytes = Buffer.from(out, "utf8");
  if (plan.size !== undefined) {
    if (plan.size < bytes.length) throw new Error(`body is already ${bytes.length} bytes`);
    bytes = Buffer.concat([bytes, Buffer.alloc(plan.size - bytes.length, 0x20)]);
  }

  const headers = {};
  const type = plan.content_type === undefined ? "application/json" : plan.content_type;
  if (type !== null) headers["Content-Type"] = type;
  if (plan.declared_length !== undefined) headers["Content-Length"] = String(plan.declared_length);
  else if (!plan.chunked) headers["Content-Length"] = String(bytes.length);
  res.writeHead(status, headers);
  if (plan.chunked) {
    // Several chunks, so the client sees the body arrive in pieces.
    for (let i = 0; i < bytes.length; i += 1000) res.write(bytes.subarray(i, i + 1000));
    res.end();
  } else if (plan.declared_length !== undefined && plan.declared_length > bytes.length) {
    res.write(bytes);
    hold();
  } else {
    res.end(bytes);
  }
}

function dropConnections() {
  for (const res of open) res.destroy();
  open.clear();
  server.closeAllConnections();
}

function listen() {
  return new Promise((resolve, reject) => {
    let tries = 0;
    const onError = (e) => {
      // Another test's service may still be shutting down.
      if (e.code === "EADDRINUSE" && ++tries < 200) setTimeout(() => server.listen(port, "127.0.0.1"), 50);
      else reject(e);
    };
    server.on("error", onError);
    server.once("listening", () => {
      server.off("error", onError);
      resolve();
    });
    server.listen(port, "127.0.0.1");
  });
}

async function control(cmd) {
  switch (cmd.cmd) {
    case "script":
      script.push(...(cmd.answers ?? []));
      return { ok: true };
    case "requests":
      return { ok: true, requests: received };
    case "reset":
      script = [];
      received = [];
      return { ok: true };
    case "tls":
      if (cmd.cert !== "server" && cmd.cert !== "rogue") return { ok: false, error: "unknown cert" };
      const prefix = cmd.cert === "rogue" ? "rogue-" : "";
      server.setSecureContext({ cert: pki(`${prefix}server.pem`), key: pki(`${prefix}server.key`) });
      dropConnections(); // idle kept-alive connections would bypass the new certificate
      return { ok: true };
    case "close":
      dropConnections();
      await new Promise((r) => server.close(r));
      return { ok: true };
    case "listen":
      if (!server.listening) await listen();
      return { ok: true };
    default:
      return { ok: false, error: "unknown command" };
  }
}

async function controlText(line) {
  try {
    return JSON.stringify(await control(JSON.parse(line)));
  } catch (e) {
    return JSON.stringify({ ok: false, error: String(e.message) });
  }
}

await listen();
let controlPort = null;
if (args["control-port"] !== undefined) {
  const ctl = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", async () => {
      const reply = await controlText(Buffer.concat(chunks).toString("utf8"));
      res.writeHead(200, { "Content-Type": "application/json" }).end(reply + "\n");
    });
  });
  await new Promise((r) => ctl.listen(Number(args["control-port"]), "127.0.0.1", r));
  controlPort = ctl.address().port;
}

process.stdout.write(JSON.stringify({
  ready: true, port, control_port: controlPort,
  device_pk: text(device.pk), device_pk_id: text(device.pkId), fw_digest: text(device.fwDigest),
}) + "\n");

// Commands are handled one at a time, in order.
let queue = Promise.resolve();
const input = readline.createInterface({ input: process.stdin });
input.on("line", (line) => {
  if (!line.trim()) return;
  queue = queue.then(async () => process.stdout.write((await controlText(line)) + "\n"));
});
input.on("close", () => process.exit(0));
