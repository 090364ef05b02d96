// Drives the real program through WebKitWebDriver: the main page's title, commands invoked from
// the page through the injected bridge, and an asset delivered byte for byte.
// Environment: VOXTRELL_BIN (the program), VOXTRELL_SOURCE_DIR (for the expected favicon bytes).
// Exits 77 (skipped) without a display.
'use strict';
const assert = require('assert');
const crypto = require('crypto');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const { spawn, execFileSync } = require('child_process');
const { Builder, until } = require('selenium-webdriver');
const {
  sleep, freeAddress, driverReady: statusOk, withinLimit, SESSION_TIMEOUTS, removeTree, checks, runMain, tally,
} = require('./ports.js');

const BIN = process.env.VOXTRELL_BIN;
const SRC = process.env.VOXTRELL_SOURCE_DIR;

if (!process.env.DISPLAY) {
  console.log('SKIP: no DISPLAY (run under scripts/test.sh)');
  process.exit(77);
}

// the program the driver started: its child
const programPid = (driverPid) => {
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === driverPid) return Number(d);
    } catch (e) { /* ended meanwhile */ }
  }
  return null;
};

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();

// A peer of the single-instance socket that sends one byte every 0.9 s, and connects again when
// it is dropped, until stopped.
const trickle = (sock) => {
  let stopped = false;
  let conn = null;
  let timer = null;
  const open = () => {
    if (stopped) return;
    conn = net.connect(sock);
    conn.on('error', () => {});
    conn.on('close', () => { clearInterval(timer); setTimeout(open, 50); });
    timer = setInterval(() => conn.write('{'), 900);
  };
  open();
  return () => { stopped = true; clearInterval(timer); if (conn) conn.destroy(); };
};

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
  const driverAt = await freeAddress();
  // the driver hands its own environment to the program it starts
  const env = {
    ...process.env,
    VOXTRELL_AUTOMATION: '1',
    VOXTRELL_LOG: 'info',
    XDG_DATA_HOME: dataHome,
    XDG_RUNTIME_DIR: runtimeDir,
    GDK_BACKEND: 'x11',
    // never the machine's own Ollama: port 0 refuses at once
    VOXTRELL_TEST_OLLAMA_URL: 'http://127.0.0.1:0',
  };
  const driverLog = fs.openSync(path.join(tmp, 'driver.log'), 'w');
  const driver = spawn('WebKitWebDriver', [`--host=${driverAt.host}`, `--port=${driverAt.port}`], { env, stdio: ['ignore', driverLog, driverLog] });
  let session;
  const { results, check } = checks();
  try {
    let up = false;
    for (let i = 0; i < 200 && !up; i++) {
      up = await statusOk(driverAt);
      if (!up) await sleep(50);
    }
    assert(up, 'WebKitWebDriver did not answer');
    session = await withinLimit(
      new Builder().usingServer(driverAt.url)
        .withCapabilities({ browserName: 'voxtrell', 'webkitgtk:browserOptions': { binary: BIN, args: [] } }).build(),
      60000, 'a WebDriver session with the program');
    await withinLimit(session.manage().setTimeouts(SESSION_TIMEOUTS), 10000, "the session's limits");

    await check('the main page has the title Voxtrell', async () => {
      await withinLimit(session.wait(until.titleIs('Voxtrell'), 15000), 20000, 'the title Voxtrell');
      assert.strictEqual(await session.getCurrentUrl(), 'voxtrell://localhost/index.html');
    });

    await check('the page bundle ran with the bridge in place', async () => {
      // the app mounted: its bundle ran under the page's policy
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

    // What a frame inside our page posts to the message handler on its own, and what the frame has.
    const fromFrame = (how) =>
      session.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         const f = document.createElement('iframe');
         const how = arguments[0];
         let probed = false;
         const probe = () => {
           if (probed) return;
           probed = true;
           const w = f.contentWindow;
           const bridge = typeof w.__VOXTRELL__;
           let handler;
           try { handler = w.webkit.messageHandlers.voxtrell; } catch (e) { done({ bridge, error: 'no handler: ' + e }); return; }
           handler.postMessage({ kind: 'invoke', cmd: 'get_platform', args: '{}', key: '' })
             .then((raw) => done({ bridge, raw }), (e) => done({ bridge, error: String(e) }));
         };
         // a load the shell drops fires no load event; the frame's window is there all the same
         f.addEventListener('load', probe, { once: true });
         setTimeout(probe, 3000);
         if (how === 'srcdoc') f.srcdoc = '<p>x</p>';
         else f.src = how;
         document.body.appendChild(f);`,
        how);

    await check('a frame inside our page cannot invoke a command', async () => {
      const refused = JSON.stringify({ ok: false, error: 'Befehle stehen nur den eigenen Seiten des Programms offen' });
      for (const how of ['about:blank', 'srcdoc', '/overlay.html']) {
        const r = await fromFrame(how);
        assert.strictEqual(r.bridge, 'undefined', `${how}: the frame got the bridge`);
        assert.deepStrictEqual(r, { bridge: 'undefined', raw: refused }, how);
      }
      // the top frame's own handler, used without the bridge, is refused as well
      const raw = await session.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         window.webkit.messageHandlers.voxtrell.postMessage({ kind: 'invoke', cmd: 'get_platform', args: '{}' })
           .then(done, (e) => done('error: ' + e));`);
      assert.strictEqual(raw, refused);
      assert.deepStrictEqual(await invoke('get_platform', {}), { ok: true, value: 'linux' });
    });

    await check('the page is served with a policy that refuses inline and foreign scripts', async () => {
      const r = await session.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         const seen = [];
         document.addEventListener('securitypolicyviolation', (e) => seen.push(e.violatedDirective));
         const inline = document.createElement('script');
         inline.textContent = 'window.__inlineRan = true;';
         document.head.appendChild(inline);
         const foreign = document.createElement('script');
         foreign.src = 'https://example.com/x.js';
         foreign.onerror = () => setTimeout(() => done({ ran: window.__inlineRan === true, seen, evalOk: (() => { try { return eval('1') === 1; } catch (e) { return false; } })() }), 100);
         document.head.appendChild(foreign);`);
      assert.strictEqual(r.ran, false, 'an inline script ran');
      assert.strictEqual(r.evalOk, false, 'eval is allowed');
      assert(r.seen.some((d) => d.startsWith('script-src')), `no violation reported: ${JSON.stringify(r.seen)}`);
    });

    await check('a right click opens no browser menu', async () => {
      const pid = programPid(driver.pid);
      assert(pid, 'the program was not found');
      const win = xdotool('search', '--onlyvisible', '--pid', String(pid), '--name', '^Voxtrell$').split('\n')[0];
      await session.executeScript(
        `window.__clicks = [];
         window.__swallow = (e) => { e.stopPropagation(); e.preventDefault(); };
         window.addEventListener('mousedown', (e) => { window.__clicks.push(e.button); window.__swallow(e); }, true);
         window.addEventListener('click', window.__swallow, true);  // nothing on the page reacts`);
      xdotool('mousemove', '--window', win, '60', '60', 'click', '3');
      await sleep(700);
      // an open menu would hold the pointer and swallow this click
      xdotool('mousemove', '--window', win, '200', '400', 'click', '1');
      await sleep(700);
      xdotool('key', 'Escape');
      assert.deepStrictEqual(await session.executeScript('return window.__clicks'), [2, 0]);
    });

    await check('a slow peer of the instance socket holds up neither a second start nor the page', async () => {
      const sock = path.join(runtimeDir, 'voxtrell', 'instance.sock');
      const stop = trickle(sock);
      const silent = net.connect(sock);
      silent.on('error', () => {});
      try {
        await sleep(2500);  // the first peer has sent some bytes and been dropped at its deadline
        let t0 = Date.now();
        assert.deepStrictEqual(await invoke('get_platform', {}), { ok: true, value: 'linux' });
        const invokeMs = Date.now() - t0;
        t0 = Date.now();
        const second = spawn(BIN, [], { env, stdio: 'ignore' });
        const code = await new Promise((r) => second.once('exit', (c) => r(c)));
        const secondMs = Date.now() - t0;
        assert.strictEqual(code, 0);
        await sleep(1000);
        t0 = Date.now();
        assert.deepStrictEqual(await invoke('is_recording', {}), { ok: true, value: false });
        const againMs = Date.now() - t0;
        // the peer keeps trickling all along: a blocked main loop would not answer before it stops
        assert(invokeMs < 3000 && againMs < 3000, `the page waited ${invokeMs} ms, ${againMs} ms`);
        assert(secondMs < 8000, `the second start took ${secondMs} ms`);
      } finally {
        stop();
        silent.destroy();
      }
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
    if (session) await withinLimit(session.quit(), 20000, 'the end of the session').catch((e) => console.log(`# ${e.message}`));
    // with a session still open the driver ends the program it started
    if (driver.exitCode === null && driver.signalCode === null) {
      const exited = new Promise((r) => driver.once('exit', r));
      driver.kill('SIGTERM');
      await withinLimit(exited, 10000, 'WebKitWebDriver to end').catch(() => driver.kill('SIGKILL'));
    }
    if (results.failed) console.log(fs.readFileSync(path.join(tmp, 'driver.log'), 'utf8'));
    removeTree(tmp);
  }
  return tally(results);
}

runMain(main);
