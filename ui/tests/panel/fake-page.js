// A fake page object in place of the shell's, and the settings panel mounted on the real
// store and the real message tables.
import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import SettingsPanel from '../../src/components/SettingsPanel.vue';
import { createPageI18n } from '../../src/i18n.js';
import { useAppStore } from '../../src/stores/app.js';

// A reply that the test resolves or rejects itself.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// The shell's page object opens every "_blank" link with a browser address in the default
// browser; the fake one does the same, for the page in use.
document.addEventListener(
  'click',
  (ev) => {
    const el = ev.target instanceof Element ? ev.target.closest('a[href]') : null;
    if (!el || el.target !== '_blank' || !/^(https?:\/\/|mailto:|tel:)/i.test(el.href) || !window.__VOXTRELL__) return;
    ev.preventDefault();
    window.__VOXTRELL__.openUrl(el.href);
  },
  true,
);

// handlers: command name -> value, or function (args) -> value / promise; a thrown error or
// a rejected promise is the command's refusal. Unknown commands answer null.
export function installFakePage(handlers = {}) {
  const page = {
    calls: [],
    listeners: {},
    opened: [],
    handlers: {
      list_audio_devices: [],
      list_monitors: [],
      detect_system_theme: 'light',
      get_stats: { total_recordings: 0, today_recordings: 0, total_words: 0, total_duration_secs: 0 },
      get_history: { entries: [] },
      get_dictionary: { words: [] },
      ...handlers,
    },
    invoke(cmd, args = {}) {
      page.calls.push([cmd, args]);
      const h = page.handlers[cmd];
      try {
        return Promise.resolve(typeof h === 'function' ? h(args) : h === undefined ? null : structuredClone(h));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen(event, handler) {
      (page.listeners[event] ||= []).push(handler);
      return Promise.resolve(() => {});
    },
    openUrl(url) {
      page.opened.push(url);
      return Promise.resolve();
    },
    emit(event, payload) {
      for (const h of page.listeners[event] || []) h({ event, payload, windowLabel: 'main' });
    },
    sent(cmd) {
      return page.calls.filter(([c]) => c === cmd).map(([, args]) => args);
    },
    label: 'main',
  };
  window.__VOXTRELL__ = page;
  return page;
}

export async function mountPanel(handlers = {}) {
  const page = installFakePage(handlers);
  const pinia = createPinia();
  setActivePinia(pinia);
  const i18n = createPageI18n();
  const wrapper = mount(SettingsPanel, { global: { plugins: [pinia, i18n] }, attachTo: document.body });
  const store = useAppStore();
  await flushPromises();
  return { page, wrapper, store, i18n };
}

export async function chooseTab(wrapper, id) {
  await wrapper.get(`.tab[data-tab="${id}"]`).trigger('click');
  await flushPromises();
}

export { flushPromises };
