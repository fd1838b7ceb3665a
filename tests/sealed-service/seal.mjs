// Sealing side of the test service: reads a posted request, answers it with an
// HPKE envelope the way a device would, and can break the envelope in one
// chosen way so that the vault's checks can be seen to fire. The HPKE code is
// the independent @hpke implementation, not the vault's own.
import crypto from "node:crypto";
import { CipherSuite, HkdfSha256 } from "@hpke/core";
import { DhkemX25519HkdfSha256 } from "@hpke/dhkem-x25519";
import { Chacha20Poly1305 } from "@hpke/chacha20poly1305";

export const INFO = "velmorin-sealed-v1";
const REQUEST_LABEL = "velmorin-sealed-request-v1";

const suite = new CipherSuite({
  kem: new DhkemX25519HkdfSha256(),
  kdf: new HkdfSha256(),
  aead: new Chacha20Poly1305(),
});

const sha256 = (...parts) => {
  const h = crypto.createHash("sha256");
  for (const p of parts) h.update(p);
  return h.digest();
};

// Text form of a 32-byte value: 43 characters of unpadded URL-safe base64.
export const text = (bytes) => Buffer.from(bytes).toString("base64url");

export function untext(value) {
  if (typeof value !== "string" || !/^[A-Za-z0-9_-]{43}$/.test(value)) return null;
  const bytes = Buffer.from(value, "base64url");
  return bytes.length === 32 && text(bytes) === value ? bytes : null;
}

export const requestId = (n, pkC) => sha256(Buffer.from(REQUEST_LABEL), Buffer.from([0, n]), pkC);
export const keyId = (publicKey) => sha256(publicKey);

// A device: its HPKE sender key pair (derived from a 32-byte seed), key id
// and reported firmware digest.
export async function makeDevice(seed, fwDigest) {
  const pair = await suite.kem.deriveKeyPair(seed);
  const pk = Buffer.from(await suite.kem.serializePublicKey(pair.publicKey));
  return { pair, pk, pkId: keyId(pk), fwDigest: Buffer.from(fwDigest) };
}

const OTHER_DEVICE_SEED = sha256(Buffer.from("velmorin test: another device"));
const OTHER_FIRMWARE = sha256(Buffer.from("velmorin test: another firmware"));
let otherDevice = null;

// Parses a posted request body; null unless it is exactly the wire request
// with a self-consistent request id.
export function parseRequest(body) {
  let value;
  try {
    value = JSON.parse(body);
  } catch {
    return null;
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) return null;
  const names = Object.keys(value);
  if (names.join(",") !== "version,n,pk_c,request_id") return null;
  const { version, n } = value;
  if (version !== 1 || !Number.isInteger(n) || n < 1 || n > 64) return null;
  const pkC = untext(value.pk_c);
  const rid = untext(value.request_id);
  if (!pkC || !rid || !rid.equals(requestId(n, pkC))) return null;
  return { n, pkC, rid };
}

const TAMPERS = new Set([
  "request_id", "n", "pk_c", "version", "device_key", "device_id", "firmware", "base_mode",
  "info", "ct_bit", "extra_member", "extra_request_member", "second_object",
]);
export const isTamper = (name) => TAMPERS.has(name);

// The envelope body answering `request` from `device`, broken as `tamper`
// says (undefined: a genuine envelope).
export async function envelope(request, device, tamper) {
  let { n, pkC, rid } = request;
  let version = 1;
  let recipient = await suite.kem.deserializePublicKey(pkC);
  let sender = device;
  let namedId = device.pkId;
  let fw = device.fwDigest;
  let info = INFO;
  let auth = true;

  switch (tamper) {
    case "request_id": // not the digest of the echoed n and pk_c
      rid = Buffer.from(rid);
      rid[0] ^= 1;
      break;
    case "n": // a self-consistent request for another n
      n = n < 64 ? n + 1 : n - 1;
      rid = requestId(n, pkC);
      break;
    case "pk_c": { // a self-consistent request for another client key
      const other = await suite.kem.generateKeyPair();
      pkC = Buffer.from(await suite.kem.serializePublicKey(other.publicKey));
      recipient = other.publicKey;
      rid = requestId(n, pkC);
      break;
    }
    case "version":
      version = 2;
      break;
    case "device_key": // sealed by, and naming, another device
      otherDevice ??= await makeDevice(OTHER_DEVICE_SEED, device.fwDigest);
      sender = otherDevice;
      namedId = otherDevice.pkId;
      break;
    case "device_id": // names the pinned device, sealed by another one
      otherDevice ??= await makeDevice(OTHER_DEVICE_SEED, device.fwDigest);
      sender = otherDevice;
      break;
    case "firmware":
      fw = OTHER_FIRMWARE;
      break;
    case "base_mode":
      auth = false;
      break;
    case "info":
      info = "velmorin-sealed-v2";
      break;
    default:
      break;
  }

  const aad = Buffer.concat([Buffer.from([1, n]), pkC, rid, namedId, fw]);
  const params = { recipientPublicKey: recipient, info: new TextEncoder().encode(info) };
  if (auth) params.senderKey = sender.pair;
  const sealed = await suite.seal(params, crypto.randomBytes(n), aad);
  const ct = Buffer.from(sealed.ct);
  if (tamper === "ct_bit") ct[ct.length - 1] ^= 0x80;

  const echoed = { version, n, pk_c: text(pkC), request_id: text(rid) };
  if (tamper === "extra_request_member") echoed.extra = 1;
  const out = {
    request: echoed,
    device_pk_id: text(namedId),
    fw_digest: text(fw),
    enc: text(Buffer.from(sealed.enc)),
    ct: ct.toString("base64url"),
  };
  if (tamper === "extra_member") out.extra = 1;
  const json = JSON.stringify(out);
  return tamper === "second_object" ? json + json : json;
}
