// The web font Inter, linked only once the page has loaded: a font service that does not answer
// (no network, a proxy that never replies) must not keep the first page blank. Until the font
// arrives, or when it never does, the text uses the next family of the font stack.
export const WEB_FONT_CSS = 'https://fonts.googleapis.com/css2?family=Inter:wght@400;500;600;700&display=swap';

export function linkWebFont(doc = document) {
  if (doc.head.querySelector(`link[rel="stylesheet"][href="${WEB_FONT_CSS}"]`)) return;
  const link = doc.createElement('link');
  link.rel = 'stylesheet';
  link.href = WEB_FONT_CSS;
  doc.head.appendChild(link);
}

export function linkWebFontAfterLoad(win = window) {
  if (win.document.readyState === 'complete') linkWebFont(win.document);
  else win.addEventListener('load', () => linkWebFont(win.document), { once: true });
}
