// A stand-in for the model hub, reached the way the program reaches the real one: through an
// HTTPS proxy named in the environment (an ephemeral loopback port), which opens every CONNECT
// tunnel itself and answers with a certificate of a test authority that the program's TLS layer
// is told to trust (CURL_CA_BUNDLE).
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');
const tls = require('tls');
const { execFileSync } = require('child_process');

const openssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });

// A certificate authority made for this run, and certificates it signs for any host name.
function testAuthority(dir) {
  const ca = { key: path.join(dir, 'ca.key'), cert: path.join(dir, 'ca.pem') };
  openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', ca.key, '-out', ca.cert, '-days', '1',
    '-subj', '/CN=Voxtrell Test CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  const made = new Map();
  ca.contextFor = (host) => {
    if (!made.has(host)) {
      const base = path.join(dir, host.replace(/[^a-z0-9.-]/gi, '_'));
      openssl('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', `${base}.key`, '-out', `${base}.csr`, '-subj', `/CN=${host}`);
      fs.writeFileSync(`${base}.ext`, `subjectAltName=DNS:${host}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n`);
      openssl('x509', '-req', '-in', `${base}.csr`, '-CA', ca.cert, '-CAkey', ca.key, '-CAcreateserial',
        '-out', `${base}.pem`, '-days', '1', '-extfile', `${base}.ext`);
      made.set(host, tls.createSecureContext({ key: fs.readFileSync(`${base}.key`), cert: fs.readFileSync(`${base}.pem`) }));
    }
    return made.get(host);
  };
  return ca;
}

// The proxy and the hub behind it; `answer(req, res)` is the hub's handler. `seen` keeps the
// tunnels asked for and the hub's requests.
function hubProxy(authority, answer) {
  const seen = { connects: [], requests: [] };
  const hub = http.createServer((req, res) => {
    seen.requests.push(`${req.method} ${req.headers.host}${req.url}`);
    answer(req, res);
  });
  const proxy = http.createServer((req, res) => res.writeHead(405).end());
  proxy.on('connect', (req, socket, head) => {
    seen.connects.push(req.url);
    const [host] = req.url.split(':');
    socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    if (head && head.length) socket.unshift(head);
    const secure = new tls.TLSSocket(socket, { isServer: true, secureContext: authority.contextFor(host) });
    hub.emit('connection', secure);
  });
  return { proxy, hub, seen };
}

// The program's environment for a proxy on this port and that authority.
const proxyEnv = (port, authority) => {
  const url = `http://127.0.0.1:${port}`;
  return {
    env: { HTTPS_PROXY: url, https_proxy: url, CURL_CA_BUNDLE: authority.cert },
    unset: ['NO_PROXY', 'no_proxy', 'ALL_PROXY', 'all_proxy'],
  };
};

module.exports = { testAuthority, hubProxy, proxyEnv };
