#include "shell/bridge_script.hpp"

#include "common/json.hpp"

namespace voxtrell::shell {
namespace {

constexpr const char* kBridge = R"JS(
(() => {
  'use strict';
  if (window.__VOXTRELL__) return;
  // Taken before any page script runs, so a page cannot wrap them and read the key.
  const handler = window.webkit.messageHandlers.voxtrell;
  const send = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const KEY = FRAME_KEY;
  const post = (msg) => send({ ...msg, key: KEY }).then((raw) => {
    const r = parse(raw);
    if (r.ok) return r.value;
    throw r.error;
  });
  const listeners = new Map();
  let nextId = 1;
  // WebKit may count the load finished before the page's own module scripts have run: a
  // listener that comes after the event still gets it
  let pageLoaded = false;
  const unlisten = (event, id) => { const m = listeners.get(event); if (m) m.delete(id); };
  const api = {
    label: LABEL,
    invoke(cmd, args) {
      return post({ kind: 'invoke', cmd: String(cmd), args: stringify(args === undefined || args === null ? {} : args) });
    },
    listen(event, fn) {
      const id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, fn);
      if (event === PAGE_LOADED && pageLoaded) {
        queueMicrotask(() => {
          const m = listeners.get(event);
          if (m && m.get(id) === fn) {
            try { fn({ event, payload: null, windowLabel: LABEL }); } catch (e) { console.error(e); }
          }
        });
      }
      return Promise.resolve(() => unlisten(event, id));
    },
    unlisten,
    openUrl(url) { return post({ kind: 'open', url: String(url) }); },
  };
  Object.defineProperty(api, '_emit', { enumerable: false, value(event, payload) {
    if (event === PAGE_LOADED) pageLoaded = true;
    const m = listeners.get(event);
    if (!m) return;
    for (const fn of [...m.values()]) {
      try { fn({ event, payload, windowLabel: LABEL }); } catch (e) { console.error(e); }
    }
  } });
  Object.defineProperty(window, '__VOXTRELL__', { value: Object.freeze(api), writable: false, configurable: false });

  // "_blank" links with a browser address open in the default browser, not in a new web view.
  document.addEventListener('click', (ev) => {
    const el = ev.target instanceof Element ? ev.target.closest('a[href]') : null;
    if (!el || el.target !== '_blank') return;
    const href = el.href;
    if (!/^(https?:\/\/|mailto:|tel:)/i.test(href)) return;
    ev.preventDefault();
    api.openUrl(href).catch(() => {});
  }, true);
})();
)JS";

}  // namespace

std::string bridge_script(std::string_view label, std::string_view frame_key) {
  std::string s = kBridge;
  const std::string quoted = json::quote(label);
  for (std::size_t pos; (pos = s.find("LABEL")) != std::string::npos;) s.replace(pos, 5, quoted);
  s.replace(s.find("FRAME_KEY"), 9, json::quote(frame_key));
  for (std::size_t pos; (pos = s.find("PAGE_LOADED")) != std::string::npos;) s.replace(pos, 11, json::quote(kPageLoadedEvent));
  return s;
}

std::string emit_script(std::string_view event, std::string_view payload_json) {
  // JSON text is a valid JavaScript expression
  return "window.__VOXTRELL__&&window.__VOXTRELL__._emit(" + json::quote(event) + "," + std::string(payload_json) +
         ");";
}

}  // namespace voxtrell::shell
