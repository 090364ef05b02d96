// The one store of the main page: its copy of the settings, the record road, the speech and
// Ollama models, the notices, and the theme of the page.
import { defineStore } from 'pinia';
import { ref, watch } from 'vue';
import { Commands, invoke } from '../bridge.js';

// Shown until get_settings answers, and kept when it fails.
export function placeholderSettings() {
  return {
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
  };
}

const DONE_RETURN_MS = 3000;
const STOP_ERROR_RETURN_MS = 5000;

// Error replies are texts; anything else is shown by its message.
export function errorText(e) {
  if (e instanceof Error) return e.message;
  return String(e);
}

export const useAppStore = defineStore('app', () => {
  const settings = ref(placeholderSettings());
  const recordingState = ref('idle');
  const recordingDuration = ref(0);
  const platform = ref('linux');
  const modelStatus = ref(null);
  const downloadProgress = ref(0);
  const downloadingModel = ref('');
  const ollamaStatus = ref(null);
  const ollamaPulling = ref('');
  const toasts = ref([]);
  // Whether the text of the last finished stop was pasted, or only put on the clipboard.
  const donePasted = ref(true);

  // Not state: nothing is drawn from them.
  let recordingTimer = null;
  let recordingTimerCount = null;
  let toastCounter = 0;
  // Raised on every change of the record state. A delayed return to "idle" and a late failed
  // start act only when nothing has happened since, so they never undo a newer recording or
  // clear a newer error before its own time.
  let roadStep = 0;
  let themeRequest = 0;
  // the road step of the "error" a refused start left: its "OK" cancels nothing that ran
  let refusedStart = -1;
  // The hotkey text the native side has registered: from the load and every successful save.
  let hotkeyInUse = null;
  // The native side kept the text of the running stop on the clipboard without a key press
  // (the focus was in one of our own windows).
  let keysWithheld = false;

  function setRecordingState(value) {
    recordingState.value = value;
    roadStep += 1;
    return roadStep;
  }

  function returnToIdleLater(step, ms) {
    setTimeout(() => {
      if (roadStep === step) setRecordingState('idle');
    }, ms);
  }

  function stopTimer() {
    if (recordingTimer !== null) {
      // the last count, so that the stopped time is the true one
      recordingTimerCount();
      clearInterval(recordingTimer);
      recordingTimer = null;
      recordingTimerCount = null;
    }
  }

  function addToast(message, type, duration = 4000) {
    toastCounter += 1;
    const id = toastCounter;
    toasts.value.push({ id, message, type, duration });
    setTimeout(() => removeToast(id), duration);
    return id;
  }

  function removeToast(id) {
    const index = toasts.value.findIndex((t) => t.id === id);
    if (index !== -1) toasts.value.splice(index, 1);
  }

  async function loadSettings() {
    try {
      settings.value = await invoke(Commands.getSettings);
      hotkeyInUse = settings.value.hotkey;
      platform.value = await invoke(Commands.getPlatform);
    } catch (e) {
      console.error('Fehler beim Laden der Einstellungen:', e);
    }
  }

  async function saveSettings() {
    const sent = { ...settings.value };
    try {
      await invoke(Commands.saveSettings, { newSettings: sent });
      hotkeyInUse = sent.hotkey;
    } catch (e) {
      console.error('Fehler beim Speichern der Einstellungen:', e);
      // A new hotkey that was refused: its reason, and the hotkey that works stays shown.
      if (hotkeyInUse !== null && sent.hotkey !== hotkeyInUse) {
        addToast(errorText(e), 'error');
        if (settings.value.hotkey === sent.hotkey) settings.value.hotkey = hotkeyInUse;
      } else {
        addToast('Fehler beim Speichern der Einstellungen', 'error');
      }
    }
  }

  async function loadModelStatus() {
    try {
      modelStatus.value = await invoke(Commands.getModelStatus);
    } catch (e) {
      console.error('Fehler beim Laden des Modell-Status:', e);
    }
  }

  async function downloadModel(name) {
    downloadProgress.value = 0;
    downloadingModel.value = name;
    try {
      await invoke(Commands.downloadModel, { modelName: name });
      downloadingModel.value = '';
      downloadProgress.value = 0;
      await loadModelStatus();
      addToast(`Modell "${name}" heruntergeladen`, 'success');
    } catch (e) {
      downloadingModel.value = '';
      downloadProgress.value = 0;
      console.error('Fehler beim Herunterladen:', e);
      addToast(`Fehler beim Herunterladen: ${errorText(e)}`, 'error');
    }
  }

  async function deleteModel(name) {
    try {
      await invoke(Commands.deleteModel, { modelName: name });
      await loadModelStatus();
      addToast(`Modell "${name}" gelöscht`, 'success');
    } catch (e) {
      console.error('Fehler beim Löschen:', e);
      addToast(`Fehler beim Löschen: ${errorText(e)}`, 'error');
    }
  }

  async function checkOllamaStatus() {
    try {
      ollamaStatus.value = await invoke(Commands.checkOllamaStatus);
    } catch (e) {
      console.error('Fehler beim Prüfen des Ollama-Status:', e);
    }
  }

  async function pullOllamaModel(name) {
    const models = (ollamaStatus.value && ollamaStatus.value.models) || [];
    const installedBefore = models.some((m) => typeof m.name === 'string' && m.name.startsWith(name));
    ollamaPulling.value = name;
    try {
      await invoke(Commands.pullOllamaModel, { modelName: name });
      ollamaPulling.value = '';
      await checkOllamaStatus();
      addToast(
        installedBefore ? `"${name}" ist auf dem neuesten Stand.` : `"${name}" wurde installiert und ist bereit.`,
        'success',
      );
    } catch (e) {
      ollamaPulling.value = '';
      console.error('Fehler beim Herunterladen des Ollama-Modells:', e);
      addToast(errorText(e), 'error');
    }
  }

  async function deleteOllamaModel(name) {
    try {
      await invoke(Commands.deleteOllamaModel, { modelName: name });
      await checkOllamaStatus();
      addToast(`Ollama-Modell "${name}" deinstalliert`, 'success');
    } catch (e) {
      console.error('Fehler beim Deinstallieren:', e);
      addToast(errorText(e), 'error');
    }
  }

  // Whole seconds by the clock from `since`: the ticks of a hidden page come late.
  function countRecording(since) {
    stopTimer();
    recordingDuration.value = 0;
    const count = () => {
      recordingDuration.value = Math.floor((Date.now() - since) / 1000);
    };
    recordingTimer = setInterval(count, 1000);
    recordingTimerCount = count;
  }

  async function startRecording() {
    const step = setRecordingState('recording');
    // Counted from the press, so the count includes the time the start takes. The maximum
    // duration is the native side's: it counts on a steady clock and sends "max-duration-reached".
    countRecording(Date.now());
    try {
      await invoke(Commands.startRecording);
    } catch (e) {
      console.error('Fehler beim Starten der Aufnahme:', e);
      addToast(errorText(e), 'error');
      // A stop or cancel sent while the start was pending owns the state by now.
      if (roadStep === step) {
        stopTimer();
        refusedStart = setRecordingState('error');
      }
    }
  }

  // A page loaded while a recording runs (after its web process was lost) takes it up, so that
  // the next press stops and transcribes it.
  async function takeUpRecording() {
    try {
      const running = await invoke(Commands.isRecording);
      if (running === true && recordingState.value === 'idle') {
        setRecordingState('recording');
        countRecording(Date.now());
      }
    } catch (e) {
      console.error('Fehler beim Abfragen der Aufnahme:', e);
    }
  }

  // The native side ends a recording that reached its maximum or lost its microphone; only a
  // recording the page still counts is stopped, so a stop under way is not sent twice.
  function endRecording() {
    return recordingState.value === 'recording' ? stopRecording() : Promise.resolve();
  }

  async function stopRecording() {
    stopTimer();
    setRecordingState('transcribing');
    // The native side pastes by its copy of the settings as they were at the stop; a switch
    // flipped during the transcription does not change what it does.
    const pasting = Boolean(settings.value.auto_paste);
    keysWithheld = false;
    try {
      await invoke(Commands.stopRecording);
      const pasted = pasting && !keysWithheld;
      donePasted.value = pasted;
      const step = setRecordingState('done');
      if (pasted) addToast('Text wurde eingefügt', 'success');
      else addToast('In Zwischenablage kopiert', 'success', 2000);
      returnToIdleLater(step, DONE_RETURN_MS);
    } catch (e) {
      const step = setRecordingState('error');
      console.error('Fehler bei der Transkription:', e);
      addToast(errorText(e), 'error');
      returnToIdleLater(step, STOP_ERROR_RETURN_MS);
    }
  }

  async function cancelRecording() {
    stopTimer();
    const cancelsNothing = recordingState.value === 'error' && roadStep === refusedStart;
    try {
      await invoke(Commands.cancelRecording);
      setRecordingState('idle');
      if (!cancelsNothing) addToast('Aufnahme abgebrochen', 'warning', 2000);
    } catch (e) {
      console.error('Fehler beim Abbrechen:', e);
      setRecordingState('idle');
    }
  }

  function keptOnClipboard() {
    keysWithheld = true;
  }

  function toggleRecording() {
    switch (recordingState.value) {
      case 'recording':
        return stopRecording();
      case 'transcribing':
        return Promise.resolve();
      default:
        return startRecording();
    }
  }

  // The system theme is read only when the setting changes; later changes of the desktop's
  // theme are not followed.
  async function applyTheme(theme) {
    const request = ++themeRequest;
    let value = theme;
    if (theme === 'system') {
      try {
        value = await invoke(Commands.detectSystemTheme);
      } catch {
        const query = typeof window.matchMedia === 'function' && window.matchMedia('(prefers-color-scheme: dark)');
        value = query && query.matches ? 'dark' : 'light';
      }
    }
    // A later choice wins over an answer that arrives after it.
    if (request === themeRequest) document.documentElement.setAttribute('data-theme', value);
  }

  watch(() => settings.value.theme, applyTheme, { immediate: true });

  return {
    settings,
    recordingState,
    recordingDuration,
    platform,
    modelStatus,
    downloadProgress,
    downloadingModel,
    ollamaStatus,
    ollamaPulling,
    toasts,
    donePasted,
    loadSettings,
    saveSettings,
    loadModelStatus,
    downloadModel,
    deleteModel,
    checkOllamaStatus,
    pullOllamaModel,
    deleteOllamaModel,
    toggleRecording,
    takeUpRecording,
    endRecording,
    startRecording,
    stopRecording,
    cancelRecording,
    keptOnClipboard,
    addToast,
    removeToast,
    applyTheme,
  };
});
