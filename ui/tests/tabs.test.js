import { flushPromises } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { formatDuration } from '../src/components/formatDuration.js';
import { chooseTab, fakeBridge, mountPanel } from './tabs-support.js';

let wrapper;
afterEach(() => {
  if (wrapper) wrapper.unmount();
  wrapper = null;
  delete window.__VOXTRELL__;
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('formatDuration', () => {
  it.each([
    [0, '0s'],
    [59.4, '59s'],
    [59.5, '60s'],
    [60, '1m'],
    [3599, '59m'],
    [3600, '1h 0m'],
    [3725, '1h 2m'],
    [90061, '25h 1m'],
  ])('%s seconds show as %s', (secs, text) => {
    expect(formatDuration(secs)).toBe(text);
  });
});

const entry = (id, raw_text, cleaned_text, duration_secs) => ({
  id,
  timestamp: `2026-12-16 10:0${id}:00`,
  raw_text,
  cleaned_text,
  model: id % 2 ? 'base' : 'small',
  duration_secs,
});

describe('history tab', () => {
  const entries = [
    entry(4, 'aehm hallo welt', 'Hallo Welt.', 3.25),
    entry(3, 'nur roh', null, 12),
    entry(2, 'leer bereinigt', '', 0.15),
    entry(1, 'gleich', 'gleich', 7.75),
  ];

  it('shows each entry by the shown-text rule, with the raw block only beside a different cleaned text', async () => {
    fakeBridge({ get_history: { entries, next_id: 5 } });
    ({ wrapper } = await mountPanel());
    await chooseTab(wrapper, 'history');
    expect(wrapper.get('.history-count').text()).toBe('4 Einträge');
    const rows = wrapper.findAll('.history-entry').map((e) => ({
      time: e.get('.history-time').text(),
      duration: e.get('.history-duration').text(),
      model: e.get('.history-model').text(),
      text: e.get('.history-text').text(),
      raw: e.find('.history-raw').exists()
        ? [e.get('.history-raw-label').text(), e.get('.history-raw-text').text()]
        : null,
    }));
    expect(rows).toEqual([
      { time: '2026-12-16 10:04:00', duration: '3.3s', model: 'small', text: 'Hallo Welt.', raw: ['Original:', 'aehm hallo welt'] },
      { time: '2026-12-16 10:03:00', duration: '12.0s', model: 'base', text: 'nur roh', raw: null },
      { time: '2026-12-16 10:02:00', duration: '0.2s', model: 'small', text: 'leer bereinigt', raw: null },
      { time: '2026-12-16 10:01:00', duration: '7.8s', model: 'base', text: 'gleich', raw: null },
    ]);
  });

  it('copies the shown text and says so only once the clipboard took it', async () => {
    fakeBridge({ get_history: { entries, next_id: 5 } });
    const writeText = vi.fn(() => Promise.resolve());
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText } });
    let store;
    ({ wrapper, store } = await mountPanel());
    await chooseTab(wrapper, 'history');
    const copy = (i) => wrapper.findAll('.history-entry')[i].get('.history-actions .btn-secondary');
    await copy(0).trigger('click');
    await copy(2).trigger('click');
    await flushPromises();
    expect(writeText.mock.calls).toEqual([['Hallo Welt.'], ['leer bereinigt']]);
    expect(store.toasts.map((t) => [t.message, t.type, t.duration])).toEqual([
      ['In Zwischenablage kopiert', 'success', 2000],
      ['In Zwischenablage kopiert', 'success', 2000],
    ]);
    writeText.mockImplementation(() => Promise.reject(new Error('Write permission denied.')));
    await copy(1).trigger('click');
    await flushPromises();
    expect(store.toasts.at(-1).type).toBe('error');
    expect(store.toasts.at(-1).message).toContain('Write permission denied.');
  });

  it('deletes one entry and reloads the list; a refused delete leaves the list as it was', async () => {
    let left = entries;
    const bridge = fakeBridge({
      get_history: () => ({ entries: left, next_id: 5 }),
      delete_history_entry: ({ id }) => {
        if (id === 1) return new Error('Permission denied');
        left = left.filter((e) => e.id !== id);
        return null;
      },
    });
    ({ wrapper } = await mountPanel());
    await chooseTab(wrapper, 'history');
    const remove = async (i) => {
      await wrapper.findAll('.history-entry')[i].get('.dict-remove').trigger('click');
      await flushPromises();
    };
    const ids = () => wrapper.findAll('.history-time').map((e) => e.text().slice(-4, -3));
    await remove(1);
    expect(bridge.sent('delete_history_entry')).toEqual([{ id: 3 }]);
    expect(ids()).toEqual(['4', '2', '1']);
    const loads = bridge.sent('get_history').length;
    await remove(2);
    expect(ids()).toEqual(['4', '2', '1']);
    expect(bridge.sent('get_history').length).toBe(loads);
  });

  it.each([
    ['answers', null, true],
    ['fails', new Error('Disk full'), false],
  ])('clear all when clear_history %s', async (_, reply, cleared) => {
    const bridge = fakeBridge({ get_history: { entries, next_id: 5 }, clear_history: reply });
    let store;
    ({ wrapper, store } = await mountPanel());
    await chooseTab(wrapper, 'history');
    await wrapper.get('.history-header .btn-danger').trigger('click');
    await flushPromises();
    expect(bridge.sent('clear_history')).toEqual([{}]);
    expect(wrapper.findAll('.history-entry').length).toBe(cleared ? 0 : 4);
    expect(wrapper.find('.history-header').exists()).toBe(!cleared);
    expect(wrapper.find('.dict-empty').exists() && wrapper.get('.dict-empty').text()).toBe(
      cleared ? 'Noch keine Transkriptionen vorhanden.' : false);
    expect(store.toasts.map((t) => [t.message, t.type, t.duration])).toEqual(
      cleared ? [['Verlauf gelöscht', 'success', 2000]] : []);
  });
});

describe('dictionary tab', () => {
  // how the word is given: Enter in the field or the button
  it.each([
    ['blanks around a word are trimmed', ['Kubernetes'], '  Müller  ', 'enter', ['Kubernetes', 'Müller'], ''],
    ['the same word in other letter case is a new word', ['Kubernetes'], 'kubernetes', 'button', ['Kubernetes', 'kubernetes'], ''],
    ['a word already listed is not added and stays in the field', ['Kubernetes'], ' Kubernetes', 'enter', null, ' Kubernetes'],
    ['Enter in an empty field does nothing', ['Kubernetes'], '', 'enter', null, ''],
    ['Enter in a field of blanks does nothing', [], '   ', 'enter', null, '   '],
  ])('%s', async (_, stored, typed, how, saved, fieldAfter) => {
    const bridge = fakeBridge({ get_dictionary: { words: stored } });
    ({ wrapper } = await mountPanel());
    await chooseTab(wrapper, 'dictionary');
    const field = wrapper.get('.dict-add input');
    await field.setValue(typed);
    const button = wrapper.get('.dict-add .btn-primary');
    expect(button.attributes('disabled') !== undefined).toBe(typed.trim() === '');
    if (how === 'enter') await field.trigger('keydown', { key: 'Enter' });
    else await button.trigger('click');
    await flushPromises();
    expect(bridge.sent('save_dictionary')).toEqual(saved ? [{ dict: { words: saved } }] : []);
    expect(wrapper.findAll('.dict-word').map((w) => w.text())).toEqual(saved || stored);
    expect(field.element.value).toBe(fieldAfter);
  });

  it('removing chips sends the rest of the list, down to the empty one', async () => {
    const bridge = fakeBridge({ get_dictionary: { words: ['Kubernetes', 'Müller'] } });
    ({ wrapper } = await mountPanel());
    await chooseTab(wrapper, 'dictionary');
    await wrapper.findAll('.dict-item')[0].get('.dict-remove').trigger('click');
    await wrapper.findAll('.dict-item')[0].get('.dict-remove').trigger('click');
    expect(bridge.sent('save_dictionary')).toEqual([{ dict: { words: ['Müller'] } }, { dict: { words: [] } }]);
    expect(wrapper.find('.dict-list').exists()).toBe(false);
    expect(wrapper.get('.dict-empty').text()).toBe('Noch keine Wörter hinzugefügt.');
  });

  // the file holds two words; every save is refused (a full disk)
  it.each([
    ['an added word', 'de', 'add', true, 'Fehler beim Speichern des Wörterbuchs: No space left on device'],
    ['a removed word', 'de', 'remove', true, 'Fehler beim Speichern des Wörterbuchs: No space left on device'],
    ['an added word, the file unreadable as well', 'de', 'add', false, 'Fehler beim Speichern des Wörterbuchs: No space left on device'],
    ['a removed word, in English', 'en', 'remove', true, 'Failed to save the dictionary: No space left on device'],
  ])('a refused save of %s is shown, and the list is what is stored', async (_, language, edit, readable, notice) => {
    let reads = 0;
    const bridge = fakeBridge({
      get_dictionary: () => (reads++ === 0 || readable ? { words: ['Kubernetes', 'Müller'] } : new Error('Permission denied')),
      save_dictionary: new Error('No space left on device'),
    });
    let store;
    ({ wrapper, store } = await mountPanel());
    store.settings.ui_language = language;
    await chooseTab(wrapper, 'dictionary');
    vi.spyOn(console, 'error').mockImplementation(() => {});
    if (edit === 'add') {
      await wrapper.get('.dict-add input').setValue('Voxtrell');
      await wrapper.get('.dict-add .btn-primary').trigger('click');
    } else {
      await wrapper.findAll('.dict-item')[0].get('.dict-remove').trigger('click');
    }
    await flushPromises();
    expect(bridge.sent('save_dictionary')).toHaveLength(1);
    expect(bridge.sent('get_dictionary')).toHaveLength(2);
    expect(store.toasts.map((t) => [t.message, t.type])).toEqual([[notice, 'error']]);
    expect(wrapper.findAll('.dict-word').map((w) => w.text())).toEqual(['Kubernetes', 'Müller']);
    // the next edit starts from that list
    bridge.table.save_dictionary = null;
    await wrapper.get('.dict-add input').setValue('Whisper');
    await wrapper.get('.dict-add .btn-primary').trigger('click');
    await flushPromises();
    expect(bridge.sent('save_dictionary').at(-1)).toEqual({ dict: { words: ['Kubernetes', 'Müller', 'Whisper'] } });
    expect(store.toasts).toHaveLength(1);
  });

  it('keeps a half-typed word while another tab is shown', async () => {
    fakeBridge();
    ({ wrapper } = await mountPanel());
    await chooseTab(wrapper, 'dictionary');
    await wrapper.get('.dict-add input').setValue('Vox');
    await chooseTab(wrapper, 'about');
    await chooseTab(wrapper, 'dictionary');
    expect(wrapper.get('.dict-add input').element.value).toBe('Vox');
  });
});

describe('dashboard', () => {
  const history = { entries: [entry(2, 'roh', 'Neuester Text.', 2), entry(1, 'alt', null, 1)], next_id: 3 };

  it('shows the four figures, the newest entry and the model line', async () => {
    fakeBridge({
      get_stats: { today_recordings: 1, total_duration_secs: 3725.5, total_recordings: 2, total_words: 5 },
      get_history: history,
    });
    let store;
    ({ wrapper, store } = await mountPanel());
    const cards = wrapper.findAll('.dashboard-stats .stat-card').map((c) => [c.get('.stat-value').text(), c.get('.stat-label').text()]);
    expect(cards).toEqual([['1', 'Heute'], ['2', 'Gesamt'], ['5', 'Wörter'], ['1h 2m', 'Dauer']]);
    expect(wrapper.get('.dashboard-last .last-title').text()).toBe('Letzte Transkription');
    expect(wrapper.get('.last-time').text()).toBe('2026-12-16 10:02:00');
    expect(wrapper.get('.last-content').text()).toBe('Neuester Text.');

    const modelLine = () => [wrapper.get('.model-label').text(), wrapper.get('.model-value').text(),
      wrapper.get('.model-value').classes('model-missing'), wrapper.find('.model-badge').exists()];
    expect(modelLine()).toEqual(['Modell:', 'Kein Modell', true, false]);
    store.modelStatus = { current_model: 'small', is_downloaded: true, model_path: '/m', available_models: [] };
    store.settings.model = 'small';
    store.settings.ollama_enabled = true;
    await flushPromises();
    expect(modelLine()).toEqual(['Modell:', 'small', false, true]);
    expect(wrapper.get('.model-badge').text()).toBe('Textbereinigung');
    store.modelStatus = { ...store.modelStatus, is_downloaded: false };
    await flushPromises();
    expect(modelLine()).toEqual(['Modell:', 'Kein Modell', true, true]);
  });

  it('shows no last dictation for an empty history, and stops at a failed get_stats', async () => {
    const bridge = fakeBridge({ get_stats: new Error('kaputt'), get_history: history });
    ({ wrapper } = await mountPanel());
    expect(bridge.sent('get_history')).toEqual([]);
    expect(wrapper.findAll('.stat-value').map((v) => v.text())).toEqual(['0', '0', '0', '0s']);
    expect(wrapper.find('.dashboard-last').exists()).toBe(false);
    wrapper.unmount();
    fakeBridge();
    ({ wrapper } = await mountPanel());
    expect(wrapper.find('.dashboard-stats').exists()).toBe(true);
    expect(wrapper.find('.dashboard-last').exists()).toBe(false);
  });

  it('reloads once per settled step in "idle" or "done", and not after it is dropped', async () => {
    vi.useFakeTimers();
    let entries = [];
    const bridge = fakeBridge({
      start_recording: null,
      stop_recording: () => {
        entries = [entry(1, 'frisch diktiert', null, 1.5)];
        return 'frisch diktiert';
      },
      get_history: () => ({ entries, next_id: entries.length + 1 }),
    });
    let store;
    ({ wrapper, store } = await mountPanel());
    const loads = () => bridge.sent('get_stats').length;
    expect(loads()).toBe(1);

    store.toggleRecording(); // "recording": no load
    await flushPromises();
    expect(loads()).toBe(1);
    store.toggleRecording(); // "transcribing", then "done" with its notice in one step
    await flushPromises();
    expect(store.recordingState).toBe('done');
    expect(loads()).toBe(2);
    expect(wrapper.get('.last-content').text()).toBe('frisch diktiert');

    await vi.advanceTimersByTimeAsync(3000); // back to "idle", and the notice goes (4 s)
    expect(loads()).toBe(3);
    await vi.advanceTimersByTimeAsync(1000);
    expect(loads()).toBe(4);

    store.downloadProgress = 42; // any change while idle
    await flushPromises();
    expect(loads()).toBe(5);

    await chooseTab(wrapper, 'about');
    store.downloadProgress = 43;
    await flushPromises();
    expect(loads()).toBe(5);
    await chooseTab(wrapper, 'dashboard'); // created anew
    expect(loads()).toBe(6);
    await chooseTab(wrapper, 'dashboard'); // the shown dashboard again: nothing
    expect(loads()).toBe(6);
  });
});
