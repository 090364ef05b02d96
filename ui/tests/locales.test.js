import { describe, expect, it } from 'vitest';
import { createI18n } from 'vue-i18n';
import de from '../src/locales/de.js';
import en from '../src/locales/en.js';

// Every key the pages use, group by group in table order.
const KEYS = {
  dashboard: ['title', 'today', 'total', 'words', 'duration', 'lastText', 'activeModel', 'noModel', 'cleanupActive'],
  recording: ['start', 'recording', 'transcribing', 'done', 'doneClipboard', 'cancel', 'microphoneLost'],
  settings: ['general', 'model', 'hotkey', 'hotkeyCapture', 'hotkeyStartFailed', 'waylandSession', 'overlayMonitor', 'overlayMonitorDefault', 'audioDevice', 'audioDeviceDefault',
    'language', 'uiLanguage', 'theme', 'themeLight', 'themeDark', 'themeSystem', 'autoPaste', 'autoPasteDesc', 'maxDuration',
    'seconds', 'about'],
  model: ['download', 'downloading', 'active', 'select', 'delete', 'size'],
  ollama: ['title', 'description', 'enabled', 'notInstalled', 'notRunning', 'installHint', 'installHintWindows',
    'installHintMac', 'downloadWindows', 'downloadMac', 'startHint', 'ready', 'model', 'modelHint', 'pullModel',
    'checkStatus', 'recommended', 'installed', 'activeAndCurrent', 'updateHint', 'uninstall', 'cancel', 'cleanupFailed'],
  toneFilter: ['title', 'description'],
  dictionary: ['title', 'description', 'placeholder', 'add', 'empty', 'saveError'],
  history: ['title', 'entries', 'clearAll', 'copy', 'empty', 'original', 'saveFailed'],
  about: ['version', 'description'],
};
const allKeys = Object.entries(KEYS).flatMap(([group, names]) => names.map((n) => `${group}.${n}`));
// the texts with a named placeholder, and its name
const PLACEHOLDERS = {
  'history.saveFailed': 'reason',
  'settings.hotkeyStartFailed': 'reason',
  'ollama.cleanupFailed': 'reason',
};
const plainKeys = allKeys.filter((k) => !(k in PLACEHOLDERS));

const keysOf = (table) => Object.entries(table).flatMap(([group, texts]) => Object.keys(texts).map((n) => `${group}.${n}`));
const textOf = (table, key) => key.split('.').reduce((o, k) => o[k], table);

const makeI18n = (locale) =>
  createI18n({ legacy: false, locale, fallbackLocale: 'en', messages: { de, en }, missingWarn: false, fallbackWarn: false });

describe('message tables', () => {
  it.each([['de', de], ['en', en]])('%s holds exactly the keys the pages use, in group order', (_, table) => {
    expect(Object.keys(table)).toEqual(Object.keys(KEYS));
    expect(keysOf(table)).toEqual(allKeys);
  });

  it.each([['de', de], ['en', en]])('every %s text is plain and shown unchanged by the kit', (locale, table) => {
    const { t } = makeI18n(locale).global;
    for (const key of plainKeys) {
      const text = textOf(table, key);
      expect(typeof text === 'string' && text.length > 0, key).toBe(true);
      expect(text, key).not.toMatch(/[{}@|…]/);
      expect(t(key), key).toBe(text);
    }
  });

  // a value is put in as it is, whatever it holds: the kit reads only the table's own text
  it.each([['de', de], ['en', en]])('every %s text with a placeholder takes its value verbatim', (locale, table) => {
    const { t } = makeI18n(locale).global;
    const value = 'Datei {x} @:a | b… konnte nicht geschrieben werden: No space left on device';
    for (const [key, name] of Object.entries(PLACEHOLDERS)) {
      const text = textOf(table, key);
      expect(text.split(`{${name}}`), key).toHaveLength(2);
      expect(t(key, { [name]: value }), key).toBe(text.replace(`{${name}}`, value));
    }
  });

  it.each([
    ['de', 'recording.start', 'Aufnahme starten'],
    ['de', 'recording.done', 'Fertig! Text wurde eingefügt.'],
    ['de', 'recording.doneClipboard', 'Fertig! Text ist in der Zwischenablage.'],
    ['en', 'recording.doneClipboard', 'Done! Text is on the clipboard.'],
    ['de', 'recording.microphoneLost', 'Mikrofon getrennt, Aufnahme beendet'],
    ['en', 'recording.microphoneLost', 'Microphone disconnected, recording stopped'],
    ['de', 'settings.about', 'Über Voxtrell'],
    ['en', 'recording.start', 'Start Recording'],
    ['en', 'model.downloading', 'Downloading...'],
    ['fr', 'recording.start', 'Start Recording'],
    ['fr', 'recording.transcribing', 'Transcribing...'],
  ])('in %s, %s reads %j', (locale, key, text) => {
    expect(makeI18n(locale).global.t(key)).toBe(text);
  });

  it('switching the language changes every text at once', () => {
    const i18n = makeI18n('de');
    const { t } = i18n.global;
    expect(t('history.title')).toBe('Verlauf');
    i18n.global.locale.value = 'en';
    expect(plainKeys.map((k) => t(k))).toEqual(plainKeys.map((k) => textOf(en, k)));
    expect(t('history.saveFailed', { reason: 'E' })).toBe('History could not be saved: E');
  });
});
