// @vitest-environment node
// The overlay page exactly as shipped (public/overlay.html), run in its own happy-dom window with
// a page object that records the subscriptions and a clock whose intervals tick only when told.
import { afterEach, describe, expect, it } from 'vitest';
import { Window } from 'happy-dom';
import { readFileSync } from 'node:fs';

const html = readFileSync(new URL('../public/overlay.html', import.meta.url), 'utf8');
const windows = [];

function loadOverlay({ random = () => 0.5, hidden = false, recording = false } = {}) {
  const win = new Window({ url: 'http://localhost/overlay.html', width: 380, height: 100 });
  windows.push(win);
  const handlers = new Map();
  const calls = [];
  win.__VOXTRELL__ = {
    label: 'overlay',
    invoke: (cmd, args) => (calls.push(['invoke', cmd, args]), Promise.resolve(cmd === 'is_recording' ? recording : null)),
    listen: (event, fn) => {
      calls.push(['listen', event]);
      handlers.set(event, [...(handlers.get(event) || []), fn]);
      return Promise.resolve(() => {});
    },
    unlisten: (event, id) => calls.push(['unlisten', event, id]),
    openUrl: (url) => (calls.push(['openUrl', url]), Promise.resolve(null)),
  };
  // a clock of its own: every tick is a second, advance() lets time pass and runs due timeouts
  let now = Date.UTC(2026, 11, 1, 10, 0, 0);
  win.Date = class extends win.Date {
    static now() {
      return now;
    }
  };
  const intervals = new Map();
  const timeouts = new Map();
  let nextId = 1;
  win.setInterval = (fn, ms) => (intervals.set(nextId, { fn, ms }), nextId++);
  win.clearInterval = (id) => intervals.delete(id);
  win.setTimeout = (fn, ms) => (timeouts.set(nextId, { fn, at: now + ms }), nextId++);
  win.clearTimeout = (id) => timeouts.delete(id);
  const advance = (ms) => {
    now += ms;
    for (const [id, t] of [...timeouts]) {
      if (t.at <= now && timeouts.delete(id)) t.fn();
    }
  };
  win.Math.random = random;
  let isHidden = hidden;
  Object.defineProperty(win.document, 'hidden', { configurable: true, get: () => isHidden });
  win.document.write(html);

  const doc = win.document;
  const emit = (event, payload) => {
    for (const fn of handlers.get(event) || []) fn({ event, payload, windowLabel: 'overlay' });
  };
  const tick = (n = 1) => {
    for (let i = 0; i < n; i++) {
      now += 1000;
      for (const { fn } of [...intervals.values()]) fn();
    }
  };
  const panel = doc.getElementById('overlay');
  const bars = () => [...doc.querySelectorAll('.wave-bar')];
  const css = (selector) => win.getComputedStyle(doc.querySelector(selector));
  const look = () => ({
    className: panel.className,
    status: doc.getElementById('status').textContent,
    timer: doc.getElementById('timer').textContent,
  });
  const setHidden = (value) => {
    isHidden = value;
    doc.dispatchEvent(new win.Event('visibilitychange'));
  };
  return { win, doc, calls, intervals, timeouts, emit, tick, advance, panel, bars, css, look, setHidden };
}

// lets the page's answered commands run on (the test's own timers are not the page's)
const answered = () => new Promise((resolve) => setTimeout(resolve, 0));

afterEach(async () => {
  while (windows.length) await windows.pop().happyDOM.close();
});

describe('overlay page at load', () => {
  it('holds the panel elements in order, subscribes to its two events, asks whether a recording runs and starts nothing', async () => {
    const p = loadOverlay();
    expect(p.doc.title).toBe('Voxtrell Overlay');
    expect(p.doc.documentElement.lang).toBe('de');
    expect([...p.panel.children].map((e) => e.className)).toEqual(['rec-dot', 'waveform', 'spinner', 'status', 'timer']);
    expect(p.bars()).toHaveLength(7);
    expect(p.bars().every((b) => b.parentElement.className === 'waveform')).toBe(true);
    expect(p.look()).toEqual({ className: 'overlay', status: 'Aufnahme...', timer: '00:00' });
    expect(p.css('.wave-bar').height).toBe('4px');
    expect(p.css('.spinner').display).toBe('none');
    expect(p.calls).toEqual([['listen', 'overlay-state'], ['listen', 'audio-level'], ['invoke', 'is_recording', {}]]);
    await answered();
    expect(p.intervals.size).toBe(0);
    expect(p.look()).toEqual({ className: 'overlay', status: 'Aufnahme...', timer: '00:00' });
  });

  it('loaded again while a recording runs, it shows the recording and counts', async () => {
    const p = loadOverlay({ recording: true });
    await answered();
    expect(p.look()).toEqual({ className: 'overlay recording', status: 'Aufnahme...', timer: '00:00' });
    p.tick(2);
    expect(p.look().timer).toBe('00:02');
    // the stop's stages follow as for any recording
    p.emit('overlay-state', 'transcribing');
    expect(p.look().className).toBe('overlay transcribing');
    expect(p.intervals.size).toBe(0);
  });

  it('a "recording" that came before the answer is not started twice', async () => {
    const p = loadOverlay({ recording: true });
    p.emit('overlay-state', 'recording');
    p.tick(3);
    await answered();
    expect(p.look().timer).toBe('00:03');
    expect(p.intervals.size).toBe(1);
  });

  it('only listens, through a whole dictation', () => {
    const p = loadOverlay();
    const atLoad = p.calls.length;
    for (const [event, payload] of [['overlay-state', 'recording'], ['audio-level', 0.4], ['overlay-state', 'transcribing'],
      ['overlay-state', 'cleaning'], ['overlay-state', 'done']]) p.emit(event, payload);
    expect(p.calls.slice(atLoad)).toEqual([]);
  });
});

describe('formatTime and levelColor', () => {
  it.each([
    [0, '00:00'],
    [59, '00:59'],
    [60, '01:00'],
    [3600, '60:00'],
    [6000, '100:00'],
  ])('formatTime(%i) is %s', (secs, text) => {
    expect(loadOverlay().win.formatTime(secs)).toBe(text);
  });

  it.each([
    [0, 'rgb(10,132,255)'],
    [0.35, 'rgb(0,212,255)'],
    [0.65, 'rgb(80,224,48)'],
    [0.8, 'rgb(155,155,55)'],
    [1, 'rgb(255,64,64)'],
  ])('levelColor(%f) is %s', (level, colour) => {
    expect(loadOverlay().win.levelColor(level)).toBe(colour);
  });
});

describe('audio-level', () => {
  it('sets every bar from the square root of the level, its factor and its own jitter', () => {
    const draws = [0, 0.5, 0.999999, 0.25, 0.5, 0.75, 0.5];
    let n = 0;
    const p = loadOverlay({ random: () => draws[n++ % draws.length] });
    p.emit('audio-level', 1);
    const jitter = draws.map((r) => 0.85 + r * 0.3);
    const want = [0.6, 0.85, 1.0, 0.7, 0.9, 0.75, 0.65].map((f, i) => 26 * f * jitter[i]);
    p.bars().forEach((bar, i) => expect(parseFloat(bar.style.height)).toBeCloseTo(want[i], 6));
    expect(n).toBe(7);
    expect(p.bars().map((b) => b.style.background)).toEqual(Array(7).fill('rgb(255, 64, 64)'));
    expect(parseFloat(p.bars()[2].style.height)).toBeLessThan(29.9);
  });

  it('keeps every bar at 3 px below a level of 0.0101, even with the largest jitter', () => {
    const p = loadOverlay({ random: () => 0.9999999 });
    for (const level of [0, 0.005, 0.01]) {
      p.emit('audio-level', level);
      expect(p.bars().map((b) => b.style.height)).toEqual(Array(7).fill('3px'));
    }
    p.emit('audio-level', 0.0101);
    expect(parseFloat(p.bars()[2].style.height)).toBeGreaterThan(3);
    expect(p.bars()[0].style.height).toBe('3px');
  });

  it('changes nothing but the bars', () => {
    const p = loadOverlay();
    p.emit('overlay-state', 'recording');
    p.tick(3);
    const before = p.look();
    const timers = [...p.intervals.keys()];
    p.emit('audio-level', 0.5);
    expect(p.look()).toEqual(before);
    expect([...p.intervals.keys()]).toEqual(timers);
  });
});

describe('overlay-state', () => {
  it('two "recording" events leave one interval, counting one second per tick from 00:00', () => {
    const p = loadOverlay();
    p.emit('overlay-state', 'recording');
    p.tick(5);
    p.emit('overlay-state', 'recording');
    expect(p.look().timer).toBe('00:00');
    expect(p.intervals.size).toBe(1);
    expect([...p.intervals.values()][0].ms).toBe(1000);
    p.tick(7);
    expect(p.look().timer).toBe('00:07');
    p.tick(60);
    expect(p.look().timer).toBe('01:07');
  });

  it('transcribing stops the time and flattens the bars, cleaning keeps both, done stops again', () => {
    const p = loadOverlay();
    p.emit('overlay-state', 'recording');
    p.emit('audio-level', 0.9);
    p.tick(7);
    p.emit('overlay-state', 'transcribing');
    expect(p.intervals.size).toBe(0);
    expect(p.look()).toEqual({ className: 'overlay transcribing', status: 'Wird transkribiert...', timer: '00:07' });
    expect(p.bars().map((b) => b.style.height)).toEqual(Array(7).fill('3px'));
    expect(p.bars()[0].style.background).toBe('rgb(205, 110, 59)');
    // the level task may send one last level after the stop began
    p.emit('audio-level', 0.5);
    p.emit('overlay-state', 'cleaning');
    expect(p.look()).toEqual({ className: 'overlay transcribing', status: 'Text wird bereinigt...', timer: '00:07' });
    expect(p.bars().map((b) => b.style.height)).toEqual(Array(7).fill('3px'));
    p.emit('overlay-state', 'done');
    expect(p.look()).toEqual({ className: 'overlay done', status: 'Fertig!', timer: '00:07' });
    expect(p.intervals.size).toBe(0);
  });

  it('done keeps the bars as they were', () => {
    const p = loadOverlay();
    p.emit('overlay-state', 'recording');
    p.emit('audio-level', 0.3);
    const bars = p.bars().map((b) => [b.style.height, b.style.background]);
    p.emit('overlay-state', 'done');
    expect(p.bars().map((b) => [b.style.height, b.style.background])).toEqual(bars);
  });

  it.each([
    // state, dot colour, dot animation, level meter, spinner, panel border
    ['recording', '#dc3545', 'pulse 1.2s ease-in-out infinite', 'flex', 'none', 'rgba(255, 255, 255, 0.1)'],
    ['transcribing', '#0a84ff', 'spin-dot 1s linear infinite', 'none', 'block', 'rgba(255, 255, 255, 0.1)'],
    ['cleaning', '#0a84ff', 'spin-dot 1s linear infinite', 'none', 'block', 'rgba(255, 255, 255, 0.1)'],
    ['done', '#30d158', 'none', 'flex', 'none', 'rgba(48, 209, 88, 0.3)'],
    ['idle', '#dc3545', 'pulse 1.2s ease-in-out infinite', 'flex', 'none', 'rgba(255, 255, 255, 0.1)'],
  ])('%s: dot %s (%s), level meter %s, spinner %s, border %s', (state, dot, animation, meter, spinner, border) => {
    const p = loadOverlay();
    p.emit('overlay-state', 'transcribing');
    p.emit('overlay-state', state);
    expect(p.css('.rec-dot').backgroundColor).toBe(dot);
    expect(p.css('.rec-dot').animation).toBe(animation);
    expect(p.css('.waveform').display).toBe(meter);
    expect(p.css('.spinner').display).toBe(spinner);
    if (spinner === 'block') expect(p.css('.spinner').animation).toBe('spin 0.8s linear infinite');
    expect(p.css('.overlay').borderTopColor).toBe(border);
  });

  it.each(['idle', '', 'RECORDING', null])('%j resets only the look: text, time and a running interval stay', (state) => {
    const p = loadOverlay();
    p.emit('overlay-state', 'recording');
    p.tick(4);
    p.emit('overlay-state', 'done');
    p.emit('overlay-state', state);
    expect(p.look()).toEqual({ className: 'overlay', status: 'Fertig!', timer: '00:04' });

    p.emit('overlay-state', 'recording');
    p.tick(2);
    p.emit('overlay-state', state);
    expect(p.look()).toEqual({ className: 'overlay', status: 'Aufnahme...', timer: '00:02' });
    expect(p.intervals.size).toBe(1);
  });
});

describe('hidden page', () => {
  it('a hidden window keeps no interval; the next recording counts from 00:00 again', () => {
    const p = loadOverlay();
    p.emit('overlay-state', 'recording');
    p.tick(3);
    p.setHidden(true);
    expect(p.intervals.size).toBe(0);
    expect(p.look()).toEqual({ className: 'overlay recording', status: 'Aufnahme...', timer: '00:03' });
    p.setHidden(false);
    p.emit('overlay-state', 'recording');
    expect(p.intervals.size).toBe(1);
    expect(p.look().timer).toBe('00:00');
  });

  it("shown again during a recording, the time goes on from the recording's start", () => {
    const p = loadOverlay();
    p.emit('overlay-state', 'recording');
    p.tick(3);
    p.setHidden(true);
    // a minute passes with the page hidden: nothing runs
    p.advance(60400);
    expect([p.intervals.size, p.timeouts.size, p.look().timer]).toEqual([0, 0, '00:03']);
    p.setHidden(false);
    expect(p.look().timer).toBe('01:03');
    // the next whole second since the start, then one a second
    p.advance(599);
    expect(p.look().timer).toBe('01:03');
    p.advance(1);
    expect([p.look().timer, p.intervals.size, p.timeouts.size]).toEqual(['01:04', 1, 0]);
    p.tick(2);
    expect(p.look().timer).toBe('01:06');
    // hidden and shown at once: still one timer
    p.setHidden(true);
    p.setHidden(false);
    p.setHidden(false);
    expect(p.intervals.size + p.timeouts.size).toBe(1);
    p.emit('overlay-state', 'transcribing');
    expect([p.intervals.size, p.timeouts.size, p.look().timer]).toEqual([0, 0, '01:06']);
  });

  it.each([['transcribing'], ['done']])('shown again after "%s", the time stays where it stopped', (state) => {
    const p = loadOverlay();
    p.emit('overlay-state', 'recording');
    p.tick(7);
    p.emit('overlay-state', state);
    p.setHidden(true);
    p.advance(30000);
    p.setHidden(false);
    p.advance(30000);
    expect([p.intervals.size, p.timeouts.size, p.look().timer]).toEqual([0, 0, '00:07']);
  });

  it.each([
    ['recording', '.rec-dot', 'pulse 1.2s ease-in-out infinite'],
    ['transcribing', '.spinner', 'spin 0.8s linear infinite'],
  ])('nothing animates and no layer is kept while hidden, from load on (%s look)', (state, selector, animation) => {
    const hidden = loadOverlay({ hidden: true });
    hidden.emit('overlay-state', state);
    expect(hidden.css(selector).animation).toBe('none');
    expect(hidden.css('.overlay').willChange).toBe('auto');

    const shown = loadOverlay({ hidden: true });
    shown.emit('overlay-state', state);
    shown.setHidden(false);
    expect(shown.css(selector).animation).toBe(animation);
    expect(shown.css('.overlay').willChange).toBe('transform');
    shown.setHidden(true);
    expect(shown.doc.documentElement.classList.contains('page-hidden')).toBe(true);
  });
});
