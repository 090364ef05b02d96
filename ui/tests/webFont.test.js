import { describe, expect, it } from 'vitest';
import { WEB_FONT_CSS, linkWebFontAfterLoad } from '../src/webFont.js';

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

describe('the web font', () => {
  it('is linked only after the page has loaded, once', () => {
    const page = pageWindow('loading');
    linkWebFontAfterLoad(page.win);
    expect(page.fontLinks()).toEqual([]);
    page.fireLoad();
    expect(page.fontLinks()).toEqual([['link', 'stylesheet', WEB_FONT_CSS]]);
    linkWebFontAfterLoad(page.win);
    expect(page.fontLinks()).toHaveLength(1);
  });

  it('is linked at once on a page that has already loaded', () => {
    const page = pageWindow('complete');
    linkWebFontAfterLoad(page.win);
    expect(page.fontLinks()).toEqual([['link', 'stylesheet', WEB_FONT_CSS]]);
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
