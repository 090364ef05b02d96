// The look of the main page in the real web view, read back as computed styles: both palettes
// (and light for any other theme text), the dark record button and its red-based ring, the select
// chevron, the size of small buttons, the notice stack's place and order and the gaps in it that
// let clicks through, notices that fit the narrow window, color-scheme by palette, and a complete
// page without the web-font service.
// Environment: VOXTRELL_BIN. Exits 77 (skipped) without a display.
'use strict';
const dns = require('dns').promises;
const { assert, checks, skipWithoutDisplay, startProgram, waitFor } = require('./program_session.js');
const { runMain, tally } = require('./ports.js');

skipWithoutDisplay();

const PALETTE = {
  //                  light        dark
  '--bg-primary': ['#ededf0', '#1c1c1e'],
  '--bg-secondary': ['#f5f5f7', '#2c2c2e'],
  '--text-primary': ['#333333', '#f5f5f7'],
  '--text-secondary': ['#666666', '#a1a1a6'],
  '--text-dimmed': ['#8e8e93', '#636366'],
  '--accent': ['#0066ff', '#0a84ff'],
  '--accent-hover': ['#0052cc', '#409cff'],
  '--accent-light': ['#e6f0ff', '#0a84ff26'],
  '--success': ['#28a745', '#30d158'],
  '--warning': ['#ffc107', '#ffd60a'],
  '--error': ['#dc3545', '#ff453a'],
  '--border': ['#d1d1d6', '#3a3a3c'],
  '--grid-color': ['#0000000a', '#ffffff08'],
};
// the same palette as the elements use it
const USED = [
  ['body', 'backgroundColor', ['rgb(237, 237, 240)', 'rgb(28, 28, 30)']],
  ['.tabs', 'backgroundColor', ['rgb(245, 245, 247)', 'rgb(44, 44, 46)']],
  ['.mic-label', 'color', ['rgb(102, 102, 102)', 'rgb(161, 161, 166)']],
  ['.tab.active', 'borderBottomColor', ['rgb(0, 102, 255)', 'rgb(10, 132, 255)']],
];

const STORE = "document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('app')";

const history = {
  next_id: 2,
  entries: [{ id: 1, timestamp: '2026-12-01 10:00:00', raw_text: 'Hallo Welt', cleaned_text: null, model: 'base', duration_secs: 1.5 }],
};

async function main() {
  const program = await startProgram({ files: { 'history.json': history }, modelFile: true });
  const s = program.session;
  const run = (script, ...args) => s.executeScript(script, ...args);
  // null removes the attribute
  const setTheme = (value) =>
    run(`const root = document.documentElement;
         if (arguments[0] === null) root.removeAttribute('data-theme');
         else root.setAttribute('data-theme', arguments[0]);`, value);
  // colours change over transitions of up to 0.25 s: read until the value stays as wanted
  const eventually = async (read, want, what) => {
    let last;
    const end = Date.now() + 3000;
    do {
      last = await read();
      if (JSON.stringify(last) === JSON.stringify(want)) return;
      await new Promise((r) => setTimeout(r, 100));
    } while (Date.now() < end);
    assert.deepStrictEqual(last, want, what);
  };
  const { results, check } = checks();
  try {
    await check('every palette variable and its use: light, dark, and light for other values', async () => {
      for (const [theme, column] of [['light', 0], ['dark', 1], ['blue', 0], [null, 0]]) {
        await setTheme(theme);
        const got = await run(
          `const st = getComputedStyle(document.documentElement);
           return Object.fromEntries(arguments[0].map((v) => [v, st.getPropertyValue(v).trim().toLowerCase()]))`,
          Object.keys(PALETTE));
        const want = Object.fromEntries(Object.entries(PALETTE).map(([v, pair]) => [v, pair[column]]));
        assert.deepStrictEqual(got, want, `data-theme ${JSON.stringify(theme)}`);
        await eventually(
          () => run('return arguments[0].map(([css, prop]) => getComputedStyle(document.querySelector(css))[prop])', USED),
          USED.map((u) => u[2][column]), `used colours, data-theme ${JSON.stringify(theme)}`);
      }
    });

    await check('the select chevron is #666 in both palettes', async () => {
      await program.chooseTab('general');
      for (const theme of ['light', 'dark']) {
        await setTheme(theme);
        const look = await run(
          `const st = getComputedStyle(document.querySelector('select.select'));
           return [decodeURIComponent(st.backgroundImage).match(/stroke='([^']*)'/)[1], st.backgroundPositionX,
                   st.backgroundSize, st.paddingRight, st.appearance || st.webkitAppearance]`);
        assert.deepStrictEqual(look, ['#666', 'calc(100% - 12px)', '12px 12px', '36px', 'none'], theme);
      }
      await setTheme('light');
    });

    await check('dark record button: --error #ff453a with a ring based on #dc3545; cancel button of normal size', async () => {
      await setTheme('dark');
      await program.chooseTab('dashboard');
      await program.click('.mic-button');
      await waitFor(() => run("return document.querySelector('.mic-button.status-recording') !== null"), 'a recording');
      await eventually(
        () => run("const b = getComputedStyle(document.querySelector('.mic-button')); return [b.backgroundColor, b.color]"),
        ['rgb(255, 69, 58)', 'rgb(255, 255, 255)'], 'the recording button');
      const look = await run(
        `const b = getComputedStyle(document.querySelector('.mic-button'));
         const c = getComputedStyle(document.querySelector('.recording-area .btn'));
         return { animation: [b.animationName, b.animationDuration, b.animationIterationCount],
                  ring: b.boxShadow, cancel: [c.paddingTop, c.paddingLeft, c.fontSize] }`);
      assert.deepStrictEqual(look.animation.slice(1), ['1.5s', 'infinite']);
      assert.match(look.ring, /rgba\(220, 53, 69, [0-9.]+\)/);
      assert.deepStrictEqual(look.cancel, ['8px', '16px', '14px']);
      // the ring's key frames themselves: red-based at start, middle and end
      const frames = await run(
        `const name = arguments[0];
         for (const sheet of document.styleSheets) {
           if (!sheet.href || !sheet.href.startsWith(location.origin)) continue; // the font service's
           for (const rule of sheet.cssRules)
             if (rule.type === CSSRule.KEYFRAMES_RULE && rule.name === name)
               return Array.from(rule.cssRules, (f) => [f.keyText, f.style.boxShadow]);
         }
         return null`, look.animation[0]);
      // (the minifier may shorten "0 0 0 0" to "0 0")
      assert.deepStrictEqual(
        frames.map(([at, shadow]) => [at.replace(/\s/g, ''), shadow.replace(/( 0px)+$/, '')]),
        [['0%,100%', 'rgba(220, 53, 69, 0.4)'], ['50%', 'rgba(220, 53, 69, 0) 0px 0px 0px 16px']]);
      await program.click('.recording-area .btn-danger');
      await waitFor(() => run("return document.querySelector('.mic-button.status-idle') !== null"), 'idle again');
      await setTheme('light');
    });

    await check('small buttons are small only inside the settings panel', async () => {
      await program.chooseTab('history');
      const sizes = await waitFor(() => run(
        `const b = document.querySelector('.settings-panel .btn-sm');
         if (!b) return null;
         const st = getComputedStyle(b);
         return [st.paddingTop, st.paddingLeft, st.fontSize]`), 'a small button in the history tab');
      assert.deepStrictEqual(sizes, ['4px', '8px', '11px']);
    });

    await check('notices: 24 px from the bottom right, newest on top, clicks between them reach the page', async () => {
      await program.chooseTab('dashboard');
      await run(`['erste', 'zweite', 'dritte'].forEach((m) => ${STORE}.addToast(m, 'success', 60000))`);
      // the enter transition lasts 0.3 s
      const geometry = await waitFor(async () => {
        const g = await run(
          `const c = document.querySelector('.toast-container');
           const toasts = Array.from(c.querySelectorAll('.toast'));
           const r = (e) => e.getBoundingClientRect();
           return { bottom: innerHeight - r(c).bottom, right: innerWidth - r(c).right, z: getComputedStyle(c).zIndex,
                    order: toasts.map((t) => [t.textContent.trim(), Math.round(r(t).top), Math.round(r(t).bottom)]),
                    settled: toasts.every((t) => getComputedStyle(t).opacity === '1') }`);
        return g.settled && g.order.length === 3 && g;
      }, 'three notices in place');
      assert.deepStrictEqual([geometry.bottom, geometry.right, geometry.z], [24, 24, '9999']);
      const [first, second, third] = geometry.order;
      assert.deepStrictEqual([first[0], second[0], third[0]], ['erste', 'zweite', 'dritte']);
      assert.ok(third[2] < second[1] && second[2] < first[1], `newest on top: ${JSON.stringify(geometry.order)}`);
      assert.strictEqual(second[1] - third[2], 8, 'gap 8 px');
      // a real click into the gap between the two newest notices
      const x = await run("const r = document.querySelector('.toast').getBoundingClientRect(); return Math.round(r.right - 20)");
      const y = Math.round((third[2] + second[1]) / 2);
      await run("window.__clicked = null; document.addEventListener('click', (e) => { window.__clicked = e.target.closest('.toast-container') ? 'stack' : e.target.className || e.target.tagName; }, { once: true, capture: true })");
      await s.actions().move({ origin: 'viewport', x, y }).click().perform();
      const target = await waitFor(() => run('return window.__clicked'), 'the click');
      assert.notStrictEqual(target, 'stack');
      assert.deepStrictEqual(await run(`return ${STORE}.toasts.length`), 3, 'no notice was clicked away');
      // a click on a notice still removes it
      await s.actions().move({ origin: 'viewport', x, y: Math.round((third[1] + third[2]) / 2) }).click().perform();
      await waitFor(async () => (await run(`return ${STORE}.toasts.map((t) => t.message).join()`)) === 'erste,zweite', 'the newest notice removed');
    });

    await check('notices fit the 380 px window, long addresses included, and keep 360 px where there is room', async () => {
      await run(`${STORE}.toasts.splice(0)`);
      await waitFor(() => run("return document.querySelectorAll('.toast').length === 0"), 'no notice left');
      const messages = [
        'Fehler beim Herunterladen: error sending request for url ' +
          '(https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-base.bin): Could not resolve host: huggingface.co',
        'Fehler beim Speichern der Einstellungen: kein Platz mehr auf dem Datenträger',
        'Modell "base" heruntergeladen',
      ];
      await run(`arguments[0].forEach((m) => ${STORE}.addToast(m, 'error', 60000))`, messages);
      // measured once the enter transition has left the notices at full size
      const measure = () => waitFor(() => run(
        `const toasts = Array.from(document.querySelectorAll('.toast'));
         if (toasts.length !== 3 || !toasts.every((t) => getComputedStyle(t).transform === 'none')) return null;
         return { width: innerWidth, toasts: toasts.map((t) => {
           const box = t.getBoundingClientRect();
           const range = document.createRange();
           range.selectNodeContents(t.querySelector('.toast-message'));
           const lines = Array.from(range.getClientRects());
           return { left: box.left, right: box.right, width: box.width,
                    textRight: Math.max(...lines.map((l) => l.right)), textLeft: Math.min(...lines.map((l) => l.left)),
                    lines: new Set(lines.map((l) => Math.round(l.top))).size };
         }) }`), 'three notices at full size');
      const narrow = await measure();
      assert.strictEqual(narrow.width, 380);
      for (const [i, t] of narrow.toasts.entries()) {
        const what = `${messages[i].slice(0, 30)}: ${JSON.stringify(t)}`;
        assert.ok(t.left >= 0 && t.right <= narrow.width - 24 + 0.5, `the notice lies in the window, ${what}`);
        assert.ok(t.textLeft >= t.left && t.textRight <= t.right - 16 + 0.5, `the text stays inside its notice, ${what}`);
      }
      assert.ok(narrow.toasts[0].lines >= 3 && narrow.toasts[1].lines >= 2, JSON.stringify(narrow.toasts));
      assert.strictEqual(Math.round(narrow.toasts[0].left), 24, 'a full notice keeps the margin on the left too');
      // where the window is wide enough the notice is 360 px at most, as before
      const rect = await s.manage().window().getRect();
      try {
        await s.manage().window().setRect({ width: 700, height: rect.height });
        await waitFor(() => run('return innerWidth === 700'), 'a 700 px window');
        const wide = await measure();
        assert.strictEqual(Math.round(wide.toasts[0].width), 360);
        assert.strictEqual(Math.round(wide.toasts[0].right), 700 - 24);
      } finally {
        await s.manage().window().setRect({ width: rect.width, height: rect.height });
        await waitFor(() => run('return innerWidth === 380'), 'the 380 px window again');
      }
      await run(`${STORE}.toasts.splice(0)`);
    });

    await check("color-scheme follows the palette, so the engine's own control parts do too", async () => {
      await program.chooseTab('general');
      for (const [theme, want] of [['dark', 'dark'], ['light', 'light'], ['blue', 'light'], [null, 'light']]) {
        await setTheme(theme);
        const got = await run(
          `return [getComputedStyle(document.documentElement).colorScheme,
                   getComputedStyle(document.querySelector('.duration-input input[type="number"]')).colorScheme,
                   getComputedStyle(document.querySelector('select.select')).colorScheme]`);
        assert.deepStrictEqual(got, [want, want, want], `data-theme ${JSON.stringify(theme)}`);
      }
      await setTheme('light');
    });

    await check('without the web-font service the page is complete in the fallback font', async () => {
      const resolved = await dns.lookup('fonts.googleapis.com').then(() => true, () => false);
      const page = await run(
        `const box = (css) => { const r = document.querySelector(css).getBoundingClientRect(); return [Math.round(r.width), Math.round(r.height)]; };
         const canvas = document.createElement('canvas').getContext('2d');
         const width = (font) => { canvas.font = font; return canvas.measureText('Aufnahme starten 0123456789').width; };
         return { ready: document.readyState, button: box('.mic-button'), tabs: document.querySelectorAll('.tabs .tab').length,
                  footer: box('.app-footer')[1] > 0, family: getComputedStyle(document.body).fontFamily,
                  fallback: width('14px Inter, sans-serif') === width('14px sans-serif') }`);
      assert.deepStrictEqual(
        { ready: page.ready, button: page.button, tabs: page.tabs, footer: page.footer },
        { ready: 'complete', button: [120, 120], tabs: 7, footer: true });
      assert.match(page.family, /^"?Inter"?, -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif$/);
      if (!resolved) assert.strictEqual(page.fallback, true, 'Inter cannot have come from the service');
    });
  } finally {
    await program.stop();
    if (results.failed) console.log(program.log());
    program.cleanup();
  }
  return tally(results);
}

runMain(main);
