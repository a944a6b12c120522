// A Web Push service for the tests: HTTPS on 127.0.0.1 (port chosen by the system, written to
// --ready). Every request is appended to --out as one JSON line (method, path, headers in order,
// body in base64). Routes come from the JSON file --routes, keyed by path:
//   {"status": 410, "delay_ms": 500 (wait before answering), "raw": "text" (sent instead of a reply),
//    "hold": true (after "raw" the connection stays open and nothing more is read from it, so a
//    close notification is never answered), "destroy": true (the connection is cut as soon as the
//    request's head has come, while its body may still be arriving; nothing is recorded)}
// Other paths answer 201 Created.
import fs from 'node:fs';
import https from 'node:https';
import { parseArgs } from 'node:util';

const { values: args } = parseArgs({
  options: { cert: { type: 'string' }, key: { type: 'string' }, out: { type: 'string' },
             ready: { type: 'string' }, routes: { type: 'string' } } });
const routes = args.routes ? JSON.parse(fs.readFileSync(args.routes, 'utf8')) : {};

const server = https.createServer({ cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) },
  (req, res) => {
    if ((routes[req.url] || {}).destroy) {
      req.socket.destroy();
      return;
    }
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const headers = [];
      for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
      fs.appendFileSync(args.out, JSON.stringify({ method: req.method, path: req.url, headers,
        body: Buffer.concat(chunks).toString('base64') }) + '\n');
      const route = routes[req.url] || {};
      setTimeout(() => {
        if (route.raw !== undefined && route.hold) {
          req.socket.write(route.raw);
          req.socket.pause();
          return;
        }
        if (route.raw !== undefined) {
          req.socket.end(route.raw);
          return;
        }
        res.writeHead(route.status || 201, { 'Connection': 'close' });
        res.end();
      }, route.delay_ms || 0);
    });
  });
server.listen(0, '127.0.0.1', () => {
  fs.writeFileSync(args.ready + '.tmp', String(server.address().port));
  fs.renameSync(args.ready + '.tmp', args.ready);
});
