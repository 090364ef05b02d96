// Shared pieces of the whole-program page tests: the real program started by WebKitWebDriver
// (through tests/desktop/launch_program.sh, which keeps its PID and standard error), scripts in
// its two pages, the X windows, spoken audio played into the test microphone, the program a
// paste goes into, and a notification area that clicks the tray item. Everything started here is
// ended by its PID.
'use strict';
const assert = require('assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');
const { spawn, execFileSync } = require('child_process');
const { Builder } = require('selenium-webdriver');
const {
  sleep, freeAddress, driverReady: driverUp, withinLimit, SESSION_TIMEOUTS, removeTree, placeModelFile, checks,
} = require('./ports.js');

// A call of fn that does not come back fails the wait at its end too.
async function waitFor(what, fn, timeoutMs = 20000, everyMs = 50) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await withinLimit(fn(), Math.max(deadline - Date.now(), 0) + 1000, what);
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(everyMs);
  }
}

const run = (cmd, args) => {
  try {
    return execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
  } catch {
    return '';
  }
};

const mapState = (win) => {
  const m = /Map State: (\S+)/.exec(run('xwininfo', ['-id', win]));
  return m ? m[1] : '';
};
const activeWindow = () => run('xdotool', ['getactivewindow']);
const pressKeys = (keys) => run('xdotool', ['key', keys]);

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

async function endByPid(pid) {
  if (!pid || !alive(pid)) return;
  try {
    process.kill(pid, 'SIGTERM');
  } catch {
    return;
  }
  const deadline = Date.now() + 10000;
  while (alive(pid) && Date.now() < deadline) await sleep(50);
  if (alive(pid)) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {}
  }
}

const readPid = (file) => {
  try {
    const n = parseInt(fs.readFileSync(file, 'utf8'), 10);
    return Number.isFinite(n) ? n : null;
  } catch {
    return null;
  }
};

// Writes the synthetic speech model as the default model "base" into a data folder.
function writeSynthModel(dataDir) {
  const models = path.join(dataDir, 'models');
  fs.mkdirSync(models, { recursive: true });
  execFileSync(process.env.VOXTRELL_SYNTH_MODEL, [path.join(models, 'ggml-base.bin')]);
}

// A sentence spoken by espeak-ng, kept below 7 kHz as the capture tests do; its path.
function makeSpeech(dir) {
  const spoken = path.join(dir, 'spoken.wav');
  const wav = path.join(dir, 'speech.wav');
  execFileSync('espeak-ng', ['-v', 'en-us', '-s', '150', '-w', spoken,
    'Hello world. This is a dictation test. The quick brown fox jumps over the lazy dog.']);
  execFileSync('sox', [spoken, wav, 'lowpass', '7000']);
  return wav;
}
const speechSeconds = (wav) => parseFloat(run('soxi', ['-D', wav]));

// Plays a file into a sink of the test sound server; resolves when it has been played.
function playInto(sink, wav) {
  return new Promise((resolve, reject) => {
    const p = spawn('paplay', [`--device=${sink}`, wav], { stdio: 'ignore' });
    p.once('error', reject);
    p.once('exit', (code) => (code === 0 ? resolve() : reject(new Error(`paplay ended with ${code}`))));
  });
}

// A process that reports lines on its standard output and ends when its input closes.
class LineProcess {
  constructor(program, args = [], env = process.env) {
    this.lines = [];
    this.proc = spawn(program, args, { stdio: ['pipe', 'pipe', 'inherit'], env });
    this.exited = new Promise((r) => this.proc.once('exit', r));
    readline.createInterface({ input: this.proc.stdout }).on('line', (l) => this.lines.push(l));
  }
  saw(line) {
    return this.lines.includes(line);
  }
  waitLine(line, timeoutMs = 20000) {
    return waitFor(`"${line}" from ${this.proc.spawnfile}`, () => this.saw(line), timeoutMs);
  }
  send(line) {
    this.proc.stdin.write(`${line}\n`);
  }
  async stop() {
    this.proc.stdin.end();
    const ended = await Promise.race([this.exited.then(() => true), sleep(5000).then(() => false)]);
    if (!ended) await endByPid(this.proc.pid);
  }
}

// The program a paste goes into: a window with a focused text field (tests/clipboard).
class PasteTarget extends LineProcess {
  constructor() {
    super(process.env.VOXTRELL_PASTE_TARGET);
  }
  text() {
    for (let i = this.lines.length - 1; i >= 0; i--)
      if (this.lines[i].startsWith('TEXT=')) return this.lines[i].slice(5);
    return '';
  }
  window() {
    return run('xdotool', ['search', '--onlyvisible', '--pid', String(this.proc.pid)]).split('\n')[0];
  }
  async focus() {
    await this.waitLine('READY');
    const win = await waitFor('the paste target window', () => this.window());
    run('xdotool', ['windowactivate', '--sync', win]);
    await waitFor('the focus in the paste target', () => activeWindow() === win);
    return win;
  }
}

// The notification area; started before the program, as on a desktop.
class TrayClicker extends LineProcess {
  constructor() {
    super(process.env.VOXTRELL_TRAY_CLICKER);
  }
  async click(label) {
    const before = this.lines.length;
    this.send(`click ${label}`);
    const answer = await waitFor(`the tray click on ${label}`, () => this.lines.slice(before).find((l) => l.endsWith(label)));
    assert.strictEqual(answer, `CLICKED ${label}`);
  }
}

// A sound server of its own with no device at all.
class SilentSoundServer {
  async start() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'voxtrell-pulse-'));
    const socket = path.join(this.dir, 'native');
    fs.writeFileSync(path.join(this.dir, 'server.pa'),
      `.fail\nload-module module-native-protocol-unix auth-anonymous=1 auth-cookie-enabled=0 socket=${socket}\n`);
    const env = {};
    for (const [k, v] of Object.entries(process.env))
      if (!k.startsWith('PULSE_') && k !== 'XDG_RUNTIME_DIR' && k !== 'DBUS_SESSION_BUS_ADDRESS' && k !== 'DISPLAY') env[k] = v;
    Object.assign(env, {
      XDG_RUNTIME_DIR: this.dir,
      PULSE_RUNTIME_PATH: path.join(this.dir, 'runtime'),
      PULSE_STATE_PATH: path.join(this.dir, 'state'),
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(this.dir, 'no-bus')}`,
    });
    this.proc = spawn('pulseaudio', ['-n', '-F', path.join(this.dir, 'server.pa'), '--daemonize=no', '--exit-idle-time=-1',
      '--realtime=no', '--high-priority=no', '--disallow-exit', `--log-target=file:${path.join(this.dir, 'server.log')}`],
    { env, stdio: 'ignore' });
    this.server = `unix:${socket}`;
    await waitFor('the silent sound server', () => run('pactl', ['--server', this.server, 'info']) !== '');
    return this.server;
  }
  async stop() {
    if (this.proc) await endByPid(this.proc.pid);
    if (this.dir) removeTree(this.dir);
  }
}

// The real program under WebKitWebDriver.
class Program {
  // settings: written as settings.json before the start; model: true writes the synthetic
  // model, 'file' only a file in its place (enough for a recording to start)
  constructor({ settings, model = false, env = {} } = {}) {
    this.base = fs.mkdtempSync(path.join(os.tmpdir(), 'voxtrell-e2e-'));
    this.runDir = path.join(this.base, 'run');
    fs.mkdirSync(this.runDir, { mode: 0o700 });
    this.dataDir = path.join(this.base, 'data', 'voxtrell');
    fs.mkdirSync(this.dataDir, { recursive: true });
    if (settings) fs.writeFileSync(path.join(this.dataDir, 'settings.json'), JSON.stringify(settings, null, 2));
    if (model === 'file') placeModelFile(this.dataDir);
    else if (model) writeSynthModel(this.dataDir);
    this.extraEnv = env;
    this.handles = {};
  }

  async start() {
    const driverAt = await freeAddress();
    // the driver hands its own environment to the program it starts
    const env = {
      ...process.env,
      VOXTRELL_AUTOMATION: '1',
      VOXTRELL_LOG: 'info',
      XDG_DATA_HOME: path.join(this.base, 'data'),
      XDG_RUNTIME_DIR: this.runDir,
      GDK_BACKEND: 'x11',
      VOXTRELL_E2E_DIR: this.base,
      VOXTRELL_E2E_PROGRAM: process.env.VOXTRELL_BIN,
      // never the machine's own Ollama: port 0 refuses at once; a stand-in server sets its own
      VOXTRELL_TEST_OLLAMA_URL: 'http://127.0.0.1:0',
      ...this.extraEnv,
    };
    const driverLog = fs.openSync(path.join(this.base, 'driver.log'), 'w');
    this.driver = spawn('WebKitWebDriver', [`--host=${driverAt.host}`, `--port=${driverAt.port}`], { env, stdio: ['ignore', driverLog, driverLog] });
    fs.closeSync(driverLog);
    await waitFor('WebKitWebDriver', () => driverUp(driverAt), 20000);
    this.session = await withinLimit(
      new Builder()
        .usingServer(driverAt.url)
        .withCapabilities({
          browserName: 'voxtrell',
          'webkitgtk:browserOptions': { binary: process.env.VOXTRELL_LAUNCHER, args: [] },
        })
        .build(),
      60000, 'a WebDriver session with the program');
    // its scripts may wait for a whole dictation
    await withinLimit(this.session.manage().setTimeouts({ ...SESSION_TIMEOUTS, script: 120000 }), 10000, "the session's limits");
    this.pid = await waitFor('the program PID', () => readPid(path.join(this.base, 'program.pid')));
    await waitFor('the start-up line', () => this.log().includes('[voxtrell_lib] [info] Voxtrell gestartet'));
    for (const h of await this.session.getAllWindowHandles()) {
      await this.session.switchTo().window(h);
      this.handles[await this.session.executeScript('return window.__VOXTRELL__.label')] = h;
    }
    assert(this.handles.main && this.handles.overlay, 'the pages main and overlay are not both there');
    this.current = null;
    await this.use('main');
    this.mainWindow = await waitFor('the main window', () =>
      run('xdotool', ['search', '--onlyvisible', '--pid', String(this.pid)])
        .split('\n')
        .find((w) => w && run('xdotool', ['getwindowname', w]) === 'Voxtrell'));
    this.overlayWindow = run('xdotool', ['search', '--pid', String(this.pid)])
      .split('\n')
      .find((w) => w && run('xprop', ['-id', w, '_NET_WM_WINDOW_TYPE']).includes('_NET_WM_WINDOW_TYPE_NOTIFICATION'));
    assert(this.overlayWindow, 'no overlay window');
    return this;
  }

  log() {
    try {
      return fs.readFileSync(path.join(this.base, 'program.err'), 'utf8');
    } catch {
      return '';
    }
  }

  async use(label) {
    if (this.current === label) return;
    await this.session.switchTo().window(this.handles[label]);
    this.current = label;
  }

  // Runs a function body in a page with `arg`; its return value (awaited) comes back.
  async script(label, body, arg = null) {
    await this.use(label);
    const r = await this.session.executeAsyncScript(
      `const done = arguments[arguments.length - 1]; const arg = arguments[0];
       (async () => { ${body} })().then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e && e.stack || e) }));`,
      arg);
    if (!r.ok) throw new Error(`script in ${label}: ${r.e}`);
    return r.v;
  }

  // Waits inside the page until the body returns something true; gives that.
  waitIn(label, what, body, timeoutMs = 20000) {
    return waitFor(`${what} in ${label}`, () => this.script(label, body), timeoutMs, 100);
  }

  // Keeps every text the elements matching each selector show, with the time, from now on.
  watchTexts(label, selectors) {
    return this.script(label, `
      const seen = window.__seen = window.__seen || {};
      for (const sel of arg) {
        seen[sel] = seen[sel] || [];
        let last;
        const note = () => {
          const text = Array.from(document.querySelectorAll(sel)).map((e) => e.textContent.trim()).join('|');
          if (text !== last) { last = text; seen[sel].push({ text, at: performance.now() }); }
        };
        note();
        new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
      }`, selectors);
  }

  seenTexts(label, selector) {
    return this.script(label, 'return (window.__seen && window.__seen[arg] || []).map((s) => s.text);', selector);
  }

  async stop() {
    if (this.session) {
      await withinLimit(this.session.quit(), 20000, 'the end of the WebDriver session')
        .catch((e) => console.log(`# ${e.message}`));
      this.session = null;
    }
    const pid = this.pid || readPid(path.join(this.base, 'program.pid'));
    await endByPid(pid);
    const launcher = readPid(path.join(this.base, 'launcher.pid'));
    await endByPid(launcher);
    if (this.driver && this.driver.exitCode === null) {
      this.driver.kill('SIGTERM');
      await Promise.race([new Promise((r) => this.driver.once('exit', r)), sleep(10000)]);
      if (this.driver.exitCode === null) this.driver.kill('SIGKILL');
    }
  }

  remove() {
    removeTree(this.base);
  }

  history() {
    return JSON.parse(fs.readFileSync(path.join(this.dataDir, 'history.json'), 'utf8'));
  }
}

function skipWithoutDesktop() {
  if (!process.env.DISPLAY || !process.env.PULSE_SERVER || !process.env.DBUS_SESSION_BUS_ADDRESS) {
    console.log('SKIP: no test desktop (run under scripts/test.sh)');
    process.exit(77);
  }
}

module.exports = {
  sleep,
  waitFor,
  run,
  mapState,
  activeWindow,
  pressKeys,
  makeSpeech,
  speechSeconds,
  playInto,
  PasteTarget,
  TrayClicker,
  SilentSoundServer,
  Program,
  checks,
  skipWithoutDesktop,
  endByPid,
  readPid,
};
