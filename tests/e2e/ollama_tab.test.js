// The Ollama tab in the real program against a fake Ollama server on a free loopback port of its
// own (handed over with the test-only VOXTRELL_TEST_OLLAMA_URL): not running with the clean-up
// on, which can be turned off there, then ready with both switches stored, a pull with its bar
// and success notice, and an uninstall by the full installed tag.
// Environment: VOXTRELL_BIN. Exits 77 (skipped) without a display.
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');
const { assert, checks, skipWithoutDisplay, startProgram, waitFor } = require('./program_session.js');
const { runMain, tally } = require('./ports.js');

skipWithoutDisplay();

// The parts of Ollama's interface the program uses. A pull sends its first progress lines and
// the rest only once the test lets it go. Until `up` it drops every connection unanswered, as a
// server that is not running; the port stays the test's all along.
function fakeOllama() {
  const models = [{ name: 'llama3.2:latest', size: 2019393189, modified_at: '2024-09-25T10:00:00.000Z' }];
  const seen = [];
  let release;
  const released = new Promise((r) => (release = r));
  const state = { up: false };
  const server = http.createServer((req, res) => {
    let text = '';
    req.on('data', (c) => (text += c));
    req.on('end', () => {
      seen.push(`${req.method} ${req.url} ${text}`.trim());
      if (req.method === 'GET' && req.url === '/') return res.end('Ollama is running');
      if (req.method === 'GET' && req.url === '/api/tags') {
        res.setHeader('Content-Type', 'application/json');
        return res.end(JSON.stringify({ models }));
      }
      if (req.method === 'POST' && req.url === '/api/pull') {
        const { name } = JSON.parse(text);
        res.setHeader('Content-Type', 'application/x-ndjson');
        res.write('{"status":"pulling manifest"}\n');
        res.write('{"status":"pulling 1a2b","total":1000,"completed":0}\n');
        res.write('{"status":"pulling 1a2b","total":1000,"completed":250}\n');
        released.then(() => {
          res.write('{"status":"pulling 1a2b","total":1000,"completed":1000}\n');
          res.end('{"status":"success"}\n');
          models.push({ name, size: 1678447520, modified_at: '2026-12-16T11:00:00Z' });
        });
        return undefined;
      }
      if (req.method === 'DELETE' && req.url === '/api/delete') {
        const { name } = JSON.parse(text);
        const at = models.findIndex((m) => m.name === name);
        if (at === -1) return res.writeHead(404).end(`{"error":"model '${name}' not found"}`);
        models.splice(at, 1);
        return res.end();
      }
      return res.writeHead(404).end();
    });
  });
  server.on('connection', (socket) => {
    if (!state.up) socket.destroy();
  });
  return { server, seen, release, state };
}

async function main() {
  // "which ollama" finds this one, so the program counts Ollama as installed
  const bin = fs.mkdtempSync(path.join(require('os').tmpdir(), 'voxtrell-ollama-bin-'));
  fs.writeFileSync(path.join(bin, 'ollama'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  const ollama = fakeOllama();
  await new Promise((resolve, reject) => {
    ollama.server.once('error', reject);
    ollama.server.listen(0, '127.0.0.1', resolve);
  });
  let program;
  try {
    program = await startProgram({
      settings: { ollama_enabled: true },
      env: { PATH: `${bin}:${process.env.PATH}`, VOXTRELL_TEST_OLLAMA_URL: `http://127.0.0.1:${ollama.server.address().port}` },
    });
  } catch (e) {
    ollama.server.close();
    throw e;
  }
  const { results, check } = checks();
  const card = (name) => `.ollama-model-card[data-model="${name}"]`;
  try {
    await check('an installed Ollama that does not answer: the start command with its copy button', async () => {
      await program.chooseTab('ollama');
      await program.waitText('.ollama-status-card .status-badge.status-warning', 'Ollama läuft nicht');
      assert.strictEqual(await program.text('.ollama-status-card .ollama-hint'), 'Starte Ollama mit folgendem Befehl:');
      assert.strictEqual(await program.text('.code-block .ollama-code'), 'ollama serve');
      assert.strictEqual(await program.find('.code-block .copy-btn').getAttribute('title'), 'Kopieren');
      assert.deepStrictEqual(await program.texts('.ollama-models'), []);
    });

    // every dictation would wait for the server that is not there
    await check('the clean-up that is on can be turned off while Ollama does not answer', async () => {
      const fields = () => program.session.executeScript(
        "return Array.from(document.querySelectorAll('.toggle'), (b) => [b.dataset.field, b.classList.contains('active')])");
      assert.deepStrictEqual(await fields(), [['ollama_enabled', true]]);
      assert.strictEqual(await program.text('.toggle-row .label'), 'Textbereinigung aktivieren');
      await program.click('.toggle-row .toggle[data-field="ollama_enabled"]');
      await program.settingsHold({ ollama_enabled: false });
      await waitFor(async () => (await fields()).length === 0, 'the switch gone with the clean-up off');
    });

    ollama.state.up = true;

    await check('a running server: ready, and both switches are stored', async () => {
      await program.chooseTab('ollama');
      await program.waitText('.ollama-status-card .status-badge.status-success', 'Ollama ist bereit');
      const toggles = '.toggle-row .toggle';
      await program.click(`${toggles}[data-field="ollama_enabled"]`);
      await program.settingsHold({ ollama_enabled: true, tone_filter: false });
      await program.click(`${toggles}[data-field="tone_filter"]`);
      await program.settingsHold({ ollama_enabled: true, tone_filter: true });
      assert.match(await program.find(`${toggles}[data-field="tone_filter"]`).getAttribute('class'), /\bactive\b/);
      assert.strictEqual(await program.text(`${card('llama3.2')} .status-text-small`), 'Aktiv, aktuelle Version');
      assert.strictEqual(await program.text(`${card('llama3.2')} .ollama-model-size-info`), '1.9 GB');
      assert.strictEqual(await program.text(`${card('llama3.2')} .ollama-model-date`), '2024-09-25');
    });

    await check('a pull shows its bar and ends with its success notice', async () => {
      await program.click(`${card('gemma2:2b')} [data-action="pull"]`);
      await program.waitText(`${card('gemma2:2b')} .ollama-download-progress .progress-text`, '25%');
      const width = await program.session.executeScript(
        `return document.querySelector('${card('gemma2:2b')} .progress-bar-fill').style.width`);
      assert.strictEqual(width, '25%');
      assert.strictEqual(await program.find(`${card('phi3:mini')} [data-action="pull"]`).isEnabled(), false);
      assert.strictEqual(await program.text(`${card('gemma2:2b')} [data-action="cancel"]`), 'Abbrechen');
      ollama.release();
      await program.waitToast('"gemma2:2b" wurde installiert und ist bereit.');
      await program.waitText(`${card('gemma2:2b')} .status-text-small`, 'Installiert');
      assert.strictEqual(await program.text(`${card('gemma2:2b')} .ollama-download-progress`), null);
      assert(ollama.seen.includes('POST /api/pull {"name":"gemma2:2b","stream":true}'), ollama.seen.join('\n'));
    });

    await check('uninstall removes the model by its full installed tag', async () => {
      await program.click(`${card('llama3.2')} [data-action="uninstall"]`);
      await program.waitToast('Ollama-Modell "llama3.2:latest" deinstalliert');
      await program.waitText(`${card('llama3.2')} [data-action="pull"]`, 'Modell herunterladen');
      assert(ollama.seen.includes('DELETE /api/delete {"name":"llama3.2:latest"}'), ollama.seen.join('\n'));
    });
  } finally {
    ollama.release();
    await program.stop();
    if (results.failed) console.log(program.log());
    program.cleanup();
    ollama.server.close();
    fs.rmSync(bin, { recursive: true, force: true });
  }
  return tally(results);
}

runMain(main);
