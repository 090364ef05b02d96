// Script time of one "audio-level" event on the overlay page, in the real web view.
// Starts the program through WebKitWebDriver (VOXTRELL_AUTOMATION=1), starts a recording from the
// main page so the overlay is shown and levels flow, then on the overlay page dispatches levels
// through the page object's event path (the one the native side's events take) and times them
// with performance.now().
// Afterwards it cancels the recording (the overlay is hidden without a state event), hides the main
// window as its close button does, and reports the CPU time the program's processes use while idle.
// Usage: node bench/pages/overlay_level_bench.js [events=1000] [rounds=7] [idle_seconds=60]
// Needs a desktop with a microphone (DISPLAY set, e.g. the test desktop of scripts/testenv/env.sh)
// and the built program (scripts/build.sh); selenium-webdriver comes from tests/e2e.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync, spawn } = require('child_process');

const root = path.resolve(__dirname, '..', '..');
const { Builder } = require(path.join(root, 'tests', 'e2e', 'node_modules', 'selenium-webdriver'));
const { sleep, freeAddress, driverReady: statusOk } = require('../../tests/e2e/ports.js');
const BIN = process.env.VOXTRELL_BIN || path.join(root, 'build', 'voxtrell');
const EVENTS = Number(process.argv[2] || 1000);
const ROUNDS = Number(process.argv[3] || 7);
const IDLE = Number(process.argv[4] || 60);

const run = (cmd, args) => {
  try { return execFileSync(cmd, args, { encoding: 'utf8' }).trim(); } catch { return ''; }
};
const descendants = (pid) =>
  run('pgrep', ['-P', String(pid)]).split('\n').filter(Boolean).flatMap((c) => [Number(c), ...descendants(c)]);
const cpuMs = (pid) => {
  try {
    const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return ((Number(f[11]) + Number(f[12])) * 1000) / Number(run('getconf', ['CLK_TCK']));
  } catch { return NaN; }
};
const commOf = (pid) => { try { return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { return 'gone'; } };
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Runs inside the overlay page. "plain": the handler alone; "layout": each event followed by a
// forced style and layout pass, an upper bound for what the event makes the engine do.
const measure = `
  const [events, mode] = arguments;
  const emit = (level) => window.__VOXTRELL__._emit('audio-level', level);
  const bar = document.querySelector('.wave-bar');
  for (let i = 0; i < 200; i++) emit((i % 20) / 20);
  const t0 = performance.now();
  if (mode === 'layout') {
    for (let i = 0; i < events; i++) { emit((i % 101) / 100); void bar.offsetHeight; }
  } else {
    for (let i = 0; i < events; i++) emit((i % 101) / 100);
  }
  return (performance.now() - t0) / events;`;

async function main() {
  if (!process.env.DISPLAY) throw new Error('no DISPLAY: start a desktop first (scripts/testenv/env.sh)');
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'voxtrell-bench-'));
  const runtimeDir = path.join(tmp, 'run');
  fs.mkdirSync(runtimeDir, { mode: 0o700 });
  fs.mkdirSync(path.join(tmp, 'data'));
  const driverAt = await freeAddress();
  const env = {
    ...process.env,
    VOXTRELL_AUTOMATION: '1',
    XDG_DATA_HOME: path.join(tmp, 'data'),
    XDG_RUNTIME_DIR: runtimeDir,
    GDK_BACKEND: 'x11',
  };
  const driver = spawn('WebKitWebDriver', [`--host=${driverAt.host}`, `--port=${driverAt.port}`], { env, stdio: 'ignore' });
  let session;
  try {
    let up = false;
    for (let i = 0; i < 200 && !up; i++) {
      up = await statusOk(driverAt);
      if (!up) await sleep(50);
    }
    if (!up) throw new Error('WebKitWebDriver did not answer');
    session = await new Builder()
      .usingServer(driverAt.url)
      .withCapabilities({ browserName: 'voxtrell', 'webkitgtk:browserOptions': { binary: BIN, args: [] } })
      .build();
    const handles = {};
    for (let i = 0; i < 100 && !(handles.main && handles.overlay); i++) {
      for (const h of await session.getAllWindowHandles()) {
        await session.switchTo().window(h);
        const label = await session.executeScript('return window.__VOXTRELL__ && window.__VOXTRELL__.label');
        if (label) handles[label] = h;
      }
      if (!(handles.main && handles.overlay)) await sleep(100);
    }
    if (!handles.overlay) throw new Error('no overlay page');

    await session.switchTo().window(handles.main);
    const started = await session.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      window.__VOXTRELL__.invoke('start_recording').then(() => done('ok'), (e) => done(String(e)));`);
    if (started !== 'ok') console.log(`(recording did not start: ${started}; measuring on the hidden overlay)`);
    await sleep(500);

    await session.switchTo().window(handles.overlay);
    const results = {};
    for (const mode of ['plain', 'layout']) {
      const runs = [];
      for (let r = 0; r < ROUNDS; r++) runs.push(await session.executeScript(measure, EVENTS, mode));
      results[mode] = runs;
    }

    await session.switchTo().window(handles.main);
    await session.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      window.__VOXTRELL__.invoke('cancel_recording').then(done, done);`);

    let idle = null;
    if (IDLE > 0) {
      const procs = descendants(driver.pid);
      const app = procs.find((p) => commOf(p) === 'voxtrell');
      const wid = run('xdotool', ['search', '--onlyvisible', '--pid', String(app), '--name', '^Voxtrell$']).split('\n')[0];
      if (wid) run('wmctrl', ['-i', '-c', wid]);  // a close request only hides the main window
      await sleep(3000);
      const before = new Map(procs.map((p) => [p, cpuMs(p)]));
      await sleep(IDLE * 1000);
      idle = procs.map((p) => `${commOf(p)}(${p}) ${(cpuMs(p) - before.get(p)).toFixed(0)} ms`);
    }

    const fmt = (x) => x.toFixed(4);
    console.log(`one "audio-level" event, ${EVENTS} events x ${ROUNDS} rounds (ms per event):`);
    console.log(`  handler alone:              median ${fmt(median(results.plain))}  [${results.plain.map(fmt).join(' ')}]`);
    console.log(`  with forced style + layout: median ${fmt(median(results.layout))}  [${results.layout.map(fmt).join(' ')}]`);
    if (idle) console.log(`CPU over ${IDLE} s after a cancelled recording, main window hidden: ${idle.join(', ')}`);
  } finally {
    if (session) await session.quit().catch(() => {});
    driver.kill('SIGTERM');
    await new Promise((r) => (driver.exitCode !== null ? r() : driver.once('exit', r)));
    fs.rmSync(tmp, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
}

main().catch((e) => {
  console.error('FAILED:', e);
  process.exit(1);
});
