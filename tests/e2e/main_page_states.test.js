// The main page of the real program in states a person meets besides a dictation: a start that
// fails for want of a microphone, and the theme and interface language taken from settings.json.
// Environment: VOXTRELL_BIN, VOXTRELL_LAUNCHER. Exits 77 (skipped) without the test desktop.
'use strict';
const assert = require('assert');
const { By } = require('selenium-webdriver');
const t = require('./support');
const { runMain, tally } = require('./ports.js');

t.skipWithoutDesktop();

const texts = (program, selector) =>
  program.script('main', 'return Array.from(document.querySelectorAll(arg)).map((e) => e.textContent.trim());', selector);

async function withProgram(options, fn) {
  const program = new t.Program(options);
  try {
    await program.start();
    await fn(program);
  } catch (e) {
    console.log(program.log());
    throw e;
  } finally {
    await program.stop();
    program.remove();
  }
}

async function main() {
  const { check, results } = t.checks();
  const silent = new t.SilentSoundServer();
  try {
    const server = await silent.start();

    await check('a start without a microphone shows its error and "OK" until "OK" is pressed, which tells no cancel', async () => {
      await withProgram({ model: 'file', env: { PULSE_SERVER: server } }, async (program) => {
        await program.waitIn('main', 'the loaded settings', `return document.querySelector('.hotkey-badge').textContent === 'ctrl+space';`);
        await t.sleep(500);
        await program.session.findElement(By.css('.mic-button')).click();
        await program.waitIn('main', 'the error notice',
          `return Array.from(document.querySelectorAll('.toast.toast-error')).map((e) => e.textContent.trim()).join('|') === 'Kein Mikrofon gefunden';`);
        // no time-out: the error stays until the person answers it
        await t.sleep(6000);
        assert.deepStrictEqual(await texts(program, '.recording-area .btn-danger'), ['OK']);
        assert.deepStrictEqual(await texts(program, '.mic-label'), ['Aufnahme starten']);
        assert.deepStrictEqual(await texts(program, '.mic-button.status-error'), ['']);
        await program.session.findElement(By.css('.recording-area .btn-danger')).click();
        await program.waitIn('main', 'the idle state', `return !!document.querySelector('.mic-label.status-idle');`);
        assert.deepStrictEqual(await texts(program, '.recording-area .btn-danger'), []);
        assert.deepStrictEqual(await texts(program, '.mic-label.status-idle'), ['Aufnahme starten']);
        // nothing was recording: "OK" tells no cancel
        await t.sleep(500);
        assert.deepStrictEqual(await texts(program, '.toast.toast-warning'), []);
      });
    });

    // stored settings, the root's theme attribute, the record label, a German label that must be gone
    const rows = [
      [{ theme: 'dark', ui_language: 'en' }, 'dark', 'Start Recording', 'Aufnahme starten'],
      [{ theme: 'light', ui_language: 'fr' }, 'light', 'Start Recording', 'Aufnahme starten'],
      // a region is no table of its own
      [{ theme: 'light', ui_language: 'de-AT' }, 'light', 'Start Recording', 'Aufnahme starten'],
      [{ theme: 'dark', ui_language: 'de' }, 'dark', 'Aufnahme starten', 'Start Recording'],
    ];
    for (const [settings, theme, idle, gone] of rows) {
      await check(`settings ${JSON.stringify(settings)}: data-theme "${theme}" and "${idle}"`, async () => {
        await withProgram({ settings, model: 'file', env: { PULSE_SERVER: server } }, async (program) => {
          await program.waitIn('main', 'the stored language', `return document.querySelector('.mic-label').textContent === ${JSON.stringify(idle)};`);
          assert.strictEqual(await program.script('main', "return document.documentElement.getAttribute('data-theme');"), theme);
          // a start fails here (no microphone); the labels of the two states and the German literals
          await program.script('main', `document.querySelector('.mic-button').click(); return true;`);
          await program.waitIn('main', 'the error state', `return !!document.querySelector('.mic-button.status-error');`);
          assert.deepStrictEqual(await texts(program, '.recording-area .btn-danger'), ['OK']);
          assert.deepStrictEqual(await texts(program, '.toast-error'), ['Kein Mikrofon gefunden']);
          assert.deepStrictEqual(await texts(program, '.app-version'), ['v1.0']);
          const all = await program.script('main', 'return document.body.innerText;');
          assert(!all.includes(gone), all);
        });
      });
    }
  } finally {
    await silent.stop();
  }
  return tally(results);
}

runMain(main);
