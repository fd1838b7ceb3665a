// A small HTTP CONNECT proxy on loopback for tests of the HTTPS client behind
// a proxy.
//
//   node connect-proxy.mjs
//
// Listens on 127.0.0.1 on a free port and prints one JSON line on stdout:
// {"ready":true,"port":N}. It exits when its standard input ends.
//
// Control: one JSON command per line on stdin, one JSON answer line on stdout.
//   {"cmd":"refuse","status":N}  answer every later CONNECT with status N
//   {"cmd":"accept"}             open tunnels again (the default)
//   {"cmd":"log"}                what it has seen: {"ok":true,"connects":[
//                                {"head": <request line and headers, text>,
//                                 "tunnelled": <base64url of every byte the
//                                 client sent through the tunnel>}]}
//   {"cmd":"reset"}              forget the log
// Anything but CONNECT is answered 405.
import net from "node:net";
import readline from "node:readline";

let refuse = 0;
let connects = [];

const server = net.createServer((client) => {
  let head = Buffer.alloc(0);
  const onHead = (chunk) => {
    head = Buffer.concat([head, chunk]);
    const end = head.indexOf("\r\n\r\n");
    if (end < 0) {
      if (head.length > 65536) client.destroy();
      return;
    }
    client.off("data", onHead);
    const text = head.subarray(0, end).toString("latin1");
    const early = head.subarray(end + 4);
    const entry = { head: text, chunks: [] };
    connects.push(entry);
    const [method, target] = text.split("\r\n")[0].split(" ");
    if (method !== "CONNECT") {
      client.end("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (refuse) {
      client.end(`HTTP/1.1 ${refuse} Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
      return;
    }
    const colon = target.lastIndexOf(":");
    const upstream = net.connect(Number(target.slice(colon + 1)), target.slice(0, colon), () => {
      client.write("HTTP/1.1 200 Connection established\r\n\r\n");
      if (early.length) {
        entry.chunks.push(early);
        upstream.write(early);
      }
      client.on("data", (c) => {
        entry.chunks.push(c);
        upstream.write(c);
      });
      upstream.pipe(client);
    });
    upstream.on("error", () => client.destroy());
    client.on("error", () => upstream.destroy());
    client.on("close", () => upstream.destroy());
    upstream.on("close", () => client.destroy());
  };
  client.on("data", onHead);
  client.on("error", () => {});
});

function control(cmd) {
  switch (cmd.cmd) {
    case "refuse":
      refuse = cmd.status;
      return { ok: true };
    case "accept":
      refuse = 0;
      return { ok: true };
    case "reset":
      connects = [];
      return { ok: true };
    case "log":
      return {
        ok: true,
        connects: connects.map((e) => ({ head: e.head, tunnelled: Buffer.concat(e.chunks).toString("base64url") })),
      };
    default:
      return { ok: false };
  }
}

server.listen(0, "127.0.0.1", () => {
  process.stdout.write(JSON.stringify({ ready: true, port: server.address().port }) + "\n");
  const lines = readline.createInterface({ input: process.stdin });
  lines.on("line", (line) => {
    let answer;
    try {
      answer = control(JSON.parse(line));
    } catch {
      answer = { ok: false };
    }
    process.stdout.write(JSON.stringify(answer) + "\n");
  });
  lines.on("close", () => process.exit(0));
});
