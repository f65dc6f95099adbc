// interim_server.js PORT: Node's standard HTTP server on 127.0.0.1:PORT that sends interim
// replies before its final one, as deployments of it do (the peer of
// integration_khttpc_interim_test).
//   /early     103 Early Hints, then 200 "early hints passed"
//   /continue  an unsolicited 100 Continue, then 200 "continue passed"
//   /both      103, 100 and 103 again, then 200 "all passed"
'use strict';
const http = require('http');

const port = Number(process.argv[2]);
const hints = { link: '</style.css>; rel=preload; as=style' };

function finish(res, text) {
  res.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

const server = http.createServer((req, res) => {
  switch (req.url) {
    case '/early':
      res.writeEarlyHints(hints);
      finish(res, 'early hints passed');
      break;
    case '/continue':
      res.writeContinue();
      finish(res, 'continue passed');
      break;
    case '/both':
      res.writeEarlyHints(hints);
      res.writeContinue();
      // The next interim reply comes after a pause, in a read of its own.
      setTimeout(() => {
        res.writeEarlyHints(hints);
        finish(res, 'all passed');
      }, 100);
      break;
    default:
      res.writeHead(404, { 'Content-Length': 0 });
      res.end();
  }
});
server.listen(port, '127.0.0.1');
