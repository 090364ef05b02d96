import { afterEach, describe, expect, it } from 'vitest';
import { Commands, invoke, listen, openUrl } from '../src/bridge.js';

afterEach(() => {
  delete window.__VOXTRELL__;
});

describe('bridge', () => {
  it('sends the empty object when a command has no arguments', async () => {
    const calls = [];
    window.__VOXTRELL__ = { invoke: (cmd, args) => (calls.push([cmd, args]), Promise.resolve(42)) };
    await expect(invoke(Commands.getStats)).resolves.toBe(42);
    expect(calls).toEqual([['get_stats', {}]]);
  });

  it('passes the error text of a refused command on unchanged', async () => {
    window.__VOXTRELL__ = { invoke: () => Promise.reject('Aufnahme läuft bereits') };
    await expect(invoke(Commands.startRecording)).rejects.toBe('Aufnahme läuft bereits');
  });

  it('hands listeners the payload and rejects without a page object', async () => {
    let handler;
    window.__VOXTRELL__ = { listen: (event, h) => ((handler = h), Promise.resolve(() => {})) };
    const seen = [];
    await listen('model-download-progress', (p) => seen.push(p));
    handler({ event: 'model-download-progress', payload: 37, windowLabel: 'main' });
    expect(seen).toEqual([37]);
    delete window.__VOXTRELL__;
    await expect(openUrl('https://example.org')).rejects.toBeTypeOf('string');
  });
});
