// The only code that touches the page object the shell injects (window.__VOXTRELL__).
// Command and event names live here, in one place.

export const Commands = Object.freeze({
  getSettings: 'get_settings',
  saveSettings: 'save_settings',
  getPlatform: 'get_platform',
  detectSystemTheme: 'detect_system_theme',
  listMonitors: 'list_monitors',
  listAudioDevices: 'list_audio_devices',
  isRecording: 'is_recording',
  startRecording: 'start_recording',
  stopRecording: 'stop_recording',
  cancelRecording: 'cancel_recording',
  getModelStatus: 'get_model_status',
  downloadModel: 'download_model',
  deleteModel: 'delete_model',
  getDictionary: 'get_dictionary',
  saveDictionary: 'save_dictionary',
  getHistory: 'get_history',
  deleteHistoryEntry: 'delete_history_entry',
  clearHistory: 'clear_history',
  getStats: 'get_stats',
  checkOllamaStatus: 'check_ollama_status',
  pullOllamaModel: 'pull_ollama_model',
  deleteOllamaModel: 'delete_ollama_model',
});

export const Events = Object.freeze({
  toggleRecording: 'toggle-recording',
  modelDownloadProgress: 'model-download-progress',
  modelDownloadComplete: 'model-download-complete',
  ollamaPullProgress: 'ollama-pull-progress',
  historySaveFailed: 'history-save-failed',
  maxDurationReached: 'max-duration-reached',
  microphoneLost: 'microphone-lost',
  cleanupFailed: 'cleanup-failed',
  hotkeyFailed: 'hotkey-failed',
  waylandSession: 'wayland-session',
  pasteClipboardOnly: 'paste-clipboard-only',
  pageLoaded: 'page-loaded',
});

function page() {
  const p = globalThis.window && window.__VOXTRELL__;
  if (!p) throw new Error('Seitenschnittstelle nicht verfügbar');
  return p;
}

// Runs a command; resolves with its reply, rejects with the error text.
export function invoke(cmd, args = {}) {
  try {
    return Promise.resolve(page().invoke(cmd, args));
  } catch (e) {
    return Promise.reject(e instanceof Error ? e.message : String(e));
  }
}

// Resolves with an unlisten function; the handler receives the event's payload.
export function listen(event, handler) {
  try {
    return Promise.resolve(page().listen(event, (e) => handler(e ? e.payload : undefined)));
  } catch (e) {
    return Promise.reject(e instanceof Error ? e.message : String(e));
  }
}

// Asks the shell to open an address in the default browser.
export function openUrl(url) {
  try {
    return Promise.resolve(page().openUrl(url));
  } catch (e) {
    return Promise.reject(e instanceof Error ? e.message : String(e));
  }
}
