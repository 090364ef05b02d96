// The general tab in the real program: choices land in settings.json at once, the interface
// language switches without a reload, and a key combination pressed into the capture box with
// real key events (Super included) becomes the global hotkey that another program's keyboard
// focus then reaches.
// Environment: VOXTRELL_BIN. Exits 77 (skipped) without a display.
'use strict';
const { spawn } = require('child_process');
const { Key } = require('selenium-webdriver');
const { assert, checks, skipWithoutDisplay, startProgram, waitFor, xdotool } = require('./program_session.js');
const { runMain, tally } = require('./ports.js');

skipWithoutDisplay();

// Keys are sent to whichever window has the focus; this one is the program's main window.
// (GTK's hidden leader window carries the same name)
function activateMainWindow() {
  const ids = xdotool('search', '--sync', '--onlyvisible', '--name', '^Voxtrell$').split('\n');
  xdotool('windowactivate', '--sync', ids[0]);
  assert.strictEqual(xdotool('getactivewindow'), ids[0]);
  return ids[0];
}

async function main() {
  const program = await startProgram({ modelFile: true });
  const { results, check } = checks();
  let other;
  try {
    await program.chooseTab('general');

    await check('the chosen input device is stored at once', async () => {
      const options = await waitFor(async () => {
        const list = await program.session.executeScript(
          `return Array.from(document.querySelectorAll('select[data-field="audio_device"] option'),
                             (o) => [o.value, o.textContent])`);
        return list.length > 1 && list;
      }, 'the input devices of the test desktop');
      assert.deepStrictEqual(options[0], ['', 'Standard']);
      const marked = options.find(([, text]) => text.endsWith(' (Standard)'));
      const [value] = marked || options[options.length - 1];
      await program.click(`select[data-field="audio_device"] option[value="${value}"]`);
      await program.settingsHold({ audio_device: value });
    });

    await check('the theme is stored and applied at once', async () => {
      await program.click('select[data-field="theme"] option[value="dark"]');
      await program.settingsHold({ theme: 'dark' });
      assert.strictEqual(await program.session.executeScript('return document.documentElement.dataset.theme'), 'dark');
    });

    await check('a typed maximum duration is stored within 10 to 600, and the field shows what was stored', async () => {
      const css = 'input[data-field="max_duration_secs"]';
      const shown = () => program.session.executeScript('return document.querySelector(arguments[0]).value', css);
      assert.strictEqual(await shown(), '300');
      // typed over the whole field, then left with Tab
      for (const [typed, stored] of [['0', 10], ['100000', 600], ['', 600], ['305', 305], ['12.6', 13], ['600', 600]]) {
        const field = await program.find(css);
        await field.click();
        // the chord in a call of its own: the driver loses the key sent right after its release
        await field.sendKeys(Key.chord(Key.CONTROL, 'a'));
        await field.sendKeys(typed || Key.BACK_SPACE, Key.TAB);
        await program.settingsHold({ max_duration_secs: stored });
        await waitFor(async () => (await shown()) === String(stored), `the field showing ${stored} after "${typed}"`);
      }
    });

    await check('the interface language switches every table text at once, without a reload', async () => {
      await program.session.executeScript('window.__sameDocument = true');
      const before = await program.texts('.general-tab .label');
      assert.strictEqual(before[0], 'Eingabegerät');
      await program.click('select[data-field="ui_language"] option[value="en"]');
      await program.settingsHold({ ui_language: 'en' });
      await program.waitText('.tab-title', 'General');
      const labels = await program.texts('.general-tab .label');
      const want = ['Input Device', 'Recognition Language', 'Interface', 'Theme', 'Keyboard Shortcut', 'Auto-paste',
        'Maximum Recording Duration'];
      // the monitor row is there only on a desktop with two or more screens
      if (labels.length === 8) want.splice(1, 0, 'Recording Overlay Monitor');
      assert.deepStrictEqual(labels, want);
      assert.strictEqual(await program.text('.mic-label'), 'Start Recording');
      assert.strictEqual(await program.text('.duration-unit'), 'seconds');
      const tooltips = await program.session.executeScript(
        "return Array.from(document.querySelectorAll('.tabs .tab'), (t) => t.title)");
      assert.deepStrictEqual(tooltips, ['Dashboard', 'General', 'Speech Model', 'Text Cleanup', 'Dictionary', 'History', 'About Voxtrell']);
      assert.strictEqual(await program.session.executeScript('return window.__sameDocument === true'), true);
    });

    await check('a combination pressed into the capture box becomes the stored hotkey', async () => {
      await program.click('.hotkey-capture');
      // the interface is English since the language check
      await program.waitText('.hotkey-capture .capture-hint', 'Press a key combination...');
      activateMainWindow();
      // a modifier alone and a plain letter do not end the capture
      xdotool('key', 'shift');
      xdotool('key', 'a');
      xdotool('key', 'ctrl+shift+F7');
      await program.settingsHold({ hotkey: 'ctrl+shift+f7' });
      await program.waitText('.hotkey-badge', 'ctrl+shift+f7');
      assert.strictEqual(await program.text('.hotkey-capture'), 'ctrl+shift+f7');
    });

    await check('that combination pressed in another program toggles a recording', async () => {
      await program.session.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        window.__toggles = 0;
        window.__VOXTRELL__.listen('toggle-recording', () => { window.__toggles += 1; }).then(() => done());`);
      other = spawn('xmessage', ['-name', 'voxtrell-other-program', 'Ein anderes Programm'], { stdio: 'ignore' });
      const id = xdotool('search', '--sync', '--classname', 'voxtrell-other-program').split('\n')[0];
      xdotool('windowactivate', '--sync', id);
      assert.strictEqual(xdotool('getactivewindow'), id);
      xdotool('key', 'ctrl+shift+F7');
      await waitFor(() => program.session.executeScript('return window.__toggles === 1'), 'one toggle-recording');
      const state = await waitFor(() => program.session.executeScript(
        "const b = document.querySelector('.mic-button'); return b && !b.classList.contains('status-idle') && b.className"),
      'the record state to leave idle');
      assert.match(state, /status-(recording|error)/);
      // the extra button ends the recording again
      await program.click('.recording-area .btn-danger');
      await waitFor(() => program.session.executeScript(
        "return document.querySelector('.mic-button').classList.contains('status-idle')"), 'idle again');
    });

    // The page's key events carry no metaKey for Super: only Super's own keydown and keyup say
    // that it is held. A capture without it would take F9 alone from every other program.
    await check('Super held with real X key events is part of the captured hotkey', async () => {
      for (const [held, key, want] of [
        [['super'], 'F9', 'super+f9'],
        [['super', 'shift'], 's', 'super+shift+s'],
        [['super'], 'a', 'super+a'],
      ]) {
        await program.click('.hotkey-capture');
        await program.waitText('.hotkey-capture .capture-hint', 'Press a key combination...');
        activateMainWindow();
        xdotool('keydown', ...held);
        try {
          xdotool('key', key);
        } finally {
          xdotool('keyup', ...held.slice().reverse());
        }
        await program.settingsHold({ hotkey: want });
        await program.waitText('.hotkey-badge', want);
      }
    });
  } finally {
    if (other) other.kill('SIGTERM');
    await program.stop();
    if (results.failed) console.log(program.log());
    program.cleanup();
  }
  return tally(results);
}

runMain(main);
