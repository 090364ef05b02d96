import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick } from 'vue';
import { mount, flushPromises } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import App from '../src/components/App.vue';
import { createPageI18n } from '../src/i18n.js';
import { useAppStore } from '../src/stores/app.js';
import { Refusal, SETTINGS, held, installFakePage } from './support/fakePage.js';

let page;
let consoleError;
let wrapper;

beforeEach(() => {
  vi.useFakeTimers();
  consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  wrapper?.unmount();
  wrapper = undefined;
  vi.useRealTimers();
  consoleError.mockRestore();
  delete window.__VOXTRELL__;
  document.body.innerHTML = '';
});

async function mountApp(replies = {}) {
  page = installFakePage(replies);
  const pinia = createPinia();
  setActivePinia(pinia);
  wrapper = mount(App, { global: { plugins: [pinia, createPageI18n()] }, attachTo: document.body });
  await flushPromises();
  return { store: useAppStore(), wrapper };
}

const text = (sel) => wrapper.find(sel).text();

describe('the root component', () => {
  it('shows the header, the record area and the footer with the hotkey as stored', async () => {
    await mountApp({ get_settings: { ...SETTINGS, hotkey: 'ctrl+shift+F9' } });
    expect(text('.app-header .app-version')).toBe('v1.0');
    const brand = wrapper.find('.app-header a.app-brand');
    expect(brand.element.textContent).toBe(' by tarnwelde');
    expect(brand.find('.brand-tarn').text()).toBe('tarn');
    expect(brand.find('.brand-welde').text()).toBe('welde');
    expect(wrapper.find('.recording-area .mic-button').exists()).toBe(true);
    expect(text('.app-footer .hotkey-badge')).toBe('ctrl+shift+F9');
    expect(wrapper.find('.toast-container').exists()).toBe(true);
  });

  it('opens the maker site through the shell without navigating, and ignores a failure', async () => {
    await mountApp({ openUrl: new Refusal('kein Browser') });
    const event = new MouseEvent('click', { bubbles: true, cancelable: true });
    wrapper.find('.app-brand').element.dispatchEvent(event);
    await flushPromises();
    expect(event.defaultPrevented).toBe(true);
    expect(page.calls.filter((c) => c.cmd === 'openUrl')).toEqual([{ cmd: 'openUrl', args: 'https://tarnwelde.de' }]);
    expect(wrapper.findAll('.toast')).toHaveLength(0);
  });

  // state, spinner shown, label, extra button text (null: none)
  it.each([
    ['idle', false, 'Aufnahme starten', null],
    ['recording', false, 'Aufnahme läuft...', 'Abbrechen'],
    ['transcribing', true, 'Wird transkribiert...', null],
    ['done', false, 'Fertig! Text wurde eingefügt.', null],
    ['error', false, 'Aufnahme starten', 'OK'],
  ])('in "%s"', async (state, spinning, label, extra) => {
    const { store } = await mountApp();
    store.recordingState = state;
    await flushPromises();
    const button = wrapper.find('button.mic-button');
    expect(button.classes()).toContain(`status-${state}`);
    expect(button.attributes('disabled')).toBeUndefined();
    expect(button.find('svg').attributes('width')).toBe('48');
    expect(button.find('svg.spin').exists()).toBe(spinning);
    const mic = wrapper.find('.mic-label');
    expect(mic.classes()).toContain(`status-${state}`);
    expect(mic.text()).toBe(label);
    const extraButton = wrapper.find('.recording-area button.btn.btn-danger.btn-sm');
    expect(extraButton.exists() ? extraButton.text() : null).toBe(extra);
  });

  // the done label after a real stop, by the auto-paste setting as the stop was sent
  it.each([
    ['de', true, 'Fertig! Text wurde eingefügt.', ['Text wurde eingefügt', 4000]],
    ['de', false, 'Fertig! Text ist in der Zwischenablage.', ['In Zwischenablage kopiert', 2000]],
    ['en', true, 'Done! Text has been pasted.', ['Text wurde eingefügt', 4000]],
    ['en', false, 'Done! Text is on the clipboard.', ['In Zwischenablage kopiert', 2000]],
  ])('in %s with auto-paste %s, a finished stop reads %j', async (ui, autoPaste, label, [notice, duration]) => {
    const stop = held();
    const { store } = await mountApp({ get_settings: { ...SETTINGS, ui_language: ui, auto_paste: autoPaste }, stop_recording: stop });
    await wrapper.find('.mic-button').trigger('click');
    await flushPromises();
    await wrapper.find('.mic-button').trigger('click');
    // the switch flipped while the text is being made changes nothing of this dictation
    store.settings.auto_paste = !autoPaste;
    stop.answer('Hallo Welt');
    await flushPromises();
    expect(text('.mic-label.status-done')).toBe(label);
    expect(store.toasts.map((t) => [t.message, t.type, t.duration])).toEqual([[notice, 'success', duration]]);
    await vi.advanceTimersByTimeAsync(3000);
    expect(text('.mic-label')).toBe(ui === 'de' ? 'Aufnahme starten' : 'Start Recording');
  });

  it('the buttons drive the record road', async () => {
    const { store } = await mountApp();
    page.sent();
    await wrapper.find('.mic-button').trigger('click');
    await flushPromises();
    expect(store.recordingState).toBe('recording');
    await wrapper.find('.btn-danger').trigger('click');
    await flushPromises();
    // the dashboard reloads its figures on every change while idle
    const dashboard = ['get_stats', 'get_history'];
    expect(page.sent().filter((c) => !dashboard.includes(c))).toEqual(['start_recording', 'cancel_recording']);
    expect(store.recordingState).toBe('idle');
    expect(wrapper.find('.toast.toast-warning').text()).toBe('Aufnahme abgebrochen');
  });

  it('a failed start shows its error as a notice and "OK" until pressed', async () => {
    await mountApp({ start_recording: new Refusal('Kein Eingabegerät gefunden') });
    await wrapper.find('.mic-button').trigger('click');
    await flushPromises();
    await vi.advanceTimersByTimeAsync(10000);
    expect(text('.btn-danger')).toBe('OK');
    expect(text('.mic-label')).toBe('Aufnahme starten');
    page.sent();
    await wrapper.find('.btn-danger').trigger('click');
    await flushPromises();
    expect(wrapper.find('.btn-danger').exists()).toBe(false);
    expect(page.sent().filter((c) => c.endsWith('_recording'))).toEqual(['cancel_recording']);
    // nothing was recording, so nothing was cancelled
    expect(wrapper.findAll('.toast')).toHaveLength(0);
  });
});

describe('the notice stack', () => {
  it('draws each notice with its type and 18 px icon, and a click removes only that one', async () => {
    const { store } = await mountApp();
    store.addToast('gut', 'success');
    store.addToast('schlecht', 'error');
    store.addToast('achtung', 'warning', 2000);
    await flushPromises();
    const toasts = wrapper.findAll('.toast-container > .toast');
    expect(toasts.map((t) => [t.classes().filter((c) => c.startsWith('toast-')), t.text()])).toEqual([
      [['toast-success'], 'gut'],
      [['toast-error'], 'schlecht'],
      [['toast-warning'], 'achtung'],
    ]);
    const icons = toasts.map((t) => t.find('svg'));
    expect(icons.map((i) => [i.attributes('width'), i.attributes('height')])).toEqual([
      ['18', '18'],
      ['18', '18'],
      ['18', '18'],
    ]);
    expect(icons.map((i) => [i.findAll('circle').length, i.findAll('path').length])).toEqual([
      [1, 0],
      [1, 0],
      [0, 1],
    ]);
    await toasts[1].find('svg').trigger('click');
    await flushPromises();
    expect(store.toasts.map((t) => t.message)).toEqual(['gut', 'achtung']);
    await vi.advanceTimersByTimeAsync(4000);
    expect(store.toasts).toEqual([]);
  });
});

describe('the interface language', () => {
  it.each([
    ['en', 'Start Recording', 'Recording...', 'Cancel'],
    ['fr', 'Start Recording', 'Recording...', 'Cancel'],
    ['de', 'Aufnahme starten', 'Aufnahme läuft...', 'Abbrechen'],
    // only a value that names a table exactly has its own texts
    ['de-AT', 'Start Recording', 'Recording...', 'Cancel'],
    ['de-CH', 'Start Recording', 'Recording...', 'Cancel'],
    ['de-DE', 'Start Recording', 'Recording...', 'Cancel'],
    ['', 'Start Recording', 'Recording...', 'Cancel'],
    ['EN', 'Start Recording', 'Recording...', 'Cancel'],
  ])('"%s" from the settings', async (ui, start, recording, cancel) => {
    const settings = held();
    await mountApp({ get_settings: settings });
    expect(text('.mic-label')).toBe('Aufnahme starten');
    settings.answer({ ...SETTINGS, ui_language: ui });
    await flushPromises();
    expect(text('.mic-label')).toBe(start);
    await wrapper.find('.mic-button').trigger('click');
    await flushPromises();
    expect(text('.mic-label')).toBe(recording);
    expect(text('.btn-danger')).toBe(cancel);
    await wrapper.find('.btn-danger').trigger('click');
    await flushPromises();
    // notices and the header's literals are German in every language
    expect(text('.toast')).toBe('Aufnahme abgebrochen');
    expect(text('.app-version')).toBe('v1.0');
  });
});

describe('page start', () => {
  beforeEach(() => {
    document.body.innerHTML = '<div id="app"></div>';
    vi.resetModules();
  });

  // The root's chain; the dashboard's and the panel's chains start earlier and run beside it.
  // the start-up hotkey's failure is listened for before anything else: the set-up that tells it
  // runs as soon as the page has loaded
  const rootChain = [
    'listen:hotkey-failed',
    'listen:wayland-session',
    'get_settings',
    'get_platform',
    'get_model_status',
    'is_recording',
    'listen:toggle-recording',
    'listen:model-download-progress',
    'listen:model-download-complete',
    'listen:history-save-failed',
    'listen:max-duration-reached',
    'listen:microphone-lost',
    'listen:cleanup-failed',
    'listen:paste-clipboard-only',
  ];
  const rootEvents = [
    'toggle-recording',
    'model-download-progress',
    'model-download-complete',
    'history-save-failed',
    'max-duration-reached',
    'microphone-lost',
    'cleanup-failed',
    'paste-clipboard-only',
  ];
  const firstOfChains = ['get_stats', 'list_audio_devices', 'get_settings'];

  it('sends detect_system_theme first, then the chains in order', async () => {
    page = installFakePage({ get_settings: { ...SETTINGS, theme: 'system', ui_language: 'en' } });
    await import('../src/main.js');
    await flushPromises();
    const sent = page.commands();
    expect(sent[0]).toBe('detect_system_theme');
    expect(sent.filter((c) => rootChain.includes(c))).toEqual(rootChain);
    const present = firstOfChains.filter((c) => sent.includes(c));
    expect([...present].sort((a, b) => sent.indexOf(a) - sent.indexOf(b))).toEqual(present);
    expect(document.querySelector('#app .mic-label').textContent).toBe('Start Recording');
  });

  it('switches the language before the listeners, and waits for each registration', async () => {
    page = installFakePage({ get_settings: { ...SETTINGS, ui_language: 'en' } });
    const registrations = [];
    const ownListen = page.page.listen;
    page.page.listen = (event, handler) => {
      if (!rootEvents.includes(event)) return ownListen(event, handler);
      page.calls.push({ cmd: `listen:${event}` });
      page.listeners[event] = [handler];
      // read after the redraw that a change made before this registration has queued
      nextTick(() => registrations.push({ event, label: document.querySelector('.mic-label').textContent }));
      return new Promise((resolve) => setTimeout(() => resolve(() => {}), 100));
    };
    await import('../src/main.js');
    await flushPromises();
    expect(registrations).toEqual([{ event: 'toggle-recording', label: 'Start Recording' }]);
    await vi.advanceTimersByTimeAsync(100);
    expect(registrations.map((r) => r.event)).toEqual(['toggle-recording', 'model-download-progress']);
    await vi.advanceTimersByTimeAsync(100);
    expect(registrations).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(600);
    expect(registrations.map((r) => r.event)).toEqual(rootEvents);
  });

  it('answers the root events once they are registered', async () => {
    page = installFakePage();
    await import('../src/main.js');
    await flushPromises();
    const store = useAppStore();
    page.sent();
    page.emit('toggle-recording');
    await flushPromises();
    expect(store.recordingState).toBe('recording');
    page.emit('model-download-progress', 42);
    expect(store.downloadProgress).toBe(42);
    page.emit('model-download-complete', 'small');
    await flushPromises();
    expect(page.sent()).toEqual(['start_recording', 'get_model_status']);
    page.emit('history-save-failed', 'Datei history.json konnte nicht geschrieben werden: No space left on device');
    await flushPromises();
    expect(store.toasts.map((t) => [t.message, t.type, t.duration]).at(-1)).toEqual([
      'Verlauf konnte nicht gespeichert werden: Datei history.json konnte nicht geschrieben werden: No space left on device',
      'warning',
      4000,
    ]);
    expect(page.sent()).toEqual([]);
    // the native side's maximum stops the recording as a press would
    page.emit('max-duration-reached');
    await flushPromises();
    expect(page.sent().filter((c) => c.endsWith('_recording'))).toEqual(['stop_recording']);
    expect(store.recordingState).toBe('done');
  });

  // the capture has failed, but the recording is not ended yet: the page stops it, and says why
  it.each([
    ['de', 'Mikrofon getrennt, Aufnahme beendet'],
    ['en', 'Microphone disconnected, recording stopped'],
  ])('in %s, a lost microphone ends the recording as a press would, and is told', async (ui, told) => {
    page = installFakePage({ get_settings: { ...SETTINGS, ui_language: ui }, stop_recording: 'Hallo' });
    await import('../src/main.js');
    await flushPromises();
    const store = useAppStore();
    page.emit('toggle-recording');
    await flushPromises();
    page.sent();
    page.emit('microphone-lost', 'Entity killed');
    await flushPromises();
    expect(page.sent().filter((c) => c.endsWith('_recording'))).toEqual(['stop_recording']);
    expect(store.recordingState).toBe('done');
    expect(store.toasts.map((t) => [t.message, t.type])).toEqual([
      [told, 'warning'],
      ['Text wurde eingefügt', 'success'],
    ]);
  });

  it('a page loaded while a recording runs takes it up: the next press stops and transcribes it', async () => {
    page = installFakePage({ is_recording: true, stop_recording: 'Hallo' });
    await import('../src/main.js');
    await flushPromises();
    const store = useAppStore();
    expect(store.recordingState).toBe('recording');
    expect(page.commands()).not.toContain('start_recording');
    await vi.advanceTimersByTimeAsync(2500);
    expect(store.recordingDuration).toBe(2);
    page.sent();
    page.emit('toggle-recording');
    await flushPromises();
    expect(page.sent().filter((c) => c.endsWith('_recording'))).toEqual(['stop_recording']);
    expect(store.recordingState).toBe('done');
  });

  // sent during stop_recording, before its reply; the dictation itself was pasted
  const REASON = 'Datei /home/jörg/{daten}/history.json konnte nicht geschrieben werden: No space left on device';
  it.each([
    ['de', `Verlauf konnte nicht gespeichert werden: ${REASON}`, 'Fertig! Text wurde eingefügt.'],
    ['en', `History could not be saved: ${REASON}`, 'Done! Text has been pasted.'],
    ['fr', `History could not be saved: ${REASON}`, 'Done! Text has been pasted.'],
  ])('in %s, an entry the history could not save is a warning beside the finished stop', async (ui, warning, label) => {
    const stop = held();
    page = installFakePage({ get_settings: { ...SETTINGS, ui_language: ui }, stop_recording: stop });
    await import('../src/main.js');
    await flushPromises();
    const store = useAppStore();
    page.emit('toggle-recording');
    await flushPromises();
    page.emit('toggle-recording');
    await flushPromises();
    page.emit('history-save-failed', REASON);
    stop.answer('Hallo Welt');
    await flushPromises();
    expect(store.toasts.map((t) => [t.message, t.type, t.duration])).toEqual([
      [warning, 'warning', 4000],
      ['Text wurde eingefügt', 'success', 4000],
    ]);
    expect(document.querySelector('.mic-label').textContent).toBe(label);
    expect([...document.querySelectorAll('.toast')].map((e) => [e.className, e.textContent.trim()])).toEqual([
      ['toast toast-warning', warning],
      ['toast toast-success', 'Text wurde eingefügt'],
    ]);
    await vi.advanceTimersByTimeAsync(4000);
    expect(store.toasts).toEqual([]);
  });

  // Failures the native side tells while the page stays put: each is a notice in the page's
  // language; the hotkey's listener is there before the first command.
  it.each([
    ['de', 'hotkey-failed', 'Tastenkombination ctrl+space wird bereits von einem anderen Programm verwendet',
      'Globaler Hotkey konnte nicht registriert werden: Tastenkombination ctrl+space wird bereits von einem anderen Programm verwendet', 'error', 10000],
    ['en', 'hotkey-failed', 'kein globaler Hotkey-Dienst verfügbar',
      'Global hotkey could not be registered: kein globaler Hotkey-Dienst verfügbar', 'error', 10000],
    ['de', 'cleanup-failed', 'error sending request for url (http://localhost:11434/api/chat)',
      'Textbereinigung fehlgeschlagen, Rohtext verwendet: error sending request for url (http://localhost:11434/api/chat)', 'warning', 4000],
    ['en', 'cleanup-failed', 'Ollama-Fehler: {"error":"model \'llama3.2\' not found"}',
      'Text cleanup failed, raw text used: Ollama-Fehler: {"error":"model \'llama3.2\' not found"}', 'warning', 4000],
    ['de', 'wayland-session', null,
      'Wayland-Sitzung: Hotkey und Einfügen erreichen nur X11-Anwendungen. Für alle Anwendungen eine X11-Sitzung („on Xorg“) wählen.', 'warning', 10000],
    ['en', 'wayland-session', null,
      'Wayland session: the hotkey and the paste reach X11 applications only. For all applications, choose an X11 session ("on Xorg").', 'warning', 10000],
  ])('in %s, "%s" is a notice', async (ui, event, reason, notice, type, duration) => {
    page = installFakePage({ get_settings: { ...SETTINGS, ui_language: ui } });
    await import('../src/main.js');
    await flushPromises();
    const store = useAppStore();
    page.emit(event, reason);
    await flushPromises();
    expect(store.toasts.map((t) => [t.message, t.type, t.duration])).toEqual([[notice, type, duration]]);
    expect([...document.querySelectorAll('.toast')].map((e) => e.textContent.trim())).toEqual([notice]);
    // the dictation goes on: nothing is sent, the record state is untouched
    expect(store.recordingState).toBe('idle');
  });

  // With auto-paste on, a stop whose text the native side only put on the clipboard (the focus
  // was in our own window) says so; the next one that pastes says it pasted.
  it('a stop kept on the clipboard says so, and the next pasted one is pasted again', async () => {
    page = installFakePage();
    await import('../src/main.js');
    await flushPromises();
    const store = useAppStore();
    for (const [kept, notice, label] of [
      [true, 'In Zwischenablage kopiert', 'Fertig! Text ist in der Zwischenablage.'],
      [false, 'Text wurde eingefügt', 'Fertig! Text wurde eingefügt.'],
    ]) {
      const stop = held();
      page.table.stop_recording = stop;
      page.emit('toggle-recording');
      await flushPromises();
      page.emit('toggle-recording');
      await flushPromises();
      if (kept) page.emit('paste-clipboard-only');
      stop.answer('Hallo Welt');
      await flushPromises();
      expect(store.toasts.at(-1).message).toBe(notice);
      expect(document.querySelector('.mic-label').textContent).toBe(label);
      await vi.advanceTimersByTimeAsync(4000);
    }
  });

  it('registers the listeners even when the loads fail, and keeps the placeholder', async () => {
    page = installFakePage({ get_settings: new Refusal('kaputt'), get_model_status: new Refusal('kaputt') });
    await import('../src/main.js');
    await flushPromises();
    const sent = page.commands();
    expect(sent).not.toContain('get_platform');
    expect(sent.filter((c) => rootChain.slice(5).includes(c))).toEqual(rootChain.slice(5));
    expect(sent.slice(sent.indexOf('get_settings') - 2, sent.indexOf('get_settings'))).toEqual([
      'listen:hotkey-failed',
      'listen:wayland-session',
    ]);
    expect(document.querySelector('.hotkey-badge').textContent).toBe('super+shift+s');
    expect(document.querySelector('.mic-label').textContent).toBe('Aufnahme starten');
  });
});
