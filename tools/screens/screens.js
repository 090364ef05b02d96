// Writes screenshots of the real program into a folder, to look at (not a test): the main
// window's tabs and states in the light and the dark palette, a first run, and the overlay
// through one real dictation. Run through tools/screens/screens.sh, which builds the program and
// starts the test desktop.
'use strict';
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const t = require('../../tests/e2e/support.js');
const { removeTree } = require('../../tests/e2e/ports.js');

const outDir = process.argv[2];
const uiLanguage = process.argv[3] || 'de';

const today = new Date().toISOString().slice(0, 10);
const history = {
  next_id: 4,
  entries: [
    { id: 3, timestamp: `${today} 09:41:07`, raw_text: 'ähm also das Meeting ist morgen um zehn', cleaned_text: 'Das Meeting ist morgen um zehn.', model: 'base', duration_secs: 3.4 },
    { id: 2, timestamp: `${today} 08:15:52`, raw_text: 'Bitte schick mir die Unterlagen bis Freitag, damit ich sie vor der Besprechung noch durchlesen kann und wir am Montag gleich anfangen können. Danke und viele Grüße aus dem Büro.', cleaned_text: null, model: 'base', duration_secs: 11.2 },
    { id: 1, timestamp: '2026-12-01 17:03:11', raw_text: 'Einkaufsliste: Milch, Brot, Äpfel', cleaned_text: null, model: 'small', duration_secs: 2.1 },
  ],
};
const dictionary = { words: ['Voxtrell', 'Tarnwelde', 'Kubernetes', 'PostgreSQL', 'Jörg Müller', 'whisper.cpp'] };

const HOTKEY = 'ctrl+shift+space';
const TABS = ['dashboard', 'general', 'models', 'ollama', 'dictionary', 'history', 'about'];
const FIRST_RUN_TABS = ['dashboard', 'models', 'dictionary', 'history'];
const RECORD_STATES = ['idle', 'recording', 'transcribing', 'done', 'error'];
const NOTICES = [
  ['Text wurde eingefügt', 'success'],
  ['Ollama ist nicht erreichbar: die Verbindung wurde abgelehnt', 'error'],
  ['Download abgebrochen', 'warning'],
  ['In Zwischenablage kopiert', 'success'],
  ['Verlauf konnte nicht gespeichert werden: Datei /home/jörg/.local/share/voxtrell/history.json konnte nicht geschrieben werden: No space left on device', 'warning'],
  ['Mikrofon getrennt, Aufnahme beendet', 'warning'],
  ['Textbereinigung fehlgeschlagen, Rohtext verwendet: Ollama ist nicht erreichbar: die Verbindung wurde abgelehnt', 'warning'],
  ["Hotkey 'ctrl+space' konnte nicht registriert werden: Tastenkombination ctrl+space wird bereits von einem anderen Programm verwendet", 'error'],
];
// the overlay's states in the order of a dictation with clean-up, by the status text they show
const OVERLAY_STATES = [
  ['transcribing', 'Wird transkribiert...'],
  ['cleaning', 'Text wird bereinigt...'],
  ['done', 'Fertig!'],
];
// an address no resolver knows; downloads go through it and fail with it in their message
const UNKNOWN_PROXY = 'http://proxy.of-an-address-that-no-resolver-knows-at-all.voxtrell-screens.invalid:3128';

// the page's store, reached through the mounted app
const STORE = "document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('app')";

const ollamaRunning = {
  installed: true,
  running: true,
  models: [
    { name: 'llama3.2:latest', size_gb: '2.0', modified_at: '2026-11-30' },
    { name: 'gemma2:2b', size_gb: '1.6', modified_at: '2026-10-02' },
  ],
};

// A fake Ollama on a loopback port of its own, handed to every program through the test-only
// address. It answers only while a shot needs it (withOllama) and drops connections otherwise,
// as a server that is down would. hold('GET /') keeps the answers to that request back until
// the returned function is called.
const ANSWERS = {
  'GET /': [200, 'text/plain', 'Ollama is running'],
  'GET /api/tags': [200, 'application/json', JSON.stringify({ models: [{ name: 'llama3.2:latest', size: 2019393189, modified_at: '2026-11-30T10:00:00Z' }] })],
  'POST /api/chat': [200, 'application/json', JSON.stringify({ model: 'llama3.2', message: { role: 'assistant', content: 'Das ist ein bereinigter Text.' }, done: true })],
};
let ollamaUp = null;  // { held, seen } while a shot needs the server
let ollamaUrl = null;
const ollamaServer = http.createServer((req, res) => {
  const up = ollamaUp;
  if (!up) return req.socket.destroy();
  req.resume();
  req.on('end', async () => {
    const key = `${req.method} ${req.url}`;
    up.seen.push(key);
    if (up.held.has(key)) await up.held.get(key).released;
    const [code, type, body] = ANSWERS[key] || [404, 'text/plain', ''];
    res.writeHead(code, { 'Content-Type': type }).end(body);
  });
});

async function startOllamaServer() {
  await new Promise((resolve, reject) => {
    ollamaServer.once('error', reject);
    ollamaServer.listen(0, '127.0.0.1', resolve);
  });
  return `http://127.0.0.1:${ollamaServer.address().port}`;
}

async function withOllama(fn) {
  const up = { held: new Map(), seen: [] };
  const ollama = {
    seen: up.seen,
    hold(key) {
      let release;
      const released = new Promise((r) => (release = r));
      up.held.set(key, { released, release });
      return () => {
        up.held.delete(key);
        release();
      };
    },
  };
  ollamaUp = up;
  try {
    return await fn(ollama);
  } finally {
    ollamaUp = null;
    for (const { release } of up.held.values()) release();
    up.held.clear();
    ollamaServer.closeAllConnections();
  }
}

// Shots of one running program.
class Camera {
  constructor(program, name) {
    this.program = program;
    this.name = name;
  }

  async main(script, ...args) {
    await this.program.use('main');
    return this.program.session.executeScript(script, ...args);
  }

  async click(css) {
    await this.program.use('main');
    const el = await t.waitFor(`an enabled ${css}`, async () => {
      const found = await this.program.session.findElements({ css });
      return found.length && (await found[0].isEnabled()) ? found[0] : null;
    });
    await el.click();
  }

  chooseTab(id) {
    return this.click(`.tabs .tab[data-tab="${id}"]`);
  }

  waitMain(what, script, ms) {
    return t.waitFor(what, () => this.main(script), ms, 100);
  }

  // the X window as drawn (the driver's own screenshot does not answer with software rendering)
  async shot(name, { window = this.program.mainWindow, settle = 450 } = {}) {
    if (window === this.program.mainWindow) t.run('xdotool', ['mousemove', '0', '0']); // no hover look, no tooltip
    await t.sleep(settle); // transitions of 0.15 to 0.3 s settle
    const file = path.join(outDir, `${this.name}-${name}.png`);
    execFileSync('import', ['-window', window, file]);
    console.log(path.basename(file));
  }

  settings() {
    return JSON.parse(fs.readFileSync(path.join(this.program.dataDir, 'settings.json'), 'utf8'));
  }

  // As a person does it: the general tab's theme select, which stores the choice.
  async chooseTheme(theme) {
    await this.chooseTab('general');
    await this.click(`select[data-field="theme"] option[value="${theme}"]`);
    await t.waitFor(`the stored theme ${theme}`, () => fs.existsSync(path.join(this.program.dataDir, 'settings.json')) && this.settings().theme === theme);
    const shown = theme === 'dark' ? 'dark' : 'light';
    await this.waitMain(`the ${shown} palette`, `return document.documentElement.dataset.theme === '${shown}';`);
  }

  // Runs the shots once in the stored palette (light) and once in the dark one chosen on the
  // general tab, then chooses the stored theme again.
  async inBothPalettes(stored, shots) {
    const name = this.name;
    try {
      this.name = `${name}-light`;
      await shots();
      await this.chooseTheme('dark');
      this.name = `${name}-dark`;
      await shots();
    } finally {
      this.name = name;
    }
    await this.chooseTheme(stored);
  }

  async clearNotices() {
    await this.main(`for (const t of [...${STORE}.toasts]) ${STORE}.removeToast(t.id)`);
    // leaving notices still cover what lies under them
    await this.waitMain('the notices gone', "return !document.querySelector('.toast-container .toast')");
  }
}

async function startProgram({ settings, files = {}, model = false, env = {} }) {
  const program = new t.Program({ settings, model, env: { VOXTRELL_TEST_OLLAMA_URL: ollamaUrl, ...env } });
  for (const [name, content] of Object.entries(files))
    fs.writeFileSync(path.join(program.dataDir, name), JSON.stringify(content, null, 2));
  await program.start();
  // the first loads have answered once the footer shows the stored hotkey
  const hotkey = (settings && settings.hotkey) || 'ctrl+space';
  await program.waitIn('main', 'the loaded settings', `return document.querySelector('.hotkey-badge').textContent === ${JSON.stringify(hotkey)};`);
  return program;
}

async function stopProgram(program) {
  await program.stop();
  program.remove();
}

// A program in use: a model, dictations in the history, words in the dictionary.
async function usedProgram(speech) {
  const settings = { hotkey: HOTKEY, model: 'base', ollama_model: 'llama3.2', ollama_enabled: true, theme: 'light', ui_language: uiLanguage };
  const program = await startProgram({ settings, model: true, files: { 'history.json': history, 'dictionary.json': dictionary } });
  const cam = new Camera(program, 'used');
  try {
    await cam.main(`${STORE}.loadModelStatus()`);
    await cam.inBothPalettes('light', async () => {
      await cam.chooseTab('dashboard');
      for (const state of RECORD_STATES) {
        await cam.main(`${STORE}.recordingState = arguments[0]`, state);
        await cam.shot(`state-${state}`);
      }
      // a dictation without auto-paste: the text only went to the clipboard
      await cam.main(`${STORE}.donePasted = false; ${STORE}.recordingState = 'done'`);
      await cam.shot('state-done-clipboard');
      await cam.main(`${STORE}.donePasted = true; ${STORE}.recordingState = 'idle'`);
      for (const tab of TABS) {
        await cam.chooseTab(tab);
        await cam.shot(`tab-${tab}`);
      }
      await cam.chooseTab('general');
      await cam.click('.hotkey-capture');
      await cam.shot('tab-general-capturing');
      await cam.main("document.querySelector('.hotkey-capture').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))");
      await cam.main("document.querySelector('.tab-content').scrollTop = 10000");
      await cam.shot('tab-general-end');

      // the tab's own status check, held back by the server
      await cam.chooseTab('dashboard');
      await withOllama(async (ollama) => {
        const release = ollama.hold('GET /');
        await cam.main(`${STORE}.ollamaStatus = null`);
        await cam.chooseTab('ollama');
        await t.waitFor('the status check at Ollama', () => ollama.seen.includes('GET /'));
        await cam.shot('tab-ollama-checking');
        release();
        await cam.waitMain('the Ollama status', `return ${STORE}.ollamaStatus !== null`);
      });
      await cam.main(`${STORE}.ollamaStatus = { installed: true, running: false, models: [] }`);
      await cam.shot('tab-ollama-not-running');
      await cam.main(`${STORE}.ollamaStatus = arguments[0]; ${STORE}.ollamaPulling = 'mistral'`, ollamaRunning);
      await cam.waitMain('the pull progress', "return !!document.querySelector('.ollama-download-progress')");
      await cam.shot('tab-ollama-running');
      await cam.main("document.querySelector('.tab-content').scrollTop = 10000");
      await cam.shot('tab-ollama-running-end');
      await cam.main(`${STORE}.ollamaPulling = ''`);

      await cam.chooseTab('models');
      await cam.main(`${STORE}.downloadingModel = 'small'; ${STORE}.downloadProgress = 42`);
      await cam.shot('tab-models-downloading');
      await cam.main(`${STORE}.downloadingModel = ''; ${STORE}.downloadProgress = 0`);

      // a word the dictionary refuses: the notice names why, the list stays what is stored
      await cam.chooseTab('dictionary');
      await cam.main(
        "const input = document.querySelector('.dict-add input'); input.value = 'x'.repeat(5000);" +
          "input.dispatchEvent(new Event('input')); document.querySelector('.dict-add .btn-primary').click()",
      );
      await cam.waitMain('the refused save', `return ${STORE}.toasts.some((n) => n.type === 'error')`);
      await cam.shot('tab-dictionary-refused', { settle: 600 });
      await cam.clearNotices();

      await cam.chooseTab('dashboard');
      // a few at a time, so that all of them fit the window
      for (const [i, at] of [0, 4].entries()) {
        await cam.main(`for (const [m, type] of arguments[0]) ${STORE}.addToast(m, type, 60000)`, NOTICES.slice(at, at + 4));
        await cam.shot(i ? `notices-${i + 1}` : 'notices');
        await cam.clearNotices();
      }
    });
    await overlayShots(cam, speech);
  } finally {
    await stopProgram(program);
  }
}

// One real dictation by the hotkey with speech in the microphone and a clean-up by the fake
// Ollama; the overlay window is taken in each of its states.
async function overlayShots(cam, speech) {
  const { program } = cam;
  const overlay = { window: program.overlayWindow, settle: 300 };
  const status = () => program.script('overlay', "return document.getElementById('status').textContent;");
  await cam.chooseTab('dashboard');
  await withOllama(async (ollama) => {
    const releaseCleanUp = ollama.hold('POST /api/chat');
    t.pressKeys(HOTKEY);
    await t.waitFor('the overlay shown', () => t.mapState(program.overlayWindow) === 'IsViewable');
    const playing = t.playInto('feed_a', speech);
    // the bars well up while the speech sounds, the time counting
    await t.waitFor('the level bars up', () => program.script('overlay',
      `return document.getElementById('timer').textContent >= '00:02' &&
         Array.from(document.querySelectorAll('.wave-bar'), (b) => parseFloat(b.style.height)).some((h) => h > 14);`), 20000, 100);
    await cam.shot('overlay-recording', overlay);
    await playing;
    t.pressKeys(HOTKEY);
    for (const [state, text] of OVERLAY_STATES) {
      const reached = await t.waitFor(`the overlay state ${state}`, async () => {
        const now = await status();
        const at = OVERLAY_STATES.findIndex(([, x]) => x === now);
        return at >= OVERLAY_STATES.findIndex(([s]) => s === state) && now;
      }, 120000, 50);
      if (reached === text) await cam.shot(`overlay-${state}`, overlay);
      else console.log(`overlay-${state}: passed before it could be taken (now "${reached}")`);
      if (state === 'cleaning') releaseCleanUp();
    }
    await cam.waitMain('the idle record state', `return ${STORE}.recordingState === 'idle'`, 20000);
  });
}

// A first run: no stored settings, no model, nothing in the history or the dictionary; a
// download fails at an unknown proxy address.
async function firstRun() {
  const settings = uiLanguage === 'de' ? undefined : { ui_language: uiLanguage };
  const program = await startProgram({ settings, env: { HTTPS_PROXY: UNKNOWN_PROXY, https_proxy: UNKNOWN_PROXY, NO_PROXY: '', no_proxy: '' } });
  const cam = new Camera(program, 'first');
  try {
    await cam.inBothPalettes('system', async () => {
      for (const tab of FIRST_RUN_TABS) {
        await cam.chooseTab(tab);
        await cam.shot(`tab-${tab}`);
      }
      await cam.chooseTab('models');
      await cam.click('.model-card[data-model="base"] .model-actions .btn-primary');
      await cam.waitMain('the download error', `return ${STORE}.toasts.some((n) => n.type === 'error')`, 60000);
      await cam.shot('notice-download-error', { settle: 600 });
      await cam.clearNotices();
    });
  } finally {
    await stopProgram(program);
  }
}

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'voxtrell-screens-'));
  ollamaUrl = await startOllamaServer();
  try {
    await usedProgram(t.makeSpeech(tmp));
    await firstRun();
  } finally {
    ollamaServer.closeAllConnections();
    ollamaServer.close();
    removeTree(tmp);
  }
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
