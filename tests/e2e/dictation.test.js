// Whole dictations through the real program as a person does them: the global hotkey, the record
// button and the tray item "Aufnahme starten" start and stop a recording through the main page,
// speech plays into the test microphone, the synthetic model transcribes, and the text is pasted
// into another program's focused field; meanwhile the overlay page shows the state, the time and
// the level. A stored maximum duration ends a recording by itself. Nothing here invokes a
// recording command: only the hotkey, the button and the tray item do.
// Environment: VOXTRELL_BIN, VOXTRELL_LAUNCHER, VOXTRELL_PASTE_TARGET, VOXTRELL_TRAY_CLICKER,
// VOXTRELL_SYNTH_MODEL. Exits 77 (skipped) without the test desktop.
'use strict';
const assert = require('assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { By } = require('selenium-webdriver');
const t = require('./support');
const { removeTree, runMain, tally } = require('./ports.js');

t.skipWithoutDesktop();

const HOTKEY = 'ctrl+space';
const BAR_FACTORS = [0.6, 0.85, 1.0, 0.7, 0.9, 0.75, 0.65];

// Keeps, after the overlay page's own handlers, what every level event left on the bars.
const OVERLAY_RECORDER = `
  const rec = window.__rec = { levels: [] };
  const bars = Array.from(document.querySelectorAll('.wave-bar'));
  await window.__VOXTRELL__.listen('audio-level', (e) => {
    window.__rec.levels.push({
      level: e.payload,
      heights: bars.map((b) => parseFloat(b.style.height)),
      colour: bars[0].style.backgroundColor,
    });
  });
  return true;`;

// every bar is max(3, sqrt(level) x 26 x factor x jitter) with jitter in [0.85, 1.15)
function barsFollow(sample) {
  const base = Math.sqrt(sample.level) * 26;
  return sample.heights.every((h, i) => {
    const low = base * BAR_FACTORS[i] * 0.85 - 0.01;
    const high = base * BAR_FACTORS[i] * 1.15 + 0.01;
    if (high < 3) return Math.abs(h - 3) < 0.01;
    return (h >= Math.max(3, low) - 0.01 && h <= high) || (low < 3 && Math.abs(h - 3) < 0.01);
  });
}

// `list` holds `wanted` in this order (others may lie between)
function inOrder(list, wanted) {
  let at = 0;
  for (const item of list) if (item === wanted[at]) at++;
  return at === wanted.length;
}

async function pageReady(program) {
  // the page registers its listeners right after its first loads
  await program.waitIn('main', 'the loaded settings',
    `return document.querySelector('.hotkey-badge') && document.querySelector('.hotkey-badge').textContent === ${JSON.stringify(HOTKEY)};`);
  await t.sleep(1000);
  await program.script('overlay', OVERLAY_RECORDER);
}

async function resetRecorders(program) {
  await program.script('main', 'window.__seen = {}; return true;');
  await program.script('overlay', 'window.__seen = {}; window.__rec.levels = []; return true;');
  await program.watchTexts('main', ['.mic-label', '.toast-container', '.recording-area .btn-danger']);
  await program.watchTexts('overlay', ['#status', '#timer']);
}

// One dictation; `start` and `stop` are the person's two actions (stop null: the page stops by
// itself). Checks everything a person sees and returns what it found.
async function dictation(program, target, speech, { start, stop, focusStays = true }) {
  await resetRecorders(program);
  const cleared = target.lines.length;
  target.send('clear');
  await t.waitFor('the cleared field', () => target.lines.slice(cleared).includes('CLEARED'));
  const field = await target.focus();

  await start();
  await program.waitIn('main', 'the recording label', `return document.querySelector('.mic-label').textContent === 'Aufnahme läuft...';`);
  await t.waitFor('the overlay shown', () => t.mapState(program.overlayWindow) === 'IsViewable');
  // a recording that ends by itself leaves the speech playing on; it is waited for below, so no
  // later test hears its rest in the microphone
  let playing = Promise.resolve();
  if (stop) {
    await t.playInto('feed_a', speech);
    await stop();
  } else {
    playing = t.playInto('feed_a', speech).catch(() => {});
  }

  await program.waitIn('main', 'the done label',
    `return (window.__seen['.mic-label'] || []).some((s) => s.text === 'Fertig! Text wurde eingefügt.');`, 120000);
  const entry = program.history().entries[0];
  assert(entry && typeof entry.raw_text === 'string' && entry.raw_text.length > 0, JSON.stringify(entry));
  console.log(`  pasted: "${entry.raw_text}" (${entry.duration_secs} s)`);
  await t.waitFor('the text in the other program', () => target.text() === entry.raw_text, 10000)
    .catch(() => assert.fail(`field "${target.text()}", history "${entry.raw_text}"`));
  if (focusStays) assert.strictEqual(t.activeWindow(), field, 'the focus left the other program');

  // the label returns to idle after the done state
  await program.waitIn('main', 'the idle label', `return document.querySelector('.mic-label').textContent === 'Aufnahme starten';`, 10000);
  const labels = await program.seenTexts('main', '.mic-label');
  assert(inOrder(labels, ['Aufnahme läuft...', 'Wird transkribiert...', 'Fertig! Text wurde eingefügt.', 'Aufnahme starten']),
    labels.join(' / '));
  const notices = await program.seenTexts('main', '.toast-container');
  assert(notices.some((n) => n.split('|').includes('Text wurde eingefügt')), notices.join(' / '));
  assert(!notices.some((n) => n.length && !n.split('|').every((x) => x === 'Text wurde eingefügt')), notices.join(' / '));

  // the overlay: its states in order, the time counting, the bars following the level, hidden at the end
  const states = await program.seenTexts('overlay', '#status');
  assert(inOrder(states, ['Aufnahme...', 'Wird transkribiert...', 'Fertig!']), states.join(' / '));
  const times = await program.seenTexts('overlay', '#timer');
  const levels = await program.script('overlay', 'return window.__rec.levels;');
  await t.waitFor('the overlay hidden', () => t.mapState(program.overlayWindow) === 'IsUnMapped', 20000);
  await playing;
  return { entry, times, levels };
}

function checkTimeAndLevels({ times, levels }, { minSeconds }) {
  // 00:00, 00:01, ... one step at a time
  const first = times.indexOf('00:00');
  assert(first >= 0, times.join(' '));
  const counted = times.slice(first).filter((x) => /^\d\d:\d\d$/.test(x));
  let n = 0;
  while (n + 1 < counted.length && counted[n + 1] === `00:${String(n + 1).padStart(2, '0')}`) n++;
  assert(n >= minSeconds, `the time counted to ${n} s only: ${times.join(' ')}`);

  assert(levels.length >= 20, `${levels.length} level events`);
  const wrong = levels.filter((s) => !barsFollow(s));
  assert.deepStrictEqual(wrong.slice(0, 3), [], 'bars that do not follow their level');
  // the speech moves the bars well above the floor, and silence does not
  const loud = levels.filter((s) => s.level > 0.05);
  assert(loud.length > 0, `no loud level: max ${Math.max(...levels.map((s) => s.level))}`);
  assert(loud.some((s) => s.heights[2] > 8), 'the middle bar never rose');
  console.log(`  time shown up to 00:${String(n).padStart(2, '0')}, ${levels.length} level events, ${loud.length} loud`);
}

async function main() {
  const { check, results } = t.checks();
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'voxtrell-dictation-'));
  const speech = t.makeSpeech(tmp);
  const speechSecs = t.speechSeconds(speech);
  const tray = new t.TrayClicker();
  const target = new t.PasteTarget();
  let program;
  try {
    // the notification area comes first, as on a desktop
    await tray.waitLine('WATCHING');
    program = await new t.Program({ model: true }).start();
    await pageReady(program);

    await check('a dictation by the global hotkey, the focus in another program', async () => {
      const found = await dictation(program, target, speech, {
        start: async () => t.pressKeys(HOTKEY),
        stop: async () => t.pressKeys(HOTKEY),
      });
      checkTimeAndLevels(found, { minSeconds: Math.floor(speechSecs) - 1 });
      assert(found.entry.duration_secs >= speechSecs - 0.1, `${found.entry.duration_secs} s recorded`);
    });

    await check('a dictation by the tray item "Aufnahme starten"', async () => {
      const found = await dictation(program, target, speech, {
        start: () => tray.click('Aufnahme starten'),
        // the item keeps its label; the page decides what a click does
        stop: () => tray.click('Aufnahme starten'),
      });
      checkTimeAndLevels(found, { minSeconds: Math.floor(speechSecs) - 1 });
    });

    await check('a dictation by the record button', async () => {
      const button = () => program.use('main').then(() => program.session.findElement(By.css('.mic-button')));
      const found = await dictation(program, target, speech, {
        start: async () => (await button()).click(),
        stop: async () => (await button()).click(),
      });
      checkTimeAndLevels(found, { minSeconds: Math.floor(speechSecs) - 1 });
    });

    // The record button leaves the main window focused: a Ctrl+V would go into our own page,
    // so the text stays on the clipboard and the page says so, as with auto-paste off.
    await check('a dictation by the record button with the main window focused only copies', async () => {
      // the earlier dictation's notice goes first
      await program.waitIn('main', 'no notice left', `return document.querySelectorAll('.toast').length === 0;`, 15000);
      await resetRecorders(program);
      const cleared = target.lines.length;
      target.send('clear');
      await t.waitFor('the cleared field', () => target.lines.slice(cleared).includes('CLEARED'));
      t.run('xdotool', ['windowactivate', '--sync', program.mainWindow]);
      await t.waitFor('the main window focused', () => t.activeWindow() === program.mainWindow);
      const logBefore = program.log().length;
      const button = () => program.use('main').then(() => program.session.findElement(By.css('.mic-button')));
      await (await button()).click();
      await program.waitIn('main', 'the recording label', `return document.querySelector('.mic-label').textContent === 'Aufnahme läuft...';`);
      await t.playInto('feed_a', speech);
      await (await button()).click();
      await program.waitIn('main', 'the done label',
        `return (window.__seen['.mic-label'] || []).some((s) => s.text === 'Fertig! Text ist in der Zwischenablage.');`, 120000);
      const entry = program.history().entries[0];
      assert(entry && entry.raw_text.length > 0, JSON.stringify(entry));
      assert.strictEqual(t.run('xclip', ['-o', '-selection', 'clipboard']), entry.raw_text);
      const notices = await program.seenTexts('main', '.toast-container');
      assert(notices.some((n) => n.split('|').includes('In Zwischenablage kopiert')), notices.join(' / '));
      assert(!notices.some((n) => n.split('|').includes('Text wurde eingefügt')), notices.join(' / '));
      const log = program.log().slice(logBefore);
      assert(log.includes('Der Fokus liegt in einem Fenster von Voxtrell; der Text bleibt in der Zwischenablage'), log);
      assert(!log.includes('Text erfolgreich eingefügt'), log);
      assert.strictEqual(target.text(), '', 'the text reached the other program');
      await program.waitIn('main', 'the idle label', `return document.querySelector('.mic-label').textContent === 'Aufnahme starten';`, 10000);
    });

    await program.stop();
    program.remove();
    program = null;

    await check('a stored maximum duration of 2 s ends the recording by itself', async () => {
      program = await new t.Program({ model: true, settings: { max_duration_secs: 2 } }).start();
      await pageReady(program);
      const found = await dictation(program, target, speech, { start: async () => t.pressKeys(HOTKEY), stop: null });
      // The page counts from the press, so its stop comes 2 s after it; how much of that the
      // capture hears depends on how soon the sound server starts it, which on a busy machine
      // takes a while. So: the stop came at the maximum, and everything captured was kept.
      const labels = await program.script('main', "return window.__seen['.mic-label'];");
      const at = (text) => (labels.find((l) => l.text === text) || {}).at;
      const shownSecs = (at('Wird transkribiert...') - at('Aufnahme läuft...')) / 1000;
      assert(shownSecs >= 1.9 && shownSecs < 3.5, `the page stopped after ${shownSecs} s`);
      const log = program.log();
      const when = (line) => {
        const m = new RegExp(`^\\[([^\\]]+)\\] \\[[^\\]]+\\] \\[info\\] ${line}`, 'm').exec(log);
        assert(m, `no log line "${line}"`);
        return Date.parse(m[1].replace(' ', 'T'));
      };
      const capturedSecs = (when('Aufnahme gestoppt') - when('Audio-Aufnahme gestartet')) / 1000;
      const secs = found.entry.duration_secs;
      assert(secs >= capturedSecs - 0.2 && secs < 3.5, `${secs} s recorded of ${capturedSecs} s captured`);
      console.log(`  stopped after ${shownSecs} s on the page; ${capturedSecs} s captured, ${secs} s recorded`);
      assert.strictEqual(log.split('[voxtrell_lib] [info] Aufnahme gestartet').length - 1, 1, log);
      assert.strictEqual(log.split('[voxtrell_lib] [info] Aufnahme gestoppt').length - 1, 1, log);
    });
  } finally {
    if (program) {
      if (results.failed) console.log(program.log());
      await program.stop();
      program.remove();
    }
    await target.stop();
    await tray.stop();
    removeTree(tmp);
  }
  return tally(results);
}

runMain(main);
