// The models tab in the real program: one real download of a speech model from the address the
// program's catalogue names, reached through the stand-in hub of model_hub.js. Then select and
// delete.
// Environment: VOXTRELL_BIN, VOXTRELL_SYNTH_MODEL (writes the model the hub serves). Exits 77 (skipped) without a display.
'use strict';
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const { assert, checks, listenOnLoopback, skipWithoutDisplay, startProgram, waitFor } = require('./program_session.js');
const { removeTree, runMain, tally } = require('./ports.js');
const { testAuthority, hubProxy, proxyEnv } = require('./model_hub.js');

skipWithoutDisplay();

// The hub: the model file is sent in two halves, the second only once the test lets it go.
function halvedModel(body) {
  let release;
  const released = new Promise((r) => (release = r));
  const answer = (req, res) => {
    if (!req.url.endsWith('/ggml-tiny.bin')) {
      res.writeHead(404).end('Entry not found');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': body.length });
    const half = body.length / 2;
    for (let at = 0; at < half; at += 64 * 1024) res.write(body.subarray(at, Math.min(at + 64 * 1024, half)));
    released.then(() => res.end(body.subarray(half)));
  };
  return { answer, release };
}

async function main() {
  const tmp = fs.mkdtempSync(path.join(require('os').tmpdir(), 'voxtrell-hub-'));
  const authority = testAuthority(tmp);
  // the hub serves a whole model file: the program keeps only a file that passes its model check
  const synthetic = path.join(tmp, 'hub-model.bin');
  execFileSync(process.env.VOXTRELL_SYNTH_MODEL, [synthetic]);
  const body = fs.readFileSync(synthetic);
  const { answer, release } = halvedModel(body);
  const { proxy, seen } = hubProxy(authority, answer);
  const port = await listenOnLoopback(proxy);
  const program = await startProgram(proxyEnv(port, authority));
  const { results, check } = checks();
  const modelFile = path.join(program.dataDir, 'models', 'ggml-tiny.bin');
  const tiny = '.model-card[data-model="tiny"]';
  try {
    await program.chooseTab('models');
    const status = await program.invoke('get_model_status');
    const address = new URL(status.value.available_models.find((m) => m.name === 'tiny').url);

    await check('a download runs through the proxy with its progress bar', async () => {
      await program.waitText(`${tiny} .model-actions .btn-primary`, 'Herunterladen');
      await program.click(`${tiny} .model-actions .btn-primary`);
      await program.waitText(`${tiny} .model-actions .btn-primary`, 'Wird heruntergeladen...');
      assert.strictEqual(await program.find(`${tiny} .model-actions .btn-primary`).isEnabled(), false);
      // text and bar are read in one script turn: progress keeps arriving between two separate reads
      const shown = await waitFor(async () => {
        const seen = await program.session.executeScript(`
          const text = document.querySelector('${tiny} .download-progress .progress-text');
          const fill = document.querySelector('${tiny} .progress-bar .progress-bar-fill');
          return text && fill ? { text: text.textContent.trim(), width: fill.style.width } : null;`);
        return seen && /^\d+%$/.test(seen.text) && parseInt(seen.text, 10) >= 40 && seen;
      }, 'the progress bar at half the file');
      assert.strictEqual(shown.width, shown.text);
      assert(parseInt(shown.text, 10) <= 50, shown.text);
      release();
      await program.waitText(`${tiny} .model-actions .btn-secondary`, 'Auswählen', 30000);
      await program.waitToast('Modell "tiny" heruntergeladen');
      assert.strictEqual(await program.text(`${tiny} .download-progress`), null);
      // the page's web-font requests take the same proxy; they are the web view's, not the download's
      const fontService = new Set(['fonts.googleapis.com:443', 'fonts.gstatic.com:443']);
      assert.deepStrictEqual(seen.connects.filter((c) => !fontService.has(c)), [`${address.hostname}:443`]);
      assert.deepStrictEqual(seen.requests, [`GET ${address.hostname}${address.pathname}`]);
      assert(fs.readFileSync(modelFile).equals(body), 'the stored model differs from what the hub sent');
      assert(!fs.existsSync(modelFile.replace(/\.bin$/, '.tmp')));
    });

    await check('select stores the model and marks its card', async () => {
      await program.click(`${tiny} .model-actions .btn-secondary`);
      await program.settingsHold({ model: 'tiny' });
      await waitFor(async () => (await program.find(tiny).getAttribute('class')).includes('active'), 'the active card');
      assert.strictEqual(await program.text(`${tiny} .badge.badge-active`), 'Aktiv');
      assert.deepStrictEqual(await program.texts(`${tiny} .model-actions button`), ['Löschen']);
    });

    await check('delete of the chosen model is refused while a recording runs', async () => {
      await program.click('.mic-button');
      await waitFor(async () => (await program.invoke('is_recording')).value === true, 'the recording');
      await program.click(`${tiny} .model-actions .btn-danger`);
      await program.waitToast('Fehler beim Löschen: Modell wird gerade verwendet');
      assert(fs.existsSync(modelFile));
      await program.click('.recording-area .btn-danger');
      await waitFor(async () => (await program.invoke('is_recording')).value === false, 'the recording cancelled');
      assert.deepStrictEqual(await program.texts(`${tiny} .model-actions button`), ['Löschen']);
    });

    await check('delete removes the model file; its card offers the download again', async () => {
      await program.click(`${tiny} .model-actions .btn-danger`);
      await program.waitText(`${tiny} .model-actions .btn-primary`, 'Herunterladen');
      await program.waitToast('Modell "tiny" gelöscht');
      assert(!fs.existsSync(modelFile));
      assert.deepStrictEqual(fs.readdirSync(path.dirname(modelFile)), []);
      assert.strictEqual(program.settings().model, 'tiny');
    });
  } finally {
    release();
    await program.stop();
    if (results.failed) console.log(program.log());
    program.cleanup();
    proxy.close();
    removeTree(tmp);
  }
  return tally(results);
}

runMain(main);
