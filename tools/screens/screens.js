// Writes screenshots of the main window into a folder: every tab and every record state, in
// the light and the dark palette. Not a test: it is there to look at. Run through
// tools/screens/screens.sh, which builds the program and starts the test desktop.
'use strict';
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const { sleep, startProgram, waitFor, xdotool } = require('../../tests/e2e/program_session.js');

const outDir = process.argv[2];
const uiLanguage = process.argv[3] || 'de';
const synthModel = process.env.VOXTRELL_SYNTH_MODEL;

const today = new Date().toISOString().slice(0, 10);
const history = {
  next_id: 4,
  entries: [
    { id: 3, timestamp: `${today} 09:41:07`, raw_text: 'ähm also das Meeting ist morgen um zehn', cleaned_text: 'Das Meeting ist morgen um zehn.', model: 'base', duration_secs: 3.4 },
    { id: 2, timestamp: `${today} 08:15:52`, raw_text: 'Bitte schick mir die Unterlagen bis Freitag, damit ich sie vor der Besprechung noch durchlesen kann und wir am Montag gleich anfangen können. Danke und viele Grüße aus dem Büro.', cleaned_text: null, model: 'base', duration_secs: 11.2 },
    { id: 1, timestamp: '2026-12-01 17:03:11', raw_text: 'Einkaufsliste: Milch, Brot, Äpfel', cleaned_text: null, model: 'small', duration_secs: 2.1 },
  ],
};
const dictionary = { words: ['Voxtrell', 'Tarnwelde', 'Kubernetes', 'PostgreSQL', 'Jörg Müller', 'whisper.cpp'] };

// the page's store, reached through the mounted app
const STORE = "document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('app')";

const ollamaRunning = {
  installed: true,
  running: true,
  models: [
    { name: 'llama3.2:latest', size_gb: '2.0', modified_at: '2026-11-30' },
    { name: 'gemma2:2b', size_gb: '1.6', modified_at: '2026-10-02' },
  ],
};

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const settings = { hotkey: 'ctrl+shift+space', model: 'base', ollama_model: 'llama3.2', ollama_enabled: true, theme: 'light', ui_language: uiLanguage };
  const files = { 'history.json': history, 'dictionary.json': dictionary };
  const program = await startProgram({ settings, files });
  const s = program.session;
  if (synthModel) {
    fs.mkdirSync(path.join(program.dataDir, 'models'), { recursive: true });
    execFileSync(synthModel, [path.join(program.dataDir, 'models', 'ggml-base.bin')]);
  }
  const run = (script, ...args) => s.executeScript(script, ...args);
  // the X window as drawn (the driver's own screenshot does not answer with software rendering)
  const windowId = xdotool('search', '--onlyvisible', '--name', '^Voxtrell$').split('\n')[0];
  const shot = async (name) => {
    xdotool('mousemove', '0', '0'); // no hover look, no tooltip
    await sleep(450); // transitions of 0.15 to 0.3 s settle
    execFileSync('import', ['-window', windowId, path.join(outDir, `${name}.png`)]);
    console.log(`${name}.png`);
  };
  try {
    await run(`${STORE}.loadModelStatus()`);
    for (const theme of ['light', 'dark']) {
      await run('document.documentElement.setAttribute("data-theme", arguments[0])', theme);
      await program.chooseTab('dashboard');
      await run(`${STORE}.recordingState = 'idle'`);
      for (const state of ['idle', 'recording', 'transcribing', 'done', 'error']) {
        await run(`${STORE}.recordingState = arguments[0]`, state);
        await shot(`${theme}-state-${state}`);
      }
      await run(`${STORE}.recordingState = 'idle'`);
      for (const tab of ['dashboard', 'general', 'models', 'ollama', 'dictionary', 'history', 'about']) {
        await program.chooseTab(tab);
        await shot(`${theme}-tab-${tab}`);
      }
      await program.chooseTab('general');
      await program.click('.hotkey-capture');
      await shot(`${theme}-tab-general-capturing`);
      await run("document.querySelector('.hotkey-capture').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))");
      await run("document.querySelector('.tab-content').scrollTop = 10000");
      await shot(`${theme}-tab-general-end`);

      await run(`${STORE}.ollamaStatus = null`);
      await program.chooseTab('ollama');
      // the tab's own status check answers first, then the shown status is replaced
      await waitFor(() => run(`return ${STORE}.ollamaStatus !== null`), 'the Ollama status');
      await run(`${STORE}.ollamaStatus = { installed: true, running: false, models: [] }`);
      await shot(`${theme}-tab-ollama-not-running`);
      await run(`${STORE}.ollamaStatus = arguments[0]; ${STORE}.ollamaPulling = 'mistral'`, ollamaRunning);
      await waitFor(() => run("return !!document.querySelector('.ollama-download-progress')"), 'the pull progress');
      await shot(`${theme}-tab-ollama-running`);
      await run("document.querySelector('.tab-content').scrollTop = 10000");
      await shot(`${theme}-tab-ollama-running-end`);
      await run(`${STORE}.ollamaPulling = ''`);

      await program.chooseTab('models');
      await run(`${STORE}.downloadingModel = 'small'; ${STORE}.downloadProgress = 42`);
      await shot(`${theme}-tab-models-downloading`);
      await run(`${STORE}.downloadingModel = ''; ${STORE}.downloadProgress = 0`);

      await program.chooseTab('dashboard');
      await run(`${STORE}.addToast('Text wurde eingefügt', 'success', 60000);
                 ${STORE}.addToast('Ollama ist nicht erreichbar: die Verbindung wurde abgelehnt', 'error', 60000);
                 ${STORE}.addToast('Download abgebrochen', 'warning', 60000);`);
      await shot(`${theme}-notices`);
      await run(`for (const t of [...${STORE}.toasts]) ${STORE}.removeToast(t.id)`);
    }
  } finally {
    await program.stop();
    program.cleanup();
  }
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
