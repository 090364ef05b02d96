// Replies that come long after their message, in the real program. WebKit releases the shared
// script context of the page messages after about 10 s without one; a reply that comes later
// must still reach its page whole, and the program must live on. Each round starts two model
// downloads from a stand-in hub that stays silent for 12.5 s: then one gets a whole model (its
// promise gives null), the other an error page (its promise rejects with the error text).
// Nothing else talks to the program while they wait.
// Environment: VOXTRELL_BIN, VOXTRELL_SYNTH_MODEL. Exits 77 (skipped) without a display.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const { assert, checks, listenOnLoopback, skipWithoutDisplay, startProgram } = require('./program_session.js');
const { removeTree, runMain, tally } = require('./ports.js');
const { testAuthority, hubProxy, proxyEnv } = require('./model_hub.js');

skipWithoutDisplay();

const kSilence = 12500;
const kRounds = 4;

async function main() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'voxtrell-late-'));
  const authority = testAuthority(tmp);
  const synthetic = path.join(tmp, 'hub-model.bin');
  execFileSync(process.env.VOXTRELL_SYNTH_MODEL, [synthetic]);
  const body = fs.readFileSync(synthetic);
  const timers = new Set();
  const { proxy, seen } = hubProxy(authority, (req, res) => {
    const t = setTimeout(() => {
      timers.delete(t);
      if (!req.url.endsWith('/ggml-tiny.bin')) return res.writeHead(404).end('Entry not found');
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': body.length });
      return res.end(body);
    }, kSilence);
    timers.add(t);
  });
  const port = await listenOnLoopback(proxy);
  const program = await startProgram(proxyEnv(port, authority));
  await program.session.manage().setTimeouts({ script: 3 * kSilence });
  const { results, check } = checks();
  const modelFile = path.join(program.dataDir, 'models', 'ggml-tiny.bin');
  try {
    const status = await program.invoke('get_model_status');
    const baseUrl = status.value.available_models.find((m) => m.name === 'base').url;

    await check(`${kRounds} rounds of two replies ${kSilence} ms late reach the page, result and error`, async () => {
      for (let round = 1; round <= kRounds; ++round) {
        const got = await program.session.executeAsyncScript(`
          const done = arguments[arguments.length - 1];
          const v = window.__VOXTRELL__;
          const late = (name) => {
            const at = performance.now();
            return v.invoke('download_model', { modelName: name }).then(
              (value) => ({ ok: true, value, ms: performance.now() - at }),
              (error) => ({ ok: false, error, ms: performance.now() - at }));
          };
          Promise.all([late('tiny'), late('base')]).then(done, (e) => done(String(e)));`);
        const where = `round ${round}: ${JSON.stringify(got)}`;
        assert.deepStrictEqual(got.map(({ ms, ...r }) => r), [
          { ok: true, value: null },
          { ok: false, error: `Download fehlgeschlagen: HTTP-Status 404 von ${baseUrl}` },
        ], where);
        for (const r of got) assert(r.ms >= kSilence - 500, `a reply came too early to be late: ${where}`);
        assert(fs.readFileSync(modelFile).equals(body), `round ${round}: the stored model differs`);
        const deleted = await program.invoke('delete_model', { modelName: 'tiny' });
        assert.deepStrictEqual(deleted, { ok: true, value: null }, `round ${round}`);
      }
      assert.strictEqual(seen.requests.length, 2 * kRounds, JSON.stringify(seen.requests));
    });

    await check('the program still answers its page afterwards', async () => {
      const reply = await program.invoke('get_model_status');
      assert.strictEqual(reply.ok, true, JSON.stringify(reply));
      const tiny = reply.value.available_models.find((m) => m.name === 'tiny');
      assert.strictEqual(tiny.downloaded, false, JSON.stringify(reply.value));
    });
  } finally {
    for (const t of timers) clearTimeout(t);
    await program.stop();
    if (results.failed) console.log(program.log());
    program.cleanup();
    proxy.close();
    removeTree(tmp);
  }
  return tally(results);
}

runMain(main);
