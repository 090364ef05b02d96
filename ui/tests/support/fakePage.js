// A stand-in for the page object the shell injects: records every command, answers from a
// table of replies, and lets a test fire events and hold replies back.
export const SETTINGS = Object.freeze({
  model: 'base',
  language: 'de',
  hotkey: 'ctrl+space',
  ui_language: 'de',
  theme: 'light',
  max_duration_secs: 300,
  auto_paste: true,
  ollama_enabled: false,
  ollama_model: 'llama3.2',
  tone_filter: false,
  audio_device: '',
  overlay_monitor: -1,
});

const DEFAULT_REPLIES = {
  get_settings: () => ({ ...SETTINGS }),
  get_platform: 'windows',
  detect_system_theme: 'light',
  get_model_status: { current_model: 'base', is_downloaded: true, available_models: [] },
  list_audio_devices: [],
  list_monitors: [],
  get_stats: { total_transcriptions: 0, total_words: 0, total_duration_secs: 0, transcriptions_today: 0 },
  get_history: { entries: [] },
  get_dictionary: { words: [] },
};

export class Refusal {
  constructor(text) {
    this.text = text;
  }
}

// A reply the test releases by hand.
export function held() {
  let resolve, reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  const reply = () => promise;
  reply.answer = (v = null) => resolve(v);
  reply.refuse = (text) => reject(text);
  return reply;
}

export function installFakePage(replies = {}) {
  const table = { ...DEFAULT_REPLIES, ...replies };
  const calls = [];
  const listeners = {};
  const page = {
    label: 'main',
    invoke(cmd, args = {}) {
      calls.push({ cmd, args });
      let reply = table[cmd];
      if (typeof reply === 'function') reply = reply(args);
      if (reply instanceof Refusal) return Promise.reject(reply.text);
      return Promise.resolve(reply === undefined ? null : reply);
    },
    listen(event, handler) {
      calls.push({ cmd: `listen:${event}` });
      (listeners[event] ||= []).push(handler);
      return Promise.resolve(() => {});
    },
    unlisten() {},
    openUrl(url) {
      calls.push({ cmd: 'openUrl', args: url });
      return table.openUrl instanceof Refusal ? Promise.reject(table.openUrl.text) : Promise.resolve();
    },
  };
  window.__VOXTRELL__ = page;
  return {
    page,
    table,
    calls,
    commands: () => calls.map((c) => c.cmd),
    // commands sent since the last call of sent()
    sent: (() => {
      let seen = 0;
      return () => {
        const out = calls.slice(seen).map((c) => c.cmd);
        seen = calls.length;
        return out;
      };
    })(),
    emit(event, payload = null) {
      for (const h of listeners[event] || []) h({ event, payload, windowLabel: 'main' });
    },
    listeners,
  };
}

// Lets every pending promise chain run (the fake replies resolve at once).
export async function settle() {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}
