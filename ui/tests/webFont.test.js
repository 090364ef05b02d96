import { describe, expect, it } from 'vitest';
import { Events } from '../src/bridge.js';
import { WEB_FONT_CSS, linkWebFontOnceLoaded } from '../src/webFont.js';

// a window whose document is still loading until fireLoad(); its head only records links
function pageWindow(readyState) {
  const links = [];
  const doc = {
    get readyState() {
      return readyState;
    },
    createElement: (tag) => ({ tag }),
    head: {
      appendChild: (el) => links.push(el),
      querySelector: (css) => links.find((l) => css === `link[rel="${l.rel}"][href="${l.href}"]`) || null,
    },
  };
  const listeners = [];
  const win = { document: doc, addEventListener: (type, fn) => listeners.push({ type, fn }) };
  const fireLoad = () => {
    readyState = 'complete';
    for (const l of listeners.splice(0)) if (l.type === 'load') l.fn();
  };
  const fontLinks = () => links.map((l) => [l.tag, l.rel, l.href]);
  return { win, fireLoad, fontLinks };
}

// the shell's event subscription: handlers by event, or no shell at all
function shell() {
  const handlers = {};
  const listenTo = (event, fn) => {
    (handlers[event] ||= []).push(fn);
    return Promise.resolve(() => {});
  };
  const emit = (event) => (handlers[event] || []).forEach((fn) => fn());
  return { listenTo, emit, handlers };
}
const noShell = () => Promise.reject('Seitenschnittstelle nicht verfügbar');

describe('the web font', () => {
  it("is linked only when the shell reports the page's load as finished, not at the load event, once", async () => {
    const page = pageWindow('loading');
    const s = shell();
    await linkWebFontOnceLoaded(page.win, s.listenTo);
    expect(Object.keys(s.handlers)).toEqual([Events.pageLoaded]);
    page.fireLoad();
    expect(page.fontLinks()).toEqual([]);
    s.emit(Events.pageLoaded);
    expect(page.fontLinks()).toEqual([['link', 'stylesheet', WEB_FONT_CSS]]);
    s.emit(Events.pageLoaded);
    expect(page.fontLinks()).toHaveLength(1);
  });

  it('without the shell: after the load event, or at once on a page that has loaded', async () => {
    const loading = pageWindow('loading');
    await linkWebFontOnceLoaded(loading.win, noShell);
    expect(loading.fontLinks()).toEqual([]);
    loading.fireLoad();
    expect(loading.fontLinks()).toEqual([['link', 'stylesheet', WEB_FONT_CSS]]);

    const loaded = pageWindow('complete');
    await linkWebFontOnceLoaded(loaded.win, noShell);
    expect(loaded.fontLinks()).toEqual([['link', 'stylesheet', WEB_FONT_CSS]]);
  });

  it('asks for Inter 400 to 700 with the swap display policy', () => {
    const url = new URL(WEB_FONT_CSS);
    expect([url.host, url.searchParams.get('family'), url.searchParams.get('display')]).toEqual([
      'fonts.googleapis.com',
      'Inter:wght@400;500;600;700',
      'swap',
    ]);
  });
});
