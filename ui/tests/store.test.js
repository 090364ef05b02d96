import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { placeholderSettings, useAppStore } from '../src/stores/app.js';
import { Refusal, SETTINGS, held, installFakePage, settle } from './support/fakePage.js';

let page;
let consoleError;

beforeEach(() => {
  vi.useFakeTimers();
  consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
  setActivePinia(createPinia());
});

afterEach(() => {
  vi.useRealTimers();
  consoleError.mockRestore();
  delete window.__VOXTRELL__;
  document.documentElement.removeAttribute('data-theme');
});

const storeWith = (replies) => {
  page = installFakePage(replies);
  return useAppStore();
};
const messages = (store) => store.toasts.map((t) => [t.message, t.type, t.duration]);

describe('notices', () => {
  it('numbers from 1, stack in order and each leaves after its own duration', async () => {
    const store = storeWith();
    expect(store.addToast('eins', 'success')).toBe(1);
    expect(store.addToast('zwei', 'warning', 2000)).toBe(2);
    expect(store.toasts).toEqual([
      { id: 1, message: 'eins', type: 'success', duration: 4000 },
      { id: 2, message: 'zwei', type: 'warning', duration: 2000 },
    ]);
    await vi.advanceTimersByTimeAsync(2000);
    expect(store.toasts.map((t) => t.id)).toEqual([1]);
    await vi.advanceTimersByTimeAsync(2000);
    expect(store.toasts).toEqual([]);
  });

  it('a notice removed early leaves the others alone when its timer runs out', async () => {
    const store = storeWith();
    store.addToast('eins', 'success');
    await vi.advanceTimersByTimeAsync(1000);
    store.addToast('zwei', 'error');
    store.removeToast(1);
    expect(store.toasts.map((t) => t.id)).toEqual([2]);
    await vi.advanceTimersByTimeAsync(3000);
    expect(store.toasts.map((t) => t.id)).toEqual([2]);
    store.removeToast(99);
    await vi.advanceTimersByTimeAsync(1000);
    expect(store.toasts).toEqual([]);
  });
});

describe('loads', () => {
  it('take the settings, then the platform, then the model status', async () => {
    const store = storeWith({ get_settings: { ...SETTINGS, hotkey: 'alt+r' } });
    await store.loadSettings();
    await store.loadModelStatus();
    expect(page.commands()).toEqual(['detect_system_theme', 'get_settings', 'get_platform', 'get_model_status']);
    expect(store.settings.hotkey).toBe('alt+r');
    expect(store.platform).toBe('windows');
    expect(store.modelStatus).toEqual(page.table.get_model_status);
  });

  it.each([
    ['get_settings', 'loadSettings', 'Fehler beim Laden der Einstellungen:'],
    ['get_platform', 'loadSettings', 'Fehler beim Laden der Einstellungen:'],
    ['get_model_status', 'loadModelStatus', 'Fehler beim Laden des Modell-Status:'],
    ['check_ollama_status', 'checkOllamaStatus', 'Fehler beim Prüfen des Ollama-Status:'],
  ])('a failed %s (%s) keeps what was there and only logs', async (cmd, action, logged) => {
    const store = storeWith({ [cmd]: new Refusal('weg') });
    await store[action]();
    // only a failed get_platform comes after a settings record was taken
    expect(store.settings).toEqual(cmd === 'get_platform' ? SETTINGS : placeholderSettings());
    expect([store.platform, store.modelStatus, store.ollamaStatus]).toEqual(['linux', null, null]);
    expect(store.toasts).toEqual([]);
    expect(consoleError).toHaveBeenCalledWith(logged, 'weg');
    if (cmd === 'get_settings') expect(page.commands()).not.toContain('get_platform');
  });

  it('the placeholder record is the defaults with "super+shift+s"', () => {
    const store = storeWith();
    expect(store.settings).toEqual({
      model: 'base',
      language: 'de',
      hotkey: 'super+shift+s',
      ui_language: 'de',
      theme: 'system',
      max_duration_secs: 300,
      auto_paste: true,
      ollama_enabled: false,
      ollama_model: 'llama3.2',
      tone_filter: false,
      audio_device: '',
      overlay_monitor: -1,
    });
  });

  it('a save sends the whole record as the page holds it, and a refusal keeps the changes', async () => {
    const store = storeWith({ save_settings: new Refusal('Schreibfehler') });
    store.settings.max_duration_secs = '';
    await store.saveSettings();
    expect(page.calls.at(-1)).toEqual({
      cmd: 'save_settings',
      args: { newSettings: { ...placeholderSettings(), max_duration_secs: '' } },
    });
    expect(store.settings.max_duration_secs).toBe('');
    expect(messages(store)).toEqual([['Fehler beim Speichern der Einstellungen', 'error', 4000]]);
    expect(consoleError).toHaveBeenCalledWith('Fehler beim Speichern der Einstellungen:', 'Schreibfehler');
  });
});

describe('a refused hotkey', () => {
  const REFUSED = "Hotkey 'ctrl+ä' konnte nicht registriert werden: Tastenkombination ctrl+ä wird bereits von einem anderen Programm verwendet";
  // what is saved, then the reply: the notice and the hotkey the page shows afterwards
  it.each([
    ['a new hotkey refused', { hotkey: 'ctrl+ä' }, new Refusal(REFUSED), [REFUSED, 'error', 4000], 'ctrl+space'],
    ['a new hotkey whose file write failed', { hotkey: 'ctrl+ä' }, new Refusal('Schreibfehler'), ['Schreibfehler', 'error', 4000], 'ctrl+space'],
    ['another field refused', { max_duration_secs: 20 }, new Refusal('Schreibfehler'),
      ['Fehler beim Speichern der Einstellungen', 'error', 4000], 'ctrl+space'],
    ['a new hotkey saved', { hotkey: 'ctrl+ä' }, null, undefined, 'ctrl+ä'],
  ])('%s', async (_, change, reply, notice, shown) => {
    const store = storeWith({ get_settings: { ...SETTINGS } });
    await store.loadSettings();
    page.table.save_settings = reply;
    Object.assign(store.settings, change);
    await store.saveSettings();
    expect(messages(store).at(-1)).toEqual(notice);
    expect(store.settings.hotkey).toBe(shown);
  });

  it('after a saved change, the saved hotkey is the one kept', async () => {
    const store = storeWith({ get_settings: { ...SETTINGS } });
    await store.loadSettings();
    store.settings.hotkey = 'alt+f2';
    await store.saveSettings();
    page.table.save_settings = new Refusal(REFUSED);
    store.settings.hotkey = 'ctrl+ä';
    await store.saveSettings();
    expect(store.settings.hotkey).toBe('alt+f2');
    expect(messages(store)).toEqual([[REFUSED, 'error', 4000]]);
  });
});

describe('model actions', () => {
  const installed = { models: [{ name: 'llama3.2:latest' }, { name: 'qwen2.5:3b' }] };
  // action, argument, command, status before, success notice, failure notice, console text
  const rows = [
    ['downloadModel', 'small', 'download_model', null, 'Modell "small" heruntergeladen', 'Fehler beim Herunterladen: E', 'Fehler beim Herunterladen:'],
    ['deleteModel', 'tiny', 'delete_model', null, 'Modell "tiny" gelöscht', 'Fehler beim Löschen: E', 'Fehler beim Löschen:'],
    ['pullOllamaModel', 'llama3.2', 'pull_ollama_model', installed, '"llama3.2" ist auf dem neuesten Stand.', 'E', 'Fehler beim Herunterladen des Ollama-Modells:'],
    ['pullOllamaModel', 'gemma3:1b', 'pull_ollama_model', installed, '"gemma3:1b" wurde installiert und ist bereit.', 'E', 'Fehler beim Herunterladen des Ollama-Modells:'],
    ['pullOllamaModel', 'llama3.2', 'pull_ollama_model', null, '"llama3.2" wurde installiert und ist bereit.', 'E', 'Fehler beim Herunterladen des Ollama-Modells:'],
    ['deleteOllamaModel', 'qwen2.5:3b', 'delete_ollama_model', installed, 'Ollama-Modell "qwen2.5:3b" deinstalliert', 'E', 'Fehler beim Deinstallieren:'],
  ];
  const reload = { download_model: 'get_model_status', delete_model: 'get_model_status' };

  it.each(rows)('%s(%s) sends %s, reloads and notifies', async (action, name, cmd, status, success) => {
    const store = storeWith({ check_ollama_status: { running: true, models: [] } });
    store.ollamaStatus = status;
    page.sent();
    await store[action](name);
    expect(page.calls.at(-2)).toEqual({ cmd, args: { modelName: name } });
    expect(page.sent()).toEqual([cmd, reload[cmd] || 'check_ollama_status']);
    expect(messages(store)).toEqual([[success, 'success', 4000]]);
  });

  it.each(rows)('%s(%s) failing shows its notice', async (action, name, cmd, status, _s, failure, logged) => {
    const store = storeWith({ [cmd]: new Refusal('E') });
    store.ollamaStatus = status;
    page.sent();
    await store[action](name);
    expect(page.sent()).toEqual([cmd]);
    expect(messages(store)).toEqual([[failure, 'error', 4000]]);
    expect(consoleError).toHaveBeenCalledWith(logged, 'E');
    expect([store.downloadingModel, store.downloadProgress, store.ollamaPulling]).toEqual(['', 0, '']);
  });

  it('the waiting marks are set while a download or pull runs and cleared after', async () => {
    const download = held();
    const pull = held();
    const store = storeWith({ download_model: download, pull_ollama_model: pull });
    store.downloadProgress = 50;
    const d = store.downloadModel('medium');
    const p = store.pullOllamaModel('llama3.2');
    expect([store.downloadingModel, store.downloadProgress, store.ollamaPulling]).toEqual(['medium', 0, 'llama3.2']);
    store.downloadProgress = 40;
    download.answer();
    pull.answer();
    await d;
    await p;
    expect([store.downloadingModel, store.downloadProgress, store.ollamaPulling]).toEqual(['', 0, '']);
  });
});

describe('theme', () => {
  const theme = () => document.documentElement.getAttribute('data-theme');
  const withSystemPreference = (dark) =>
    vi.spyOn(window, 'matchMedia').mockImplementation((q) => ({ matches: dark && q === '(prefers-color-scheme: dark)', media: q }));

  it.each([
    ['"dark" from the desktop', 'dark', false, 'dark'],
    ['"light" from the desktop', 'light', true, 'light'],
    ['a failing detection with a dark preference', new Refusal('reg'), true, 'dark'],
    ['a failing detection with a light preference', new Refusal('reg'), false, 'light'],
  ])('"system" with %s', async (_name, reply, dark, expected) => {
    const media = withSystemPreference(dark);
    storeWith({ detect_system_theme: reply });
    expect(page.commands()).toEqual(['detect_system_theme']);
    await settle();
    expect(theme()).toBe(expected);
    media.mockRestore();
  });

  it.each(['light', 'dark', 'sepia'])('"%s" from the settings is set unchanged, without asking the desktop', async (value) => {
    const store = storeWith({ detect_system_theme: 'light', get_settings: { ...SETTINGS, theme: value } });
    await settle();
    await store.loadSettings();
    await settle();
    expect(theme()).toBe(value);
    expect(page.commands().filter((c) => c === 'detect_system_theme')).toHaveLength(1);
  });

  it('asks the desktop again when the choice goes back to "system"', async () => {
    const store = storeWith({ detect_system_theme: 'dark' });
    await settle();
    store.settings.theme = 'light';
    await settle();
    expect(theme()).toBe('light');
    store.settings.theme = 'system';
    await settle();
    expect(theme()).toBe('dark');
    expect(page.commands()).toEqual(['detect_system_theme', 'detect_system_theme']);
  });

  it('a late answer of the desktop does not undo a later choice', async () => {
    const detect = held();
    const store = storeWith({ detect_system_theme: detect });
    store.settings.theme = 'dark';
    await settle();
    detect.answer('light');
    await settle();
    expect(theme()).toBe('dark');
  });
});
