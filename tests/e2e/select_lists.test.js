// The open list of a select in the real program, as the screen shows it: the web view draws it
// with the desktop toolkit's menu, so it follows the page's palette only through the toolkit's
// dark preference. A stored dark theme gives a dark list from the start; choosing light, the
// system's theme and dark again on the general tab turns it each time. The list is opened with
// a real click and photographed from the root window.
// Environment: VOXTRELL_BIN; VOXTRELL_LIST_SHOTS: a folder for the shots. Exits 77 (skipped)
// without a display.
'use strict';
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const { assert, checks, skipWithoutDisplay, startProgram, waitFor, xdotool } = require('./program_session.js');
const { runMain, tally } = require('./ports.js');

skipWithoutDisplay();

const run = (cmd, args) => execFileSync(cmd, args, { encoding: 'utf8' });

// The root window's mapped override-redirect children of the program's class (its popups), with
// their place.
function popups() {
  const out = [];
  for (const line of run('xwininfo', ['-root', '-children']).split('\n')) {
    const m = /^\s+(0x[0-9a-f]+) .*\("voxtrell" "Voxtrell"\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)/.exec(line);
    if (!m) continue;
    const info = run('xwininfo', ['-id', m[1]]);
    if (!/Map State: IsViewable/.test(info) || !/Override Redirect State: yes/.test(info)) continue;
    const [width, height, x, y] = m.slice(2).map(Number);
    out.push({ id: m[1], width, height, x, y });
  }
  return out;
}

// The most frequent colour of a part of the screen, and the part itself as PNG.
function commonColour(place, shot) {
  const crop = `${place.width}x${place.height}+${place.x}+${place.y}`;
  execFileSync('import', ['-window', 'root', '-crop', crop, '+repage', shot]);
  const rgb = execFileSync('convert', [shot, '-depth', '8', 'rgb:-']);
  const counts = new Map();
  for (let i = 0; i + 2 < rgb.length; i += 3) {
    const key = (rgb[i] << 16) | (rgb[i + 1] << 8) | rgb[i + 2];
    counts.set(key, (counts.get(key) || 0) + 1);
  }
  const [key] = [...counts.entries()].reduce((a, b) => (b[1] > a[1] ? b : a));
  return [key >> 16, (key >> 8) & 0xff, key & 0xff];
}
const luminance = ([r, g, b]) => 0.2126 * r + 0.7152 * g + 0.0722 * b;

async function main() {
  const program = await startProgram({ settings: { theme: 'dark' } });
  const s = program.session;
  const keep = process.env.VOXTRELL_LIST_SHOTS;
  const { results, check } = checks();
  try {
    await program.chooseTab('general');

    // Opens the theme select's list with a real click, photographs it and closes it again; the
    // list's own background is its most frequent colour (one of its three rows is highlighted).
    const listColour = async (name) => {
      const main = xdotool('search', '--onlyvisible', '--name', '^Voxtrell$').split('\n')[0];
      xdotool('windowactivate', '--sync', main);
      const [x, y, width, height] = await s.executeScript(
        `const r = document.querySelector('select[data-field="theme"]').getBoundingClientRect();
         return [r.left, r.top, r.width, r.height].map(Math.round)`);
      assert.deepStrictEqual(popups(), [], 'a list is open already');
      xdotool('mousemove', '--window', main, String(x + Math.round(width / 2)), String(y + Math.round(height / 2)), 'click', '1');
      const [list] = await waitFor(() => {
        const open = popups().filter((p) => Math.abs(p.width - width) <= 4 && p.height > 2 * height);
        return open.length === 1 && open;
      }, 'the open list of the theme select');
      try {
        const shot = path.join(program.tmp, `${name}.png`);
        const colour = commonColour(list, shot);
        if (keep) fs.copyFileSync(shot, path.join(keep, `list-${name}.png`));
        return colour;
      } finally {
        xdotool('key', 'Escape');
        await waitFor(() => popups().length === 0, 'the list closed');
      }
    };
    const palette = () => s.executeScript('return document.documentElement.dataset.theme');
    // the list may follow a moment after the page
    const expectList = async (name, dark) => {
      const wanted = (colour) => (dark ? luminance(colour) < 80 : luminance(colour) > 200);
      let colour;
      const end = Date.now() + 10000;
      do colour = await listColour(name);
      while (!wanted(colour) && Date.now() < end);
      assert.ok(wanted(colour), `${name}: a ${dark ? 'dark' : 'light'} list, not rgb(${colour})`);
    };

    await check('a stored dark theme gives a dark list from the start', async () => {
      assert.strictEqual(await palette(), 'dark');
      await expectList('dark-at-start', true);
    });

    await check('choosing light, the system theme and dark again turns the list each time', async () => {
      for (const theme of ['light', 'system', 'dark']) {
        await program.click(`select[data-field="theme"] option[value="${theme}"]`);
        await program.settingsHold({ theme });
        // the page resolves "system" with the program's own query, as the list does
        const page = await waitFor(async () => {
          const p = await palette();
          return (theme === 'system' || p === theme) && p;
        }, `the page's palette for ${theme}`);
        await expectList(theme, page === 'dark');
      }
    });
  } finally {
    await program.stop();
    if (results.failed) console.log(program.log());
    program.cleanup();
  }
  return tally(results);
}

runMain(main);
