// Independent Web Push peers for the tests.
//   node webpush.mjs keys
//     VAPID keys and a browser subscription's keys, made by web-push, as one JSON object:
//     {"vapid":{"publicKey","privateKey"},"subscription":{"publicKey","privateKey","auth"}}
//   node webpush.mjs verify <keys.json> <request.json>
//     Decrypts a captured request body with http_ece (aes128gcm) using the subscription's private
//     key and auth secret, and verifies its VAPID token with jose (ES256) against the VAPID public
//     key; prints {"payload", "claims", "header", "k"} or exits 1 with the reason.
import crypto from 'node:crypto';
import fs from 'node:fs';
import ece from 'http_ece';
import * as jose from 'jose';
import * as webpush from 'web-push';

const b64u = (buf) => Buffer.from(buf).toString('base64url');

async function main() {
  const [command, keysFile, requestFile] = process.argv.slice(2);
  if (command === 'keys') {
    const vapid = webpush.generateVAPIDKeys();
    const subscription = webpush.generateVAPIDKeys();
    console.log(JSON.stringify({ vapid, subscription: { ...subscription, auth: b64u(crypto.randomBytes(16)) } }));
    return;
  }
  if (command !== 'verify') throw new Error('unknown command');
  const keys = JSON.parse(fs.readFileSync(keysFile, 'utf8'));
  const request = JSON.parse(fs.readFileSync(requestFile, 'utf8'));
  const header = (name) => (request.headers.find(([k]) => k.toLowerCase() === name) || [])[1];

  const receiver = crypto.createECDH('prime256v1');
  receiver.setPrivateKey(Buffer.from(keys.subscription.privateKey, 'base64url'));
  const payload = ece.decrypt(Buffer.from(request.body, 'base64'), {
    version: 'aes128gcm', privateKey: receiver, authSecret: keys.subscription.auth }).toString('utf8');

  const m = /^vapid t=([^,]+), k=(.+)$/.exec(header('authorization') || '');
  if (!m) throw new Error('no vapid authorization');
  const point = Buffer.from(keys.vapid.publicKey, 'base64url');
  const key = await jose.importJWK({ kty: 'EC', crv: 'P-256', x: b64u(point.subarray(1, 33)),
                                     y: b64u(point.subarray(33, 65)) }, 'ES256');
  const verified = await jose.jwtVerify(m[1], key, { algorithms: ['ES256'] });
  console.log(JSON.stringify({ payload, claims: verified.payload, header: verified.protectedHeader, k: m[2] }));
}

main().catch((e) => { console.error(String(e && e.stack || e)); process.exit(1); });
