// Small helpers of the whole-program tests: a free loopback port, whether the driver answers,
// a limit for any wait, the driver's own limits, removing a test's folder, a stand-in model file,
// and named checks.
'use strict';
const fs = require('fs');
const path = require('path');
const http = require('http');
const net = require('net');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A loopback address of the test's own (127.x.y.z, never 127.0.0.1) and a port free on it, for a
// program that binds it itself: no other test, and nothing of the machine's, listens there.
const freeAddress = () =>
  new Promise((resolve, reject) => {
    const byte = (from) => from + Math.floor(Math.random() * (255 - from));
    const host = `127.${byte(1)}.${byte(0)}.${byte(1)}`;
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, host, () => {
      const { port } = s.address();
      s.close(() => resolve({ host, port, url: `http://${host}:${port}` }));
    });
  });

// Starts an HTTP server of the test on a free loopback port; resolves with that port.
const listenOnLoopback = (server) =>
  new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });

// Settles as the promise does, or fails after ms with what was awaited; a late settling of the
// promise is then ignored.
function withinLimit(promise, ms, what) {
  let timer;
  const limit = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
  });
  const settled = Promise.resolve(promise);
  settled.catch(() => {});
  return Promise.race([settled, limit]).finally(() => clearTimeout(timer));
}

// The driver's limits for a session: a navigation or a script that does not end fails its
// command with the driver's reason, well inside the test's own limit.
const SESSION_TIMEOUTS = { implicit: 0, pageLoad: 30000, script: 60000 };

// true once WebKitWebDriver at that address (from freeAddress) reports ready
const driverReady = ({ host, port }) =>
  new Promise((resolve) => {
    const req = http.get({ host, port, path: '/status', timeout: 1000 }, (res) => {
      res.resume();
      resolve(res.statusCode === 200);
    });
    req.on('error', () => resolve(false));
    req.on('timeout', () => {
      req.destroy();
      resolve(false);
    });
  });

// The program's web processes outlive it by a moment and may still write their stores into the
// folder; removal is tried again until they are gone (at most 15 s).
function removeTree(dir) {
  const end = Date.now() + 15000;
  for (;;) {
    try {
      fs.rmSync(dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
      return;
    } catch (e) {
      if (Date.now() > end || !['ENOTEMPTY', 'EBUSY', 'EPERM'].includes(e.code)) throw e;
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 250);
    }
  }
}

// Runs named checks one after the other; prints TAP-like lines; a failed check is reported and
// the next one still runs.
// A file in the place of the default model "base": a recording may start, but it is no model.
function placeModelFile(dataDir) {
  const models = path.join(dataDir, 'models');
  fs.mkdirSync(models, { recursive: true });
  fs.writeFileSync(path.join(models, 'ggml-base.bin'), 'no model, only its file');
}

function checks() {
  const results = { passed: 0, failed: 0 };
  const check = async (name, fn) => {
    try {
      await fn();
      results.passed++;
      console.log(`ok - ${name}`);
    } catch (e) {
      results.failed++;
      console.log(`not ok - ${name}: ${e && e.stack ? e.stack : e}`);
    }
  };
  return { results, check };
}

// The end of a test file: the tally of its checks, and the exit code that says whether all passed.
function tally(results) {
  console.log(`${results.passed} passed, ${results.failed} failed`);
  return results.failed ? 1 : 0;
}

// Runs a test file's main, which resolves with the exit code; a failure outside the checks is 1.
function runMain(main) {
  main().then((code) => process.exit(code), (e) => {
    console.error('FAILED:', e);
    process.exit(1);
  });
}

module.exports = { tally, runMain, sleep, freeAddress, listenOnLoopback, driverReady, withinLimit, SESSION_TIMEOUTS, removeTree, placeModelFile, checks };
