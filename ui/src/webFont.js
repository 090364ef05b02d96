// The web font Inter, linked only once the shell reports the page as loaded. WebKit counts a
// style sheet asked for before its load has ended, even one asked for from the load event, in
// the page's load: a font service that never answers (a proxy that never replies) would keep the
// page from ever finishing, and the start-up waits for that. Until the font arrives, or when it
// never does, the text uses the next family of the font stack.
import { Events, listen } from './bridge.js';

export const WEB_FONT_CSS = 'https://fonts.googleapis.com/css2?family=Inter:wght@400;500;600;700&display=swap';

export function linkWebFont(doc = document) {
  if (doc.head.querySelector(`link[rel="stylesheet"][href="${WEB_FONT_CSS}"]`)) return;
  const link = doc.createElement('link');
  link.rel = 'stylesheet';
  link.href = WEB_FONT_CSS;
  doc.head.appendChild(link);
}

// Without the shell (a plain browser on the development server) the load event has to do.
export function linkWebFontOnceLoaded(win = window, listenTo = listen) {
  return listenTo(Events.pageLoaded, () => linkWebFont(win.document)).catch(() => {
    if (win.document.readyState === 'complete') linkWebFont(win.document);
    else win.addEventListener('load', () => linkWebFont(win.document), { once: true });
  });
}
