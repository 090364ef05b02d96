// The dashboard, history and dictionary tabs in the real program: a dictation spoken into the test
// desktop's microphone and transcribed with a synthetic model updates the dashboard by itself;
// copy puts the exact text on the desktop's clipboard; delete and clear all change history.json;
// a word added to the dictionary lands in dictionary.json and in the next transcription's prompt.
// Environment: VOXTRELL_BIN, VOXTRELL_LAUNCHER (keeps the program's standard error in a file),
// VOXTRELL_SYNTH_MODEL (writes a model file). Exits 77 (skipped) without a display or sound server.
'use strict';
const assert = require('assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync, spawn } = require('child_process');
const { Builder, By, Key, until } = require('selenium-webdriver');
const {
  sleep, freeAddress, driverReady: statusOk, withinLimit, SESSION_TIMEOUTS, removeTree, checks, runMain, tally,
} = require('./ports.js');
const { endByPid, readPid } = require('./support.js');

const BIN = process.env.VOXTRELL_BIN;
const LAUNCHER = process.env.VOXTRELL_LAUNCHER;
const SYNTH_MODEL = process.env.VOXTRELL_SYNTH_MODEL;

if (!process.env.DISPLAY || !process.env.PULSE_SERVER) {
  console.log('SKIP: no DISPLAY or sound server (run under scripts/test.sh)');
  process.exit(77);
}

async function waitFor(what, fn, ms = 20000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last && last.stack ? last.stack : JSON.stringify(last)})`);
    await sleep(100);
  }
}

const readJson = (file) => {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return null;
  }
};

// the page's shown-text rule and the statistics' word count, to check the cards against the file
const shown = (e) => (e.cleaned_text ? e.cleaned_text : e.raw_text);
const words = (entries) =>
  entries.reduce((n, e) => n + (e.cleaned_text != null ? e.cleaned_text : e.raw_text).split(/\s+/).filter(Boolean).length, 0);

// A sentence spoken by espeak-ng, kept below 7 kHz (the capture decimates without a filter).
function makeSpeech(dir) {
  const spoken = path.join(dir, 'spoken.wav');
  const wav = path.join(dir, 'speech.wav');
  execFileSync('espeak-ng', ['-v', 'en-us', '-s', '150', '-w', spoken, 'Hello world. This is a dictation test.']);
  execFileSync('sox', [spoken, wav, 'lowpass', '7000']);
  return wav;
}

const clipboardText = () => execFileSync('xclip', ['-selection', 'clipboard', '-o'], { timeout: 5000 }).toString('utf8');

async function main() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'voxtrell-e2e-tabs-'));
  const runtimeDir = path.join(tmp, 'run');
  fs.mkdirSync(runtimeDir, { mode: 0o700 });
  const dataHome = path.join(tmp, 'data');
  const dataDir = path.join(dataHome, 'voxtrell');
  fs.mkdirSync(path.join(dataDir, 'models'), { recursive: true });
  const historyFile = path.join(dataDir, 'history.json');
  const dictionaryFile = path.join(dataDir, 'dictionary.json');
  // the default model "base" is a synthetic one: it decodes like a real model and recognises nothing
  execFileSync(SYNTH_MODEL, [path.join(dataDir, 'models', 'ggml-base.bin')]);
  const speech = makeSpeech(tmp);

  // an older dictation with a cleaned text; copy must carry it exactly, characters beyond ASCII included
  const older = {
    id: 7,
    timestamp: '2026-01-02 03:04:05',
    raw_text: 'aehm gruesse aus koeln',
    cleaned_text: 'Grüße aus Köln – „Zitat“ & <b>fett</b>\tTab 👋',
    model: 'small',
    duration_secs: 3.25,
  };
  fs.writeFileSync(historyFile, JSON.stringify({ entries: [older], next_id: 8 }, null, 2));

  const driverAt = await freeAddress();
  const env = {
    ...process.env,
    VOXTRELL_AUTOMATION: '1',
    VOXTRELL_LOG: 'info,voxtrell_lib::transcribe=debug',
    XDG_DATA_HOME: dataHome,
    XDG_RUNTIME_DIR: runtimeDir,
    GDK_BACKEND: 'x11',
    VOXTRELL_E2E_DIR: tmp,
    VOXTRELL_E2E_PROGRAM: BIN,
    // never the machine's own Ollama: port 0 refuses at once
    VOXTRELL_TEST_OLLAMA_URL: 'http://127.0.0.1:0',
  };
  const programLog = () => {
    try {
      return fs.readFileSync(path.join(tmp, 'program.err'), 'utf8');
    } catch {
      return '';
    }
  };
  const driverLog = fs.openSync(path.join(tmp, 'driver.log'), 'w');
  const driver = spawn('WebKitWebDriver', [`--host=${driverAt.host}`, `--port=${driverAt.port}`], { env, stdio: ['ignore', driverLog, driverLog] });
  let session;
  const { results, check } = checks();
  try {
    await waitFor('WebKitWebDriver', () => statusOk(driverAt), 10000);
    session = await withinLimit(
      new Builder().usingServer(driverAt.url)
        .withCapabilities({ browserName: 'voxtrell', 'webkitgtk:browserOptions': { binary: LAUNCHER, args: [] } }).build(),
      60000, 'a WebDriver session with the program');
    await withinLimit(session.manage().setTimeouts(SESSION_TIMEOUTS), 10000, "the session's limits");
    await withinLimit(session.wait(until.titleIs('Voxtrell'), 15000), 20000, 'the title Voxtrell');

    const invoke = (cmd, args = {}) =>
      session.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         window.__VOXTRELL__.invoke(arguments[0], arguments[1])
           .then((value) => done({ ok: true, value }), (error) => done({ ok: false, error }));`,
        cmd, args);
    const texts = (css) =>
      session.executeScript(`return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim());`, css);
    const click = async (css, index = 0) => {
      const els = await session.findElements(By.css(css));
      assert(els.length > index, `no ${css} [${index}]`);
      await els[index].click();
    };
    const chooseTab = (id) => click(`.tab[data-tab="${id}"]`);
    const toastSeen = (message) => waitFor(`the notice "${message}"`, async () => (await texts('.toast')).includes(message));
    const cards = async () => {
      const v = await texts('.dashboard-stats .stat-card .stat-value');
      return { today: v[0], total: v[1], words: v[2], duration: v[3] };
    };

    // One dictation through the record button: speech plays into the default microphone while
    // the capture runs; the stop transcribes and stores the history entry.
    const dictate = async () => {
      const before = (readJson(historyFile) || { entries: [] }).entries.length;
      await click('.mic-button');
      await waitFor('the capture to run', async () => {
        const r = await invoke('is_recording');
        return r.ok && r.value === true;
      });
      execFileSync('paplay', ['--device=feed_a', speech], { timeout: 30000 });
      await click('.mic-button');
      // the synthetic model may hear nothing: then the stop fails ("Kein Text zum Einfügen")
      // after the entry was stored, and the page returns to idle a few seconds later
      await waitFor('the new history entry', () => {
        const h = readJson(historyFile);
        return h && h.entries.length === before + 1;
      }, 60000);
      await waitFor('the record state idle or done', async () =>
        (await session.executeScript(`return document.querySelector('.mic-button').className`)).match(/status-(idle|done)/));
      return readJson(historyFile).entries[0];
    };

    let dictated;
    await check('the dashboard shows the stored history at start', async () => {
      await waitFor('the cards', async () => (await cards()).total === '1');
      const c = await cards();
      assert.deepStrictEqual({ total: c.total, words: c.words, duration: c.duration }, { total: '1', words: '9', duration: '3s' });
      assert.deepStrictEqual(await texts('.last-time'), [older.timestamp]);
      assert.deepStrictEqual(await texts('.last-content'), [older.cleaned_text.trim()]);
    });

    await check('after a dictation the cards and the last dictation update without a click', async () => {
      dictated = await dictate();
      console.log(`dictated: "${dictated.raw_text}"`);
      const entries = readJson(historyFile).entries;
      const stats = await invoke('get_stats');
      assert(stats.ok);
      await waitFor('the dashboard to show two dictations', async () => {
        const c = await cards();
        return c.total === '2' && (await texts('.last-time'))[0] === dictated.timestamp;
      });
      const c = await cards();
      assert.deepStrictEqual(c, {
        today: String(stats.value.today_recordings),
        total: '2',
        words: String(words(entries)),
        duration: `${Math.floor(stats.value.total_duration_secs + 0.5)}s`,
      });
      assert.deepStrictEqual(await texts('.last-content'), [shown(dictated).trim()]);
    });

    await check('copy puts the exact shown text on the desktop clipboard', async () => {
      await chooseTab('history');
      await waitFor('two history entries', async () => (await texts('.history-entry')).length === 2);
      assert.deepStrictEqual(await texts('.history-count'), ['2 Einträge']);
      assert.deepStrictEqual(await texts('.history-duration'), [`${(Math.round(dictated.duration_secs * 10) / 10).toFixed(1)}s`, '3.3s']);
      assert.deepStrictEqual(await texts('.history-raw-text'), [older.raw_text]);
      await click('.history-entry .history-actions .btn-secondary', 1);
      await toastSeen('In Zwischenablage kopiert');
      assert.strictEqual(clipboardText(), older.cleaned_text);
      if (dictated.raw_text) {
        await click('.history-entry .history-actions .btn-secondary', 0);
        await waitFor('the dictated text on the clipboard', () => clipboardText() === dictated.raw_text, 5000);
      }
    });

    await check('delete removes the entry from history.json, clear all empties it', async () => {
      await click('.history-entry .history-actions .dict-remove', 1);
      await waitFor('history.json without the older entry', () => {
        const h = readJson(historyFile);
        return h && h.entries.length === 1 && h.entries[0].id === dictated.id && h.next_id === dictated.id + 1;
      });
      await waitFor('one entry on the page', async () => (await texts('.history-entry')).length === 1);
      await click('.history-header .btn-danger');
      await waitFor('the emptied history.json', () => {
        const h = readJson(historyFile);
        return h && h.entries.length === 0 && h.next_id === 1;
      });
      await toastSeen('Verlauf gelöscht');
      assert.deepStrictEqual(await texts('.dict-empty'), ['Noch keine Transkriptionen vorhanden.']);
      assert.deepStrictEqual(await texts('.history-header'), []);
    });

    await check('a word added to the dictionary is in dictionary.json and in the next prompt', async () => {
      await chooseTab('dictionary');
      const field = await session.findElement(By.css('.dict-add input'));
      await field.sendKeys('  Kubernetes ', Key.ENTER);
      await waitFor('dictionary.json', () => {
        try {
          return fs.readFileSync(dictionaryFile, 'utf8') === '{\n  "words": [\n    "Kubernetes"\n  ]\n}';
        } catch {
          return false;
        }
      });
      assert.deepStrictEqual(await texts('.dict-word'), ['Kubernetes']);
      assert.strictEqual(await field.getAttribute('value'), '');
      // the dictation's paste must not land in the word field
      await session.executeScript('document.activeElement.blur()');
      await dictate();
      const log = programLog();
      const plain = log.indexOf("Initial-Prompt: 'Hallo, dies ist eine Sprachaufnahme auf Deutsch.'");
      const withWord = log.indexOf(
        "Initial-Prompt: 'Folgende Begriffe können vorkommen: Kubernetes. Dies ist eine Sprachaufnahme auf Deutsch.'");
      assert(plain >= 0 && withWord > plain, log);
    });
  } finally {
    if (session) await withinLimit(session.quit(), 20000, 'the end of the session').catch((e) => console.log(`# ${e.message}`));
    if (driver.exitCode === null && driver.signalCode === null) {
      const exited = new Promise((r) => driver.once('exit', r));
      driver.kill('SIGTERM');
      await withinLimit(exited, 10000, 'WebKitWebDriver to end').catch(() => driver.kill('SIGKILL'));
    }
    if (results.failed) {
      console.log(fs.readFileSync(path.join(tmp, 'driver.log'), 'utf8'));
      console.log(programLog());
    }
    // the program, then its launcher, which writes the exit code into tmp once the program ended
    await endByPid(readPid(path.join(tmp, 'program.pid')));
    await endByPid(readPid(path.join(tmp, 'launcher.pid')));
    removeTree(tmp);
  }
  return tally(results);
}

runMain(main);
