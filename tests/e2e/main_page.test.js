// Drives the real program through WebKitWebDriver: the main page's title, commands invoked from
// the page through the injected bridge, and an asset delivered byte for byte.
// Environment: VOXTRELL_BIN (the program), VOXTRELL_SOURCE_DIR (for the expected favicon bytes).
// Exits 77 (skipped) without a display.
'use strict';
const assert = require('assert');
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const net = require('net');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const { Builder, until } = require('selenium-webdriver');

const BIN = process.env.VOXTRELL_BIN;
const SRC = process.env.VOXTRELL_SOURCE_DIR;

if (!process.env.DISPLAY) {
  console.log('SKIP: no DISPLAY (run under scripts/test.sh)');
  process.exit(77);
}

const freePort = () =>
  new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });

const statusOk = (port) =>
  new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port, path: '/status', timeout: 1000 }, (res) => {
      res.resume();
      resolve(res.statusCode === 200);
    });
    req.on('error', () => resolve(false));
    req.on('timeout', () => { req.destroy(); resolve(false); });
  });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// true while some process accepts connections on the program's single-instance socket
const instanceListening = (sock) =>
  new Promise((resolve) => {
    const c = net.connect(sock);
    c.once('connect', () => { c.destroy(); resolve(true); });
    c.once('error', () => resolve(false));
  });

async function main() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'voxtrell-e2e-'));
  const runtimeDir = path.join(tmp, 'run');
  fs.mkdirSync(runtimeDir, { mode: 0o700 });
  const dataHome = path.join(tmp, 'data');
  fs.mkdirSync(dataHome);
  const port = await freePort();
  // the driver hands its own environment to the program it starts
  const env = {
    ...process.env,
    VOXTRELL_AUTOMATION: '1',
    VOXTRELL_LOG: 'info',
    XDG_DATA_HOME: dataHome,
    XDG_RUNTIME_DIR: runtimeDir,
    GDK_BACKEND: 'x11',
  };
  const driverLog = fs.openSync(path.join(tmp, 'driver.log'), 'w');
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', driverLog, driverLog] });
  let session;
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
  try {
    let up = false;
    for (let i = 0; i < 200 && !up; i++) {
      up = await statusOk(port);
      if (!up) await sleep(50);
    }
    assert(up, 'WebKitWebDriver did not answer');
    session = await new Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({ browserName: 'voxtrell', 'webkitgtk:browserOptions': { binary: BIN, args: [] } })
      .build();

    await check('the main page has the title Voxtrell', async () => {
      await session.wait(until.titleIs('Voxtrell'), 15000);
      assert.strictEqual(await session.getCurrentUrl(), 'voxtrell://localhost/index.html');
    });

    await check('the page bundle ran with the bridge in place', async () => {
      await session.wait(async () => session.executeScript("return !!document.querySelector('#app .mic-button')"), 15000);
      const r = await session.executeScript('return [typeof window.__VOXTRELL__.invoke, window.__VOXTRELL__.label]');
      assert.deepStrictEqual(r, ['function', 'main']);
    });

    const invoke = (cmd, args) =>
      session.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         window.__VOXTRELL__.invoke(arguments[0], arguments[1])
           .then((value) => done({ ok: true, value }), (error) => done({ ok: false, error }));`,
        cmd, args);

    await check('get_platform answers "linux"', async () => {
      assert.deepStrictEqual(await invoke('get_platform', {}), { ok: true, value: 'linux' });
    });

    await check('get_settings answers the default record', async () => {
      const r = await invoke('get_settings');
      assert.strictEqual(r.ok, true);
      assert.strictEqual(r.value.hotkey, 'ctrl+space');
      assert.strictEqual(r.value.overlay_monitor, -1);
    });

    await check('an unknown command is refused with its name', async () => {
      assert.deepStrictEqual(await invoke('Get_Platform', {}), { ok: false, error: 'Command Get_Platform not found' });
    });

    await check('a missing argument is refused with the invalid-args text', async () => {
      assert.deepStrictEqual(await invoke('delete_model', {}), {
        ok: false,
        error: 'invalid args `modelName` for command `delete_model`: command delete_model missing required key modelName',
      });
    });

    await check('list_monitors lists the test screen in physical pixels', async () => {
      // key order is seen inside the page; the driver's own transport does not keep it
      const text = await session.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         window.__VOXTRELL__.invoke('list_monitors').then((v) => done(JSON.stringify(v)), (e) => done('error: ' + e));`);
      const list = JSON.parse(text);
      assert(list.length >= 1);
      assert.deepStrictEqual(Object.keys(list[0]), ['height', 'id', 'name', 'width', 'x', 'y']);
      assert.strictEqual(list[0].id, 0);
      assert(list[0].width > 0 && list[0].height > 0);
    });

    await check('/favicon.png arrives byte for byte', async () => {
      const b64 = await session.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         fetch('/favicon.png').then((r) => r.arrayBuffer()).then((buf) => {
           let s = ''; for (const b of new Uint8Array(buf)) s += String.fromCharCode(b); done(btoa(s));
         }, (e) => done('error: ' + e));`);
      const got = Buffer.from(b64, 'base64');
      const pagesDir = path.join(SRC, 'ui', 'dist');
      const want = fs.readFileSync(path.join(pagesDir, 'favicon.png'));
      const hash = (b) => crypto.createHash('sha256').update(b).digest('hex');
      assert.strictEqual(hash(got), hash(want));
    });

    await check('the program ends when the driver closes the session', async () => {
      const sock = path.join(runtimeDir, 'voxtrell', 'instance.sock');
      assert.strictEqual(await instanceListening(sock), true);
      await session.quit();
      session = null;
      let listening = true;
      for (let i = 0; i < 200 && listening; i++) {
        listening = await instanceListening(sock);
        if (listening) await sleep(50);
      }
      assert.strictEqual(listening, false, 'the program still runs');
    });
  } finally {
    if (session) await session.quit().catch(() => {});
    // with a session still open the driver ends the program it started
    driver.kill('SIGTERM');
    await new Promise((r) => (driver.exitCode !== null ? r() : driver.once('exit', r)));
    if (results.failed) console.log(fs.readFileSync(path.join(tmp, 'driver.log'), 'utf8'));
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  console.log(`${results.passed} passed, ${results.failed} failed`);
  return results.failed ? 1 : 0;
}

main().then((code) => process.exit(code), (e) => {
  console.error('FAILED:', e);
  process.exit(1);
});
