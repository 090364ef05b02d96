import { afterEach, describe, expect, it, vi } from 'vitest';
import { chooseTab, deferred, flushPromises, mountPanel } from './fake-page.js';

let mounted;
afterEach(() => {
  mounted?.wrapper.unmount();
  mounted = undefined;
  delete window.__VOXTRELL__;
  vi.unstubAllGlobals();
});

const entry = (name, size_gb = 2.0, modified_at = '2024-05-01') => ({ name, size_gb, modified_at });
const ready = (...models) => ({ installed: true, running: true, models });

async function ollamaTab(handlers, platform = 'linux') {
  mounted = await mountPanel(handlers);
  mounted.store.platform = platform;
  await chooseTab(mounted.wrapper, 'ollama');
  return mounted;
}

const card = (wrapper, name) => wrapper.get(`.ollama-model-card[data-model="${name}"]`);
const actions = (c) => c.findAll('.ollama-model-actions button').map((b) => [b.attributes('data-action'), b.element.disabled]);

describe('Ollama tab: status card', () => {
  const INSTALL = 'curl -fsSL https://ollama.com/install.sh | sh';
  it.each([
    ['not installed, linux', { installed: false, running: false, models: [] }, 'linux',
      { badge: 'status-badge status-error', text: 'Ollama ist nicht installiert', hint: 'Installiere Ollama mit folgendem Befehl im Terminal:', code: INSTALL }],
    ['not installed, another platform', { installed: false, running: false, models: [] }, 'freebsd',
      { badge: 'status-badge status-error', text: 'Ollama ist nicht installiert', hint: 'Installiere Ollama mit folgendem Befehl im Terminal:', code: INSTALL }],
    ['not installed, windows', { installed: false, running: false, models: [] }, 'windows',
      { badge: 'status-badge status-error', text: 'Ollama ist nicht installiert', hint: 'Lade Ollama herunter und installiere es:', link: ['Ollama herunterladen (.exe)', 'https://ollama.com/download/OllamaSetup.exe'] }],
    ['not installed, macos', { installed: false, running: false, models: [] }, 'macos',
      { badge: 'status-badge status-error', text: 'Ollama ist nicht installiert', hint: 'Lade Ollama herunter und installiere es:', link: ['Ollama herunterladen (.dmg)', 'https://ollama.com/download/Ollama.dmg'] }],
    ['installed, not running', { installed: true, running: false, models: [] }, 'windows',
      { badge: 'status-badge status-warning', text: 'Ollama läuft nicht', hint: 'Starte Ollama mit folgendem Befehl:', code: 'ollama serve' }],
    ['running', ready(), 'linux', { badge: 'status-badge status-success', text: 'Ollama ist bereit' }],
  ])('%s', async (_, status, platform, want) => {
    const { wrapper, page } = await ollamaTab({ check_ollama_status: status }, platform);
    const cardEl = wrapper.get('.ollama-status-card');
    expect(wrapper.get('.ollama-desc').text()).toMatch(/^Bereinigt diktierte Texte/);
    expect(cardEl.get('.status-badge').classes().join(' ')).toBe(want.badge);
    expect(cardEl.get('.status-badge').text()).toBe(want.text);
    expect(cardEl.find('.ollama-hint').exists() && cardEl.get('.ollama-hint').text()).toBe(want.hint || false);
    expect(cardEl.find('.code-block .ollama-code').exists() && cardEl.get('.ollama-code').text()).toBe(want.code || false);
    if (want.code) {
      expect(cardEl.get('.code-block .copy-btn').attributes('title')).toBe('Kopieren');
      expect(cardEl.find('.copy-btn svg[width="14"]').exists()).toBe(true);
    }
    const link = cardEl.find('a.btn.btn-primary');
    expect(link.exists()).toBe(!!want.link);
    if (want.link) {
      expect([link.text(), link.attributes('href'), link.attributes('target')]).toEqual([...want.link, '_blank']);
      await link.trigger('click');
      expect(page.opened).toEqual([want.link[1]]);
    }
    expect(wrapper.find('.toggle').exists()).toBe(status.running);
    expect(wrapper.find('.ollama-models').exists()).toBe(status.running);
  });

  it('offers the status check while no status is known', async () => {
    const { wrapper, page } = await ollamaTab({
      check_ollama_status: () => {
        throw 'kaputt';
      },
    });
    const button = wrapper.get('.ollama-status-card button.btn.btn-secondary');
    expect(button.text()).toBe('Status prüfen');
    page.handlers.check_ollama_status = { installed: true, running: false, models: [] };
    await button.trigger('click');
    await flushPromises();
    expect(wrapper.get('.status-badge').text()).toBe('Ollama läuft nicht');
  });

  it.each([
    ['taken', () => Promise.resolve(), [['In Zwischenablage kopiert', 'success', 2000]]],
    ['refused', () => Promise.reject(new Error('Write permission denied.')),
      [['Kopieren fehlgeschlagen: Write permission denied.', 'error', 4000]]],
  ])('the copy button reports the clipboard\'s answer when the text is %s', async (_, writeText, toasts) => {
    const written = [];
    vi.stubGlobal('navigator', { clipboard: { writeText: (t) => (written.push(t), writeText()) } });
    const { wrapper, store } = await ollamaTab({ check_ollama_status: { installed: true, running: false, models: [] } });
    await wrapper.get('.copy-btn').trigger('click');
    await flushPromises();
    expect(written).toEqual(['ollama serve']);
    expect(store.toasts.map((t) => [t.message, t.type, t.duration])).toEqual(toasts);
  });

  it('without a clipboard interface the copy reports an error, not success', async () => {
    vi.stubGlobal('navigator', {});
    const { wrapper, store } = await ollamaTab({ check_ollama_status: { installed: false, running: false, models: [] } });
    await wrapper.get('.copy-btn').trigger('click');
    await flushPromises();
    expect(store.toasts.map((t) => t.type)).toEqual(['error']);
  });
});

describe('Ollama tab: switches and clean-up models', () => {
  const notRunning = { installed: true, running: false, models: [] };
  const notInstalled = { installed: false, running: false, models: [] };
  const fails = () => {
    throw 'kaputt';
  };
  const fields = (wrapper) => wrapper.findAll('.toggle').map((b) => [b.attributes('data-field'), b.classes().includes('active')]);

  // With the clean-up on and the server down or hung every dictation waits for it, so its
  // switch is there whatever the status says; the rest of the tab keeps to a running server.
  // status reply, the status card's text, the tone switch and the model list shown
  it.each([
    ['no answer yet', () => new Promise(() => {}), 'Status prüfen', false],
    ['a failed check', fails, 'Status prüfen', false],
    ['not installed', notInstalled, 'Ollama ist nicht installiert', false],
    ['not running', notRunning, 'Ollama läuft nicht', false],
    ['running', ready(), 'Ollama ist bereit', true],
  ])('with the clean-up on, %s: its switch is there', async (_, status, card, rest) => {
    const { wrapper, store } = (mounted = await mountPanel({ check_ollama_status: status }));
    store.settings.ollama_enabled = true;
    await chooseTab(wrapper, 'ollama');
    expect(wrapper.get('.ollama-status-card').text()).toContain(card);
    expect(fields(wrapper)).toEqual(rest ? [['ollama_enabled', true], ['tone_filter', false]] : [['ollama_enabled', true]]);
    expect(wrapper.get('.toggle-row .label').text()).toBe('Textbereinigung aktivieren');
    expect(wrapper.find('.ollama-models').exists()).toBe(rest);
  });

  it.each([
    ['not running', notRunning, []],
    ['running', ready(), [['ollama_enabled', false], ['tone_filter', false]]],
  ])('turned off while %s, it is saved and the switches are as for an off clean-up', async (_, status, after) => {
    const { wrapper, page, store } = (mounted = await mountPanel({ check_ollama_status: status }));
    store.settings.ollama_enabled = true;
    await chooseTab(wrapper, 'ollama');
    await wrapper.get('[data-field="ollama_enabled"]').trigger('click');
    await flushPromises();
    expect(page.sent('save_settings').map((a) => a.newSettings.ollama_enabled)).toEqual([false]);
    expect(fields(wrapper)).toEqual(after);
  });

  it('saves each switch on its click', async () => {
    const { wrapper, page } = await ollamaTab({ check_ollama_status: ready() });
    const [enabled, tone] = wrapper.findAll('.toggle-row .toggle');
    await enabled.trigger('click');
    await tone.trigger('click');
    expect(enabled.classes()).toContain('active');
    expect(page.sent('save_settings').map((a) => [a.newSettings.ollama_enabled, a.newSettings.tone_filter])).toEqual([
      [true, false],
      [true, true],
    ]);
    expect(wrapper.findAll('.toggle-row .label').map((l) => l.text())).toEqual(['Textbereinigung aktivieren', 'Tonfilter']);
  });

  it('shows the four cards by installed state, prefix tests included', async () => {
    const { wrapper } = await ollamaTab({
      check_ollama_status: ready(entry('llama3.2:latest', 1.9, '2024-05-01'), entry('mistral-nemo:latest', 6.6, '2024-07-19')),
    });
    expect(wrapper.findAll('.ollama-model-card').map((c) => [
      c.get('.ollama-model-name').text(), c.get('.ollama-model-size').text(), c.find('.badge-active').exists(),
    ])).toEqual([
      ['llama3.2', '2 GB', true], ['mistral', '4 GB', false], ['phi3:mini', '2.3 GB', false], ['gemma2:2b', '1.6 GB', false],
    ]);
    const llama = card(wrapper, 'llama3.2');
    expect(llama.classes()).toContain('active');
    expect(actions(llama)).toEqual([['update', false], ['uninstall', false]]);
    expect(llama.get('.status-text-small.status-success').text()).toBe('Aktiv, aktuelle Version');
    const mistral = card(wrapper, 'mistral');
    expect(actions(mistral)).toEqual([['select', false], ['update', false], ['uninstall', false]]);
    expect(mistral.get('.status-text-small').text()).toBe('Installiert');
    expect(mistral.get('.ollama-model-date').text()).toBe('2024-07-19');
    expect(mistral.get('.ollama-model-size-info').text()).toBe('6.6 GB');
    expect(mistral.get('[data-action="update"]').attributes('title')).toBe('Auf neuere Version prüfen');
    expect(mistral.get('[data-action="uninstall"]').attributes('title')).toBe('Modell deinstallieren');
    expect(actions(card(wrapper, 'phi3:mini'))).toEqual([['pull', false]]);
    expect(card(wrapper, 'phi3:mini').find('.ollama-model-meta').exists()).toBe(false);
  });

  it('uninstalls by the full installed tag and updates by the offered name', async () => {
    const { wrapper, page, store } = await ollamaTab({
      check_ollama_status: ready(entry('llama3.2:1b'), entry('mistral-nemo:latest')),
    });
    await card(wrapper, 'mistral').get('[data-action="uninstall"]').trigger('click');
    await card(wrapper, 'llama3.2').get('[data-action="uninstall"]').trigger('click');
    await flushPromises();
    expect(page.sent('delete_ollama_model')).toEqual([{ modelName: 'mistral-nemo:latest' }, { modelName: 'llama3.2:1b' }]);
    expect(store.toasts.map((t) => t.message)).toContain('Ollama-Modell "mistral-nemo:latest" deinstalliert');
    await card(wrapper, 'llama3.2').get('[data-action="update"]').trigger('click');
    await flushPromises();
    expect(page.sent('pull_ollama_model')).toEqual([{ modelName: 'llama3.2' }]);
    expect(store.toasts.at(-1).message).toBe('"llama3.2" ist auf dem neuesten Stand.');
  });

  it('select saves the clean-up model without reloading the status', async () => {
    const { wrapper, page } = await ollamaTab({ check_ollama_status: ready(entry('gemma2:2b')) });
    const checks = page.sent('check_ollama_status').length;
    await card(wrapper, 'gemma2:2b').get('[data-action="select"]').trigger('click');
    await flushPromises();
    expect(page.sent('save_settings').at(-1).newSettings.ollama_model).toBe('gemma2:2b');
    expect(page.sent('check_ollama_status')).toHaveLength(checks);
    expect(card(wrapper, 'gemma2:2b').classes()).toContain('active');
  });

  it('a first pull shows its bar from 0, can be cancelled, and its end still reports', async () => {
    const run = deferred();
    let installed = [];
    const { wrapper, page, store } = await ollamaTab({
      check_ollama_status: () => ready(...installed),
      pull_ollama_model: () => run.promise,
    });
    page.emit('ollama-pull-progress', 77); // left over from an earlier pull
    await card(wrapper, 'gemma2:2b').get('[data-action="pull"]').trigger('click');
    await flushPromises();
    const gemma = () => card(wrapper, 'gemma2:2b');
    expect(gemma().get('.ollama-download-progress .progress-text').text()).toBe('0%');
    page.emit('ollama-pull-progress', 35);
    await flushPromises();
    expect(gemma().get('.ollama-download-progress .progress-bar-fill').attributes('style')).toContain('width: 35%');
    expect(actions(gemma())).toEqual([['cancel', false]]);
    expect(actions(card(wrapper, 'phi3:mini'))).toEqual([['pull', true]]);
    const sentBefore = page.calls.length;
    await gemma().get('[data-action="cancel"]').trigger('click');
    await flushPromises();
    expect(page.calls.length).toBe(sentBefore);
    expect(store.ollamaPulling).toBe('');
    expect(wrapper.vm.pullProgress).toBe(0);
    expect(store.toasts.at(-1)).toMatchObject({ message: 'Download abgebrochen', type: 'warning', duration: 2000 });
    expect(actions(card(wrapper, 'phi3:mini'))).toEqual([['pull', false]]);
    expect(gemma().find('.ollama-download-progress').exists()).toBe(false);
    installed = [entry('gemma2:2b')];
    run.resolve(null);
    await flushPromises();
    expect(store.toasts.at(-1).message).toBe('"gemma2:2b" wurde installiert und ist bereit.');
    expect(actions(gemma())).toEqual([['select', false], ['update', false], ['uninstall', false]]);
  });

  it('an update shows its progress without a cancel button and keeps select usable', async () => {
    const run = deferred();
    const { wrapper, page } = await ollamaTab({
      check_ollama_status: ready(entry('phi3:mini')),
      pull_ollama_model: () => run.promise,
    });
    await card(wrapper, 'phi3:mini').get('[data-action="update"]').trigger('click');
    page.emit('ollama-pull-progress', 50);
    await flushPromises();
    const phi = card(wrapper, 'phi3:mini');
    expect(actions(phi)).toEqual([['select', false], ['update', true], ['uninstall', true]]);
    expect(phi.get('.ollama-download-progress .progress-text').text()).toBe('50%');
    run.reject('Ollama pull fehlgeschlagen: kaputt');
    await flushPromises();
    expect(phi.find('.ollama-download-progress').exists()).toBe(false);
    expect(mounted.store.toasts.at(-1)).toMatchObject({ message: 'Ollama pull fehlgeschlagen: kaputt', type: 'error' });
  });
});
