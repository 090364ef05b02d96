/*
 * Builds the JavaScript placed into our pages and the small scripts the native side runs to answer
 * them. bridge_script fills the label, frame key and held event names into a fixed template that
 * defines window.__VOXTRELL__. The page then posts each message with the key, its load id and a
 * call number. settle_script and emit_script produce calls to the hidden _settle and _emit
 * methods, and ascii_literal turns every argument into an ASCII-only string literal, so quotes,
 * line ends or invalid UTF-8 in a text cannot break the call.
 */
#include "shell/bridge_script.hpp"

#include "common/json.hpp"
#include "common/utf8.hpp"

namespace voxtrell::shell {
namespace {

// A JavaScript string literal in ASCII alone: every other character as \uXXXX (invalid UTF-8 as
// U+FFFD), so no byte of the text can end the literal or reach the script's decoder.
std::string ascii_literal(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Invalid bytes are replaced first, so the loop below can rely on each lead byte to give the
  // true sequence length.
  const std::string valid = utf8::to_valid_lossy(text);
  std::string out = "\"";
  auto unit = [&](char32_t u) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(u >> shift) & 0xF];
  };
  for (std::size_t i = 0; i < valid.size();) {
    const auto b = static_cast<unsigned char>(valid[i]);
    // The length follows from the lead byte: below 0x80 one byte, below 0xE0 two, below 0xF0
    // three, otherwise four.
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // The lead byte's payload bits are masked, then six bits are added per continuation byte. For
    // example, 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    i += len;
    // Printable ASCII other than the quote and the backslash goes in as it is; everything else,
    // control characters included, becomes an escape.
    if (cp >= 0x20 && cp < 0x7F && cp != '"' && cp != '\\') {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      unit(cp);
    } else {
      // Characters above U+FFFF become a UTF-16 surrogate pair. U+1F600 minus 0x10000 is 0xF600,
      // giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  out += '"';
  return out;
}

// bridge_script replaces LABEL, FRAME_KEY and HELD_EVENTS. If __VOXTRELL__ already exists, the
// script returns early, so a second injection does not redefine it. settle keeps a call open when
// the reply has pending set and waits for a later _settle, and _settle ignores replies for another
// load id. The api object is frozen and defined as non-writable and non-configurable.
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
  // Every message is answered at once; an answer that takes longer comes later as a call to
  // _settle. A page load of its own id, so that an answer to the page before a reload settles
  // nothing in this one.
  const LOAD = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
  const calls = new Map();
  let nextCall = 1;
  const settle = (call, raw) => {
    const p = calls.get(call);
    if (!p) return;
    let r;
    try { r = parse(raw); } catch (e) { r = { ok: false, error: String(e) }; }
    if (r.pending) return;
    calls.delete(call);
    if (r.ok) p.resolve(r.value);
    else p.reject(r.error);
  };
  const post = (msg) => new Promise((resolve, reject) => {
    const call = String(nextCall++);
    calls.set(call, { resolve, reject });
    send({ ...msg, key: KEY, load: LOAD, call }).then((raw) => settle(call, raw), (e) => {
      if (calls.delete(call)) reject(e);
    });
  });
  const listeners = new Map();
  let nextId = 1;
  // WebKit may count the load finished before the page's own module scripts have run: a
  // listener that comes after such an event still gets its latest payload
  const HELD = new Set(HELD_EVENTS);
  const held = new Map();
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
      if (held.has(event)) {
        const payload = held.get(event);
        queueMicrotask(() => {
          const m = listeners.get(event);
          if (m && m.get(id) === fn) {
            try { fn({ event, payload, windowLabel: LABEL }); } catch (e) { console.error(e); }
          }
        });
      }
      return Promise.resolve(() => unlisten(event, id));
    },
    unlisten,
    openUrl(url) { return post({ kind: 'open', url: String(url) }); },
  };
  Object.defineProperty(api, '_settle', { enumerable: false, value(load, call, raw) {
    if (load === LOAD) settle(call, raw);
  } });
  Object.defineProperty(api, '_emit', { enumerable: false, value(event, raw) {
    let payload;
    try { payload = parse(raw); } catch (e) { console.error(e); return; }
    if (HELD.has(event)) held.set(event, payload);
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

std::string bridge_script(std::string_view label, std::string_view frame_key,
                          const std::vector<std::string>& held_events) {
  std::string s = kBridge;
  const std::string quoted = json::quote(label);
  // The template uses LABEL in more than one place, and each occurrence is replaced by the
  // JSON-quoted label.
  for (std::size_t pos; (pos = s.find("LABEL")) != std::string::npos;) s.replace(pos, 5, quoted);
  // FRAME_KEY and HELD_EVENTS each occur once, so a single find is enough.
  s.replace(s.find("FRAME_KEY"), 9, json::quote(frame_key));
  // kPageLoadedEvent is always held and comes first, then the caller's events, giving for example
  // ["page-loaded","x"].
  std::string held = "[" + json::quote(kPageLoadedEvent);
  for (const auto& e : held_events) held += "," + json::quote(e);
  held += "]";
  s.replace(s.find("HELD_EVENTS"), 11, held);
  return s;
}

std::string settle_script(std::string_view load, std::string_view call, std::string_view reply) {
  // The leading window.__VOXTRELL__&& makes the script do nothing on a page without the bridge.
  return "window.__VOXTRELL__&&window.__VOXTRELL__._settle(" + ascii_literal(load) + "," + ascii_literal(call) + "," +
         ascii_literal(reply) + ");";
}

std::string emit_script(std::string_view event, std::string_view payload_json) {
  // The payload travels as a literal of its JSON text, like a reply: a byte that is not UTF-8
  // (a path in an error) would otherwise make the whole script invalid and the event lost.
  return "window.__VOXTRELL__&&window.__VOXTRELL__._emit(" + ascii_literal(event) + "," +
         ascii_literal(payload_json) + ");";
}

}  // namespace voxtrell::shell
