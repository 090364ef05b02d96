import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { useAppStore } from '../src/stores/app.js';
import { Refusal, held, installFakePage, settle } from './support/fakePage.js';

let page;
let store;
let consoleError;

beforeEach(() => {
  vi.useFakeTimers();
  consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
  page = installFakePage();
  setActivePinia(createPinia());
  store = useAppStore();
});

afterEach(() => {
  vi.useRealTimers();
  consoleError.mockRestore();
  delete window.__VOXTRELL__;
});

const messages = () => store.toasts.map((t) => [t.message, t.type, t.duration]);

// Brings the store into a state by the road itself; the replies needed on the way are set here.
const reach = {
  idle: async () => {},
  recording: async () => {
    await store.toggleRecording();
  },
  transcribing: async () => {
    await store.toggleRecording();
    page.table.stop_recording = held();
    store.toggleRecording();
    await settle();
  },
  done: async () => {
    await store.toggleRecording();
    page.table.stop_recording = 'Hallo Welt';
    await store.toggleRecording();
  },
  'error (failed start)': async () => {
    page.table.start_recording = new Refusal('Kein Eingabegerät gefunden');
    await store.toggleRecording();
    delete page.table.start_recording;
  },
  'error (failed stop)': async () => {
    await store.toggleRecording();
    page.table.stop_recording = new Refusal('Keine Audiodaten aufgenommen');
    await store.toggleRecording();
    delete page.table.stop_recording;
  },
};

const toggle = () => store.toggleRecording();
const extraButton = () => store.cancelRecording();

describe('the record road', () => {
  // from, what happens, to, commands sent meanwhile
  const rows = [
    ['idle', 'toggle', toggle, 'recording', ['start_recording']],
    ['done', 'toggle', toggle, 'recording', ['start_recording']],
    ['error (failed start)', 'toggle', toggle, 'recording', ['start_recording']],
    ['error (failed stop)', 'toggle', toggle, 'recording', ['start_recording']],
    [
      'idle',
      'start_recording fails',
      async () => {
        page.table.start_recording = new Refusal('Aufnahme läuft bereits');
        await toggle();
      },
      'error',
      ['start_recording'],
    ],
    [
      'recording',
      'toggle',
      async () => {
        page.table.stop_recording = held();
        toggle();
        await settle();
      },
      'transcribing',
      ['stop_recording'],
    ],
    [
      'recording',
      'maximum duration reached',
      async () => {
        page.table.stop_recording = held();
        store.endRecording();
        await settle();
      },
      'transcribing',
      ['stop_recording'],
    ],
    // a stop under way or over is not sent again
    ['transcribing', 'maximum duration reached', () => store.endRecording(), 'transcribing', []],
    ['done', 'maximum duration reached', () => store.endRecording(), 'done', []],
    ['idle', 'maximum duration reached', () => store.endRecording(), 'idle', []],
    ['error (failed start)', 'maximum duration reached', () => store.endRecording(), 'error', []],
    [
      'transcribing',
      'stop_recording answers',
      async () => {
        page.table.stop_recording.answer('Hallo Welt');
        await settle();
      },
      'done',
      [],
    ],
    [
      'transcribing',
      'stop_recording fails',
      async () => {
        page.table.stop_recording.refuse('Keine Audiodaten aufgenommen');
        await settle();
      },
      'error',
      [],
    ],
    ['done', '3000 ms later', () => vi.advanceTimersByTimeAsync(3000), 'idle', []],
    ['error (failed stop)', '5000 ms later', () => vi.advanceTimersByTimeAsync(5000), 'idle', []],
    ['recording', 'extra button', extraButton, 'idle', ['cancel_recording']],
    ['error (failed start)', 'extra button ("OK")', extraButton, 'idle', ['cancel_recording']],
    ['error (failed stop)', 'extra button ("OK")', extraButton, 'idle', ['cancel_recording']],
    ['transcribing', 'toggle', toggle, 'transcribing', []],
  ];

  const cases = rows.map(([from, what, act, to, commands]) => ({ from, what, act, to, commands }));
  it.each(cases)('$from, $what → $to', async ({ from, act, to, commands }) => {
    await reach[from]();
    expect(store.recordingState).toBe(from.replace(/ \(.*\)$/, ''));
    page.sent();
    await act();
    expect(store.recordingState).toBe(to);
    expect(page.sent()).toEqual(commands);
  });

  it('sends the recording commands without arguments', async () => {
    await store.toggleRecording();
    await store.toggleRecording();
    await store.toggleRecording();
    await store.cancelRecording();
    expect(page.calls.filter((c) => c.cmd.endsWith('_recording'))).toEqual([
      { cmd: 'start_recording', args: {} },
      { cmd: 'stop_recording', args: {} },
      { cmd: 'start_recording', args: {} },
      { cmd: 'cancel_recording', args: {} },
    ]);
  });

  it('counts the seconds from the press, the pending start included, and stops counting at the stop', async () => {
    page.table.start_recording = held();
    store.toggleRecording();
    await vi.advanceTimersByTimeAsync(1500);
    expect(store.recordingDuration).toBe(1);
    page.table.start_recording.answer();
    await vi.advanceTimersByTimeAsync(2000);
    expect(store.recordingDuration).toBe(3);
    await store.toggleRecording();
    await vi.advanceTimersByTimeAsync(5000);
    expect(store.recordingDuration).toBe(3);
    await store.toggleRecording();
    expect(store.recordingDuration).toBe(0);
  });

  it('a toggle while the start is pending stops at once', async () => {
    page.table.start_recording = held();
    store.toggleRecording();
    await store.toggleRecording();
    expect(page.commands()).toEqual(['detect_system_theme', 'start_recording', 'stop_recording']);
    expect(store.recordingState).toBe('done');
  });

  // The maximum is the native side's ("max-duration-reached"): the page's ticks run late while
  // its window is hidden, so its own count never stops a recording.
  it.each([300, 0, -5, '', '2'])('with max_duration_secs %j the page counts but does not stop', async (max) => {
    store.settings.max_duration_secs = max;
    await store.toggleRecording();
    page.sent();
    await vi.advanceTimersByTimeAsync(400000);
    expect(page.sent()).toEqual([]);
    expect(store.recordingState).toBe('recording');
    expect(store.recordingDuration).toBe(400);
  });

  it('counts by the clock, so a page whose ticks came late shows the true time at its next tick', async () => {
    await store.toggleRecording();
    await vi.advanceTimersByTimeAsync(2000);
    expect(store.recordingDuration).toBe(2);
    // a hidden page: 7 s pass with no tick
    vi.setSystemTime(Date.now() + 7000);
    await vi.advanceTimersByTimeAsync(1000);
    expect(store.recordingDuration).toBe(10);
    vi.setSystemTime(Date.now() + 2500);
    await store.toggleRecording();
    expect(store.recordingDuration).toBe(12);
  });

  it('a toggle during transcribing changes nothing and sends nothing', async () => {
    await reach.transcribing();
    page.sent();
    for (let i = 0; i < 3; i++) await store.toggleRecording();
    expect(page.sent()).toEqual([]);
    expect(store.recordingState).toBe('transcribing');
  });

  it('a finished stop shows "Text wurde eingefügt"', async () => {
    await reach.done();
    expect(store.donePasted).toBe(true);
    expect(messages()).toEqual([['Text wurde eingefügt', 'success', 4000]]);
  });

  // Without auto-paste the native side only puts the text on the clipboard. What counts is the
  // setting as the stop was sent: that is the native side's copy.
  const PASTED = ['Text wurde eingefügt', 'success', 4000];
  const ON_CLIPBOARD = ['In Zwischenablage kopiert', 'success', 2000];
  it.each([
    ['on', true, undefined, true, PASTED],
    ['off', false, undefined, false, ON_CLIPBOARD],
    ['on, turned off during the transcription', true, false, true, PASTED],
    ['off, turned on during the transcription', false, true, false, ON_CLIPBOARD],
  ])('auto-paste %s: the done state and its notice', async (_, atStop, meanwhile, pasted, notice) => {
    store.settings.auto_paste = atStop;
    await store.toggleRecording();
    page.table.stop_recording = held();
    store.toggleRecording();
    await settle();
    if (meanwhile !== undefined) store.settings.auto_paste = meanwhile;
    page.table.stop_recording.answer('Hallo Welt');
    await settle();
    expect(store.recordingState).toBe('done');
    expect(store.donePasted).toBe(pasted);
    expect(messages()).toEqual([notice]);
  });

  it('each dictation is told by its own auto-paste, the stop at the maximum duration too', async () => {
    page.table.stop_recording = 'Hallo Welt';
    for (const autoPaste of [false, true, false]) {
      store.settings.auto_paste = autoPaste;
      await store.toggleRecording();
      await vi.advanceTimersByTimeAsync(10000);
      await store.endRecording();
      expect(store.recordingState).toBe('done');
      expect(store.donePasted, String(autoPaste)).toBe(autoPaste);
      expect(messages().at(-1)).toEqual(autoPaste ? PASTED : ON_CLIPBOARD);
      await vi.advanceTimersByTimeAsync(3000);
    }
  });

  it('a failed stop without auto-paste shows only its error', async () => {
    store.settings.auto_paste = false;
    await reach['error (failed stop)']();
    expect(messages()).toEqual([['Keine Audiodaten aufgenommen', 'error', 4000]]);
  });

  it('a failed start stays in "error" with its notice until "OK"', async () => {
    await reach['error (failed start)']();
    expect(messages()).toEqual([['Kein Eingabegerät gefunden', 'error', 4000]]);
    expect(consoleError).toHaveBeenCalledWith('Fehler beim Starten der Aufnahme:', 'Kein Eingabegerät gefunden');
    await vi.advanceTimersByTimeAsync(60000);
    expect(store.recordingState).toBe('error');
    expect(store.toasts).toEqual([]);
    page.sent();
    await store.cancelRecording();
    expect(page.sent()).toEqual(['cancel_recording']);
    expect(store.recordingState).toBe('idle');
    // nothing was recording, so nothing is told as cancelled
    expect(messages()).toEqual([]);
    // no ticking timer was left behind
    await vi.advanceTimersByTimeAsync(600000);
    expect(page.sent()).toEqual([]);
  });

  it('a failed stop shows its error and goes back to "idle" after 5 s', async () => {
    await reach['error (failed stop)']();
    expect(messages()).toEqual([['Keine Audiodaten aufgenommen', 'error', 4000]]);
    expect(consoleError).toHaveBeenCalledWith('Fehler bei der Transkription:', 'Keine Audiodaten aufgenommen');
    await vi.advanceTimersByTimeAsync(4999);
    expect(store.recordingState).toBe('error');
    await vi.advanceTimersByTimeAsync(1);
    expect(store.recordingState).toBe('idle');
  });

  it('the return after a failed stop spares a recording started meanwhile', async () => {
    await reach['error (failed stop)']();
    await vi.advanceTimersByTimeAsync(2000);
    await store.toggleRecording();
    store.settings.max_duration_secs = 600;
    await vi.advanceTimersByTimeAsync(3000);
    expect(store.recordingState).toBe('recording');
  });

  it('the return after a failed stop spares a failed start that followed it', async () => {
    await reach['error (failed stop)']();
    await vi.advanceTimersByTimeAsync(2000);
    await reach['error (failed start)']();
    await vi.advanceTimersByTimeAsync(30000);
    expect(store.recordingState).toBe('error');
  });

  it('a second failed stop keeps its own 5 s', async () => {
    await reach['error (failed stop)']();
    await vi.advanceTimersByTimeAsync(3000);
    await reach['error (failed stop)']();
    await vi.advanceTimersByTimeAsync(4999);
    expect(store.recordingState).toBe('error');
    await vi.advanceTimersByTimeAsync(1);
    expect(store.recordingState).toBe('idle');
  });

  it('"done" goes back to "idle" after 3 s unless a toggle started a new recording', async () => {
    await reach.done();
    await vi.advanceTimersByTimeAsync(2999);
    expect(store.recordingState).toBe('done');
    await vi.advanceTimersByTimeAsync(1);
    expect(store.recordingState).toBe('idle');

    await reach.done();
    await vi.advanceTimersByTimeAsync(1000);
    await store.toggleRecording();
    await vi.advanceTimersByTimeAsync(5000);
    expect(store.recordingState).toBe('recording');
  });

  it('a second "done" within 3 s keeps its own 3 s', async () => {
    await reach.done();
    await vi.advanceTimersByTimeAsync(2000);
    await reach.done();
    await vi.advanceTimersByTimeAsync(2999);
    expect(store.recordingState).toBe('done');
    await vi.advanceTimersByTimeAsync(1);
    expect(store.recordingState).toBe('idle');
  });

  it('a start that fails after it was already stopped leaves the stop in charge', async () => {
    page.table.start_recording = held();
    page.table.stop_recording = held();
    store.toggleRecording();
    store.toggleRecording();
    page.table.start_recording.refuse('Kein Eingabegerät gefunden');
    await settle();
    expect(store.recordingState).toBe('transcribing');
    expect(messages()).toEqual([['Kein Eingabegerät gefunden', 'error', 4000]]);
    page.table.stop_recording.answer('');
    await settle();
    expect(store.recordingState).toBe('done');
  });

  // what the extra button ends, and whether "Aufnahme abgebrochen" is told
  it.each([
    ['a running recording', 'recording', true],
    ['nothing, after a refused start', 'error (failed start)', false],
    ['a failed stop', 'error (failed stop)', true],
    [
      'a recording started by a toggle after a refused start',
      async () => {
        await reach['error (failed start)']();
        await store.toggleRecording();
      },
      true,
    ],
    [
      'nothing, after a refused start that followed a recording',
      async () => {
        await reach.done();
        await reach['error (failed start)']();
      },
      false,
    ],
  ])('cancelling %s', async (_, from, told) => {
    await (typeof from === 'function' ? from() : reach[from]());
    await vi.advanceTimersByTimeAsync(4000);
    page.sent();
    await store.cancelRecording();
    expect(page.sent()).toEqual(['cancel_recording']);
    expect(store.recordingState).toBe('idle');
    expect(messages()).toEqual(told ? [['Aufnahme abgebrochen', 'warning', 2000]] : []);
  });

  it('a failed cancel goes to "idle" without a notice', async () => {
    await reach.recording();
    page.table.cancel_recording = new Refusal('kaputt');
    await store.cancelRecording();
    expect(store.recordingState).toBe('idle');
    expect(store.toasts).toEqual([]);
    expect(consoleError).toHaveBeenCalledWith('Fehler beim Abbrechen:', 'kaputt');
    await vi.advanceTimersByTimeAsync(600000);
    expect(page.sent().filter((c) => c === 'stop_recording')).toEqual([]);
  });
});
