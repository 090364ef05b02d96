// Starts the real program under WebKitWebDriver with a private data folder, for the tests of the
// main window's tabs; helpers to wait for the page, read the stored files and report results.
'use strict';
const assert = require('assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, execFileSync } = require('child_process');
const { Builder, By } = require('selenium-webdriver');
const {
  sleep, freeAddress, listenOnLoopback, driverReady: statusOk, withinLimit, SESSION_TIMEOUTS, removeTree, placeModelFile, checks,
} = require('./ports.js');

// Polls fn until it gives a truthy value; fails with what was awaited and the last value seen.
// A call of fn that does not come back fails the wait at its end too.
async function waitFor(fn, what, ms = 15000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await withinLimit(fn(), Math.max(end - Date.now(), 0) + 1000, `${what} (one look)`);
      if (last) return last;
    } catch (e) {
      last = e && e.message ? e.message : e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
    await sleep(100);
  }
}

function skipWithoutDisplay() {
  if (!process.env.DISPLAY) {
    console.log('SKIP: no DISPLAY (run under scripts/test.sh)');
    process.exit(77);
  }
}

// settings: an object written as settings.json before the start; files: more stored files
// (name in the data folder -> object written as JSON); env: added to the program's; modelFile: a
// file in the place of the default model, so that a recording may start.
async function startProgram({ settings, files = {}, env = {}, unset = [], modelFile = false } = {}) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'voxtrell-e2e-'));
  const runtimeDir = path.join(tmp, 'run');
  fs.mkdirSync(runtimeDir, { mode: 0o700 });
  const dataHome = path.join(tmp, 'data');
  const dataDir = path.join(dataHome, 'voxtrell');
  fs.mkdirSync(dataDir, { recursive: true });
  if (settings) fs.writeFileSync(path.join(dataDir, 'settings.json'), JSON.stringify(settings, null, 2));
  if (modelFile) placeModelFile(dataDir);
  for (const [name, content] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dataDir, name)), { recursive: true });
    fs.writeFileSync(path.join(dataDir, name), JSON.stringify(content, null, 2));
  }
  const driverAt = await freeAddress();
  // the driver hands its own environment to the program it starts
  const fullEnv = {
    ...process.env,
    VOXTRELL_AUTOMATION: '1',
    VOXTRELL_LOG: 'info',
    XDG_DATA_HOME: dataHome,
    XDG_RUNTIME_DIR: runtimeDir,
    GDK_BACKEND: 'x11',
    // never the machine's own Ollama: port 0 refuses at once; a stand-in server sets its own
    VOXTRELL_TEST_OLLAMA_URL: 'http://127.0.0.1:0',
    ...env,
  };
  for (const name of unset) delete fullEnv[name];
  const driverLogPath = path.join(tmp, 'driver.log');
  const driverLog = fs.openSync(driverLogPath, 'w');
  const driver = spawn('WebKitWebDriver', [`--host=${driverAt.host}`, `--port=${driverAt.port}`], { env: fullEnv, stdio: ['ignore', driverLog, driverLog] });
  let session;

  const program = {
    tmp,
    dataDir,
    get session() {
      return session;
    },
    log: () => fs.readFileSync(driverLogPath, 'utf8'),
    settings: () => JSON.parse(fs.readFileSync(path.join(dataDir, 'settings.json'), 'utf8')),
    // waits until settings.json holds the given values
    async settingsHold(want) {
      await waitFor(() => {
        const s = program.settings();
        return Object.entries(want).every(([k, v]) => s[k] === v) && s;
      }, `settings.json holding ${JSON.stringify(want)}`);
    },
    find: (css) => session.findElement(By.css(css)),
    async click(css) {
      const el = await waitFor(async () => {
        const found = await session.findElements(By.css(css));
        return found.length && (await found[0].isEnabled()) ? found[0] : null;
      }, `an enabled ${css}`);
      await el.click();
    },
    async text(css) {
      const found = await session.findElements(By.css(css));
      return found.length ? found[0].getText() : null;
    },
    async texts(css) {
      return session.executeScript(
        'return Array.from(document.querySelectorAll(arguments[0]), (e) => e.textContent.trim())', css);
    },
    async waitText(css, want, ms) {
      await waitFor(async () => (await program.text(css)) === want, `${css} to read ${JSON.stringify(want)}`, ms);
    },
    async toasts() {
      return program.texts('.toast-container .toast');
    },
    async waitToast(message, ms) {
      await waitFor(async () => (await program.toasts()).includes(message), `the notice ${JSON.stringify(message)}`, ms);
    },
    invoke: (cmd, args = {}) =>
      session.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         window.__VOXTRELL__.invoke(arguments[0], arguments[1])
           .then((value) => done({ ok: true, value }), (error) => done({ ok: false, error }));`,
        cmd, args),
    async chooseTab(id) {
      await program.click(`.tabs .tab[data-tab="${id}"]`);
    },
    async stop() {
      if (session) {
        await withinLimit(session.quit(), 20000, 'the end of the WebDriver session')
          .catch((e) => console.log(`# ${e.message}`));
      }
      session = null;
      if (driver.exitCode === null && driver.signalCode === null) {
        const exited = new Promise((r) => driver.once('exit', r));
        driver.kill('SIGTERM');
        await withinLimit(exited, 10000, 'WebKitWebDriver to end').catch(() => driver.kill('SIGKILL'));
      }
    },
    cleanup() {
      removeTree(tmp);
    },
  };

  try {
    await waitFor(() => statusOk(driverAt), 'WebKitWebDriver', 10000);
    session = await withinLimit(
      new Builder()
        .usingServer(driverAt.url)
        .withCapabilities({ browserName: 'voxtrell', 'webkitgtk:browserOptions': { binary: process.env.VOXTRELL_BIN, args: [] } })
        .build(),
      60000, 'a WebDriver session with the program');
    await withinLimit(session.manage().setTimeouts(SESSION_TIMEOUTS), 10000, "the session's limits");
    await waitFor(async () => (await session.getTitle()) === 'Voxtrell', 'the title Voxtrell', 30000);
    // the first loads have answered once the panel holds the device list's reply and the
    // footer shows the stored hotkey
    const hotkey = (settings && settings.hotkey) || 'ctrl+space';
    await program.waitText('.hotkey-badge', hotkey);
  } catch (e) {
    await program.stop();
    console.log(program.log());
    program.cleanup();
    throw e;
  }
  return program;
}

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();

module.exports = { assert, checks, listenOnLoopback, sleep, skipWithoutDisplay, startProgram, waitFor, xdotool, By };
