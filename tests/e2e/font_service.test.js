// A web-font service that accepts the connection and never answers holds up neither the main
// page's load nor the set-up: the real program is started again and again with every HTTPS
// connection going through a loopback proxy that keeps silent. Each start must have both pages
// loaded and the set-up run without its deadline, with the font asked for once the page is in.
// Environment: VOXTRELL_BIN; VOXTRELL_FONT_STARTS sets the number of starts (10).
// Exits 77 (skipped) without a display.
'use strict';
const net = require('net');
const { assert, checks, skipWithoutDisplay, startProgram, waitFor } = require('./program_session.js');
const { runMain, tally } = require('./ports.js');

skipWithoutDisplay();

const STARTS = Number(process.env.VOXTRELL_FONT_STARTS) || 10;

// Every connection is accepted and then left without a word; what each one asked for is kept.
async function silentProxy() {
  const sockets = new Set();
  const asked = [];
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.once('data', (d) => asked.push(d.toString('latin1').split('\r\n')[0]));
    socket.on('error', () => {});
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    asked,
    close() {
      server.close();
      for (const s of sockets) s.destroy();
    },
  };
}

async function main() {
  const { results, check } = checks();
  const proxy = await silentProxy();
  try {
    for (let i = 1; i <= STARTS; i++) {
      await check(`start ${i} of ${STARTS}: the page loads and the set-up runs on time`, async () => {
        const before = proxy.asked.length;
        const program = await startProgram({ env: { https_proxy: proxy.url, VOXTRELL_LOG: 'debug' } });
        try {
          // the set-up comes after both pages, so its line shows up only then or at the deadline
          await waitFor(() => program.log().includes('Voxtrell gestartet'), 'the start-up line', 20000);
          const log = program.log();
          assert(log.includes('Seite geladen: voxtrell://localhost/index.html'), 'the main page never finished loading');
          assert(log.includes('Seite geladen: voxtrell://localhost/overlay.html'), 'the overlay page never finished loading');
          assert(!log.includes('Nicht alle Seiten'), 'the set-up waited for its deadline');
          // the font is linked once the shell has told the page that its load is over
          const page = await waitFor(async () => {
            const p = await program.session.executeScript(
              `return { ready: document.readyState, button: document.querySelector('.mic-button').getBoundingClientRect().width,
                        font: Array.from(document.head.querySelectorAll('link[rel="stylesheet"]'), (l) => new URL(l.href).host)
                          .filter((host) => host !== location.host) }`);
            return p.font.length && p;
          }, 'the web font linked', 10000);
          assert.deepStrictEqual(page, { ready: 'complete', button: 120, font: ['fonts.googleapis.com'] });
          // the font's requests went to the silent proxy
          await waitFor(() => proxy.asked.slice(before).some((l) => l.startsWith('CONNECT fonts.googleapis.com:443')),
            'a connection to the font service through the proxy', 10000);
        } catch (e) {
          console.log(program.log());
          throw e;
        } finally {
          await program.stop();
          program.cleanup();
        }
      });
    }
  } finally {
    proxy.close();
  }
  return tally(results);
}

runMain(main);
