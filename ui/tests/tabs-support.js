// A fake page bridge and a settings panel mounted on the real store, for the tabs' tests.
import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import SettingsPanel from '../src/components/SettingsPanel.vue';
import { createPageI18n } from '../src/i18n.js';
import { useAppStore } from '../src/stores/app.js';

// replies: command name -> value, or function(args) giving the value; an Error rejects with its
// message (the bridge's error replies are texts).
export function fakeBridge(replies = {}) {
  const calls = [];
  const table = {
    list_audio_devices: [],
    list_monitors: [],
    detect_system_theme: 'light',
    get_stats: { today_recordings: 0, total_duration_secs: 0, total_recordings: 0, total_words: 0 },
    get_history: { entries: [], next_id: 1 },
    get_dictionary: { words: [] },
    save_dictionary: null,
    delete_history_entry: null,
    clear_history: null,
    ...replies,
  };
  window.__VOXTRELL__ = {
    label: 'main',
    invoke(cmd, args) {
      calls.push([cmd, JSON.parse(JSON.stringify(args))]);
      if (!(cmd in table)) return Promise.reject(`Command ${cmd} not found`);
      const reply = typeof table[cmd] === 'function' ? table[cmd](args) : table[cmd];
      if (reply instanceof Error) return Promise.reject(reply.message);
      return Promise.resolve(JSON.parse(JSON.stringify(reply ?? null)));
    },
    listen: () => Promise.resolve(() => {}),
    unlisten: () => {},
    openUrl: () => Promise.resolve(),
  };
  return {
    calls,
    table,
    sent: (cmd) => calls.filter(([c]) => c === cmd).map(([, a]) => a),
  };
}

export async function mountPanel() {
  const pinia = createPinia();
  setActivePinia(pinia);
  const wrapper = mount(SettingsPanel, { global: { plugins: [pinia, createPageI18n()] }, attachTo: document.body });
  await flushPromises();
  return { wrapper, store: useAppStore() };
}

export async function chooseTab(wrapper, id) {
  await wrapper.get(`.tab[data-tab="${id}"]`).trigger('click');
  await flushPromises();
}
