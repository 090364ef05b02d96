import { afterEach, describe, expect, it } from 'vitest';
import { chooseTab, deferred, flushPromises, mountPanel } from './fake-page.js';

let mounted;
afterEach(() => {
  mounted?.wrapper.unmount();
  mounted = undefined;
  delete window.__VOXTRELL__;
});

const CATALOGUE = [
  ['tiny', 75],
  ['base', 142],
  ['small', 466],
  ['medium', 1500],
  ['large-v3-turbo', 1600],
];

function status(current, downloaded) {
  return {
    current_model: current,
    is_downloaded: downloaded.includes(current),
    model_path: `/data/models/ggml-${current}.bin`,
    available_models: CATALOGUE.map(([name, size]) => ({
      name,
      size_mb: size,
      description: `Beschreibung ${name}`,
      url: `https://hub.example/ggml-${name}.bin`,
      downloaded: downloaded.includes(name),
    })),
  };
}

async function modelsTab(handlers) {
  mounted = await mountPanel(handlers);
  await chooseTab(mounted.wrapper, 'models');
  return mounted;
}

const card = (wrapper, name) => wrapper.get(`.model-card[data-model="${name}"]`);
const buttons = (c) => c.findAll('.model-actions button').map((b) => [b.classes().join(' '), b.text(), b.element.disabled]);

describe('models tab', () => {
  it('is empty while the model status is null', async () => {
    const { wrapper } = await modelsTab({
      get_model_status: () => {
        throw 'kaputt';
      },
    });
    expect(wrapper.findAll('.model-card')).toHaveLength(0);
  });

  it('shows each card by its state', async () => {
    const { wrapper, store } = await modelsTab({ get_model_status: status('base', ['tiny', 'base']) });
    store.settings.model = 'base';
    await flushPromises();
    expect(wrapper.findAll('.model-card').map((c) => c.attributes('data-model'))).toEqual(CATALOGUE.map(([n]) => n));
    const base = card(wrapper, 'base');
    expect(base.classes()).toContain('active');
    expect(base.get('.model-header .badge.badge-active').text()).toBe('Aktiv');
    expect(base.get('.model-desc').text()).toBe('Beschreibung base');
    expect(base.get('.model-size').text()).toBe('Größe: 142 MB');
    expect(buttons(base)).toEqual([['btn btn-danger btn-sm', 'Löschen', false]]);
    const tiny = card(wrapper, 'tiny');
    expect(tiny.classes()).not.toContain('active');
    expect(tiny.find('.badge').exists()).toBe(false);
    expect(buttons(tiny)).toEqual([
      ['btn btn-secondary btn-sm', 'Auswählen', false],
      ['btn btn-danger btn-sm', 'Löschen', false],
    ]);
    expect(buttons(card(wrapper, 'small'))).toEqual([['btn btn-primary', 'Herunterladen', false]]);
    expect(wrapper.find('.download-progress').exists()).toBe(false);
  });

  it('select saves the model, then reloads the status; delete of the chosen model is allowed', async () => {
    let files = ['tiny', 'base'];
    let current = 'base';
    const { wrapper, page, store } = await modelsTab({
      get_model_status: () => status(current, files),
      save_settings: ({ newSettings }) => {
        current = newSettings.model;
        return null;
      },
      delete_model: ({ modelName }) => {
        files = files.filter((f) => f !== modelName);
        return null;
      },
    });
    await card(wrapper, 'tiny').get('.btn-secondary').trigger('click');
    await flushPromises();
    const order = page.calls.map(([c]) => c).filter((c) => c === 'save_settings' || c === 'get_model_status');
    expect(order.slice(-2)).toEqual(['save_settings', 'get_model_status']);
    expect(page.sent('save_settings').at(-1).newSettings.model).toBe('tiny');
    expect(buttons(card(wrapper, 'tiny'))).toEqual([['btn btn-danger btn-sm', 'Löschen', false]]);
    await card(wrapper, 'tiny').get('.btn-danger').trigger('click');
    await flushPromises();
    expect(page.sent('delete_model')).toEqual([{ modelName: 'tiny' }]);
    expect(buttons(card(wrapper, 'tiny'))).toEqual([['btn btn-primary', 'Herunterladen', false]]);
    expect(store.toasts.at(-1).message).toBe('Modell "tiny" gelöscht');
  });

  it('a download shows the disabled button, then the bar once progress arrives, and ends with select', async () => {
    const run = deferred();
    let files = ['base'];
    const { wrapper, page, store } = await modelsTab({
      get_model_status: () => status('base', files),
      download_model: () => run.promise,
    });
    await card(wrapper, 'small').get('.btn-primary').trigger('click');
    await flushPromises();
    expect(page.sent('download_model')).toEqual([{ modelName: 'small' }]);
    expect(buttons(card(wrapper, 'small'))).toEqual([['btn btn-primary', 'Wird heruntergeladen...', true]]);
    expect(card(wrapper, 'small').find('.download-progress').exists()).toBe(false);
    store.downloadProgress = 42;
    await flushPromises();
    const bar = card(wrapper, 'small').get('.download-progress');
    expect(bar.get('.progress-bar .progress-bar-fill').attributes('style')).toContain('width: 42%');
    expect(bar.get('.progress-text').text()).toBe('42%');
    // leaving the tab and coming back shows the waiting state again
    await chooseTab(wrapper, 'about');
    await chooseTab(wrapper, 'models');
    expect(card(wrapper, 'small').get('.progress-text').text()).toBe('42%');
    files = ['base', 'small'];
    run.resolve(null);
    await flushPromises();
    expect(wrapper.find('.download-progress').exists()).toBe(false);
    expect(buttons(card(wrapper, 'small'))[0]).toEqual(['btn btn-secondary btn-sm', 'Auswählen', false]);
    expect(store.toasts.at(-1).message).toBe('Modell "small" heruntergeladen');
  });

  it('a model whose download still runs is not started again after a second download began', async () => {
    const runs = {};
    const { wrapper, page, store } = await modelsTab({
      get_model_status: status('base', ['base']),
      download_model: ({ modelName }) => (runs[modelName] = deferred()).promise,
    });
    await card(wrapper, 'tiny').get('.btn-primary').trigger('click');
    await card(wrapper, 'small').get('.btn-primary').trigger('click');
    await flushPromises();
    expect(store.downloadingModel).toBe('small');
    expect(buttons(card(wrapper, 'tiny'))).toEqual([['btn btn-primary', 'Wird heruntergeladen...', true]]);
    expect(buttons(card(wrapper, 'small'))).toEqual([['btn btn-primary', 'Wird heruntergeladen...', true]]);
    expect(page.sent('download_model').map((a) => a.modelName)).toEqual(['tiny', 'small']);
    // the end of the second leaves the first still waiting
    runs.small.resolve(null);
    await flushPromises();
    expect(buttons(card(wrapper, 'tiny'))).toEqual([['btn btn-primary', 'Wird heruntergeladen...', true]]);
    expect(buttons(card(wrapper, 'small'))).toEqual([['btn btn-primary', 'Herunterladen', false]]);
    runs.tiny.reject('error sending request');
    await flushPromises();
    expect(buttons(card(wrapper, 'tiny'))).toEqual([['btn btn-primary', 'Herunterladen', false]]);
    expect(store.toasts.at(-1).message).toBe('Fehler beim Herunterladen: error sending request');
  });
});
