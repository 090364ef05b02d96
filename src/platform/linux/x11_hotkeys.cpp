// Global hotkeys on X11: passive key grabs on the root window through a connection of our own
// (so GDK's event handling is never disturbed), read by a GLib source on the default main context.
#include "hotkey/hotkey.hpp"
#include "common/log.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <glib.h>
#undef Status  // Xlib's macro would hide ours

#include <algorithm>
#include <vector>

namespace voxtrell {
namespace {

struct NamedKey {
  std::string_view name;
  KeySym sym;
};

constexpr NamedKey kNamedKeys[] = {
    {"space", XK_space},     {"enter", XK_Return},       {"tab", XK_Tab},
    {"escape", XK_Escape},   {"backspace", XK_BackSpace}, {"insert", XK_Insert},
    {"delete", XK_Delete},   {"home", XK_Home},          {"end", XK_End},
    {"pageup", XK_Prior},    {"pagedown", XK_Next},      {"up", XK_Up},
    {"down", XK_Down},       {"left", XK_Left},          {"right", XK_Right},
    {"pause", XK_Pause},     {"scrolllock", XK_Scroll_Lock}, {"printscreen", XK_Print},
    {"menu", XK_Menu},
};

char32_t decode_single(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() == 1) return b(0);
  if (s.size() == 2) return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  if (s.size() == 3) return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

KeySym keysym_for(const std::string& key) {
  for (const auto& k : kNamedKeys)
    if (k.name == key) return k.sym;
  if (key.size() >= 2 && key[0] == 'f' && std::all_of(key.begin() + 1, key.end(), ::isdigit))
    return XK_F1 + (std::stoi(key.substr(1)) - 1);
  const char32_t cp = decode_single(key);
  // Latin-1 keysyms are the code points themselves; the rest use the Unicode keysym range
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000 | cp;
}

// Errors of grabs on our own connection are caught; everything else goes to the previous handler.
Display* g_trap_display = nullptr;
int g_trap_error = 0;
XErrorHandler g_previous_handler = nullptr;

int trap_errors(Display* d, XErrorEvent* e) {
  if (d == g_trap_display) {
    if (g_trap_error == 0) g_trap_error = e->error_code;
    return 0;
  }
  return g_previous_handler ? g_previous_handler(d, e) : 0;
}

class X11HotkeyService;

struct XSource {
  GSource base;
  X11HotkeyService* owner;
  Display* dpy;
  gpointer fd_tag;
};

class X11HotkeyService final : public HotkeyService {
 public:
  explicit X11HotkeyService(Display* dpy) : dpy_(dpy) {
    Bool supported = False;
    XkbSetDetectableAutoRepeat(dpy_, True, &supported);
    detectable_repeat_ = supported;
    read_modifier_masks();
    attach_source();
  }

  ~X11HotkeyService() override {
    if (source_) {
      g_source_destroy(source_);
      g_source_unref(source_);
    }
    if (dead_) return;  // the connection is broken; closing it would end in Xlib's I/O error handler
    for (auto& g : grabs_) ungrab(g.code, g.mask, lock_variants_);
    XCloseDisplay(dpy_);
  }

  Status register_hotkey(const HotkeyCombination& c, HotkeyHandler handler) override {
    if (dead_) return make_error("die Verbindung zum X-Server ist getrennt");
    if (find(c) != grabs_.end()) return make_error("Tastenkombination " + c.text() + " ist bereits registriert");
    Grab g{c, 0, mask_for(c.modifiers), std::move(handler)};
    const KeyCode code = XKeysymToKeycode(dpy_, keysym_for(c.key));
    if (auto st = grab(c, code, g.mask); !st) return st;
    g.code = code;
    grabs_.push_back(std::move(g));
    return ok_status();
  }

  Status unregister_hotkey(const HotkeyCombination& c) override {
    auto it = find(c);
    if (it == grabs_.end()) return make_error("Tastenkombination " + c.text() + " ist nicht registriert");
    if (!dead_ && it->code) {
      ungrab(it->code, it->mask, lock_variants_);
      XFlush(dpy_);
    }
    grabs_.erase(it);
    return ok_status();
  }

  bool is_registered(const HotkeyCombination& c) const override {
    return std::any_of(grabs_.begin(), grabs_.end(), [&](const Grab& g) { return g.combination == c; });
  }

  std::vector<HotkeyCombination> registered_combinations() const override {
    std::vector<HotkeyCombination> out;
    for (const auto& g : grabs_) out.push_back(g.combination);
    return out;
  }

  void set_lost_handler(HotkeyLostHandler handler) override { lost_handler_ = std::move(handler); }

  // Reads everything the X server has sent; handlers run after the matching is done, so they may
  // register or unregister combinations.
  void drain() {
    struct Call {
      HotkeyHandler handler;
      HotkeyCombination combination;
      HotkeyEvent event;
    };
    std::vector<Call> calls;
    std::vector<std::pair<HotkeyCombination, std::string>> lost;
    while (XPending(dpy_)) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == MappingNotify) {
        // the keys pressed after it are matched with the new key codes
        XRefreshKeyboardMapping(&ev.xmapping);
        if (ev.xmapping.request != MappingPointer) follow_mapping(lost);
        continue;
      }
      if (ev.type == KeyRelease && !detectable_repeat_ && is_repeat(ev)) continue;
      if (ev.type != KeyPress && ev.type != KeyRelease) continue;
      for (auto& g : grabs_) {
        if (ev.xkey.keycode != g.code) continue;
        if (ev.type == KeyPress) {
          // a held combination repeats its press; only the first counts
          if ((ev.xkey.state & relevant_) != g.mask || g.down) continue;
          g.down = true;
          calls.push_back({g.handler, g.combination, HotkeyEvent::Pressed});
        } else if (g.down) {
          // a modifier may have been let go first, so the release is matched by its key alone
          g.down = false;
          calls.push_back({g.handler, g.combination, HotkeyEvent::Released});
        }
      }
    }
    for (auto& call : calls)
      if (call.handler) call.handler(call.combination, call.event);
    // a copy: the handler may replace itself
    if (HotkeyLostHandler on_lost = lost_handler_)
      for (auto& [combination, why] : lost) on_lost(combination, why);
  }

  void connection_lost() {
    dead_ = true;
    log::get(log::kCore)->error("Verbindung zum X-Server für globale Hotkeys verloren");
  }

 private:
  struct Grab {
    HotkeyCombination combination;
    KeyCode code = 0;  // none after a mapping change took its key name off the keyboard, or its grab failed
    unsigned mask = 0;
    HotkeyHandler handler;
    bool down = false;
  };

  std::vector<Grab>::iterator find(const HotkeyCombination& c) {
    return std::find_if(grabs_.begin(), grabs_.end(), [&](const Grab& g) { return g.combination == c; });
  }

  // Grabs the key with every lock variant; on a refusal the variants that did succeed go again.
  Status grab(const HotkeyCombination& c, KeyCode code, unsigned mask) {
    if (code == 0) return make_error("keine Taste für \"" + c.key + "\" auf dieser Tastatur");
    g_trap_display = dpy_;
    g_trap_error = 0;
    g_previous_handler = XSetErrorHandler(trap_errors);
    for (unsigned v : lock_variants_) XGrabKey(dpy_, code, mask | v, DefaultRootWindow(dpy_), False, GrabModeAsync, GrabModeAsync);
    XSync(dpy_, False);  // a refused grab (BadAccess) is reported only after a round trip
    const int error = g_trap_error;
    if (error) {
      ungrab(code, mask, lock_variants_);
      XSync(dpy_, False);
    }
    XSetErrorHandler(g_previous_handler);
    g_trap_display = nullptr;

    if (error == BadAccess) return make_error("Tastenkombination " + c.text() + " wird bereits von einem anderen Programm verwendet");
    if (error) return make_error("X-Server hat die Tastenkombination " + c.text() + " abgelehnt (Fehler " + std::to_string(error) + ")");
    return ok_status();
  }

  void ungrab(KeyCode code, unsigned mask, const std::vector<unsigned>& variants) {
    if (code == 0) return;
    for (unsigned v : variants) XUngrabKey(dpy_, code, mask | v, DefaultRootWindow(dpy_));
  }

  // After a keyboard mapping change every combination moves to the key that now gives its key
  // name (and to the modifier bits Alt and Super now sit on); one that stays where it is keeps its
  // grab. All old grabs go before the new ones are taken, as two combinations may swap keys. A
  // combination whose grab fails is kept without a key, so the next change tries again (a layout
  // switch sends several notices); only the loss of a working grab is reported.
  void follow_mapping(std::vector<std::pair<HotkeyCombination, std::string>>& lost) {
    const std::vector<unsigned> old_variants = lock_variants_;
    read_modifier_masks();
    struct Move {
      Grab* grab;
      KeyCode code;
      unsigned mask;
      bool was_working;
    };
    std::vector<Move> moves;
    for (auto& g : grabs_) {
      const KeyCode code = XKeysymToKeycode(dpy_, keysym_for(g.combination.key));
      const unsigned mask = mask_for(g.combination.modifiers);
      const bool same = code == g.code && mask == g.mask && old_variants == lock_variants_;
      if (same || (code == 0 && g.code == 0)) continue;
      ungrab(g.code, g.mask, old_variants);
      moves.push_back({&g, code, mask, g.code != 0});
    }
    for (auto& m : moves) {
      m.grab->code = 0;
      m.grab->mask = m.mask;
      m.grab->down = false;
      if (auto st = grab(m.grab->combination, m.code, m.mask)) m.grab->code = m.code;
      else if (m.was_working) lost.emplace_back(m.grab->combination, st.error());
    }
    XFlush(dpy_);
  }

  unsigned mask_for(std::uint8_t mods) const {
    unsigned m = 0;
    if (mods & kModCtrl) m |= ControlMask;
    if (mods & kModShift) m |= ShiftMask;
    if (mods & kModAlt) m |= alt_mask_;
    if (mods & kModSuper) m |= super_mask_;
    return m;
  }

  // Without detectable auto-repeat a held key sends release/press pairs with the same time.
  bool is_repeat(const XEvent& release) {
    if (!XEventsQueued(dpy_, QueuedAfterReading)) return false;
    XEvent next;
    XPeekEvent(dpy_, &next);
    if (next.type == KeyPress && next.xkey.keycode == release.xkey.keycode && next.xkey.time == release.xkey.time) {
      XNextEvent(dpy_, &next);
      return true;
    }
    return false;
  }

  // Which ModN the lock keys, Alt and Super sit on depends on the keymap.
  void read_modifier_masks() {
    XModifierKeymap* map = XGetModifierMapping(dpy_);
    auto mask_of = [&](std::initializer_list<KeySym> syms) -> unsigned {
      for (int m = 0; m < 8; ++m)
        for (int k = 0; k < map->max_keypermod; ++k) {
          const KeyCode kc = map->modifiermap[m * map->max_keypermod + k];
          if (kc == 0) continue;
          const KeySym s = XkbKeycodeToKeysym(dpy_, kc, 0, 0);
          if (std::find(syms.begin(), syms.end(), s) != syms.end()) return 1u << m;
        }
      return 0;
    };
    const unsigned numlock = mask_of({XK_Num_Lock});
    const unsigned scrolllock = mask_of({XK_Scroll_Lock});
    alt_mask_ = mask_of({XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R});
    super_mask_ = mask_of({XK_Super_L, XK_Super_R});
    if (!alt_mask_) alt_mask_ = Mod1Mask;
    if (!super_mask_) super_mask_ = Mod4Mask;
    XFreeModifiermap(map);
    relevant_ = ControlMask | ShiftMask | alt_mask_ | super_mask_;
    lock_variants_.clear();

    // every combination of the lock modifiers, so Caps Lock, Num Lock or Scroll Lock being on
    // does not hide the hotkey
    const unsigned locks[] = {LockMask, numlock, scrolllock};
    for (unsigned i = 0; i < 8; ++i) {
      unsigned v = 0;
      for (int b = 0; b < 3; ++b)
        if (i & (1u << b)) v |= locks[b];
      if (std::find(lock_variants_.begin(), lock_variants_.end(), v) == lock_variants_.end()) lock_variants_.push_back(v);
    }
  }

  static gboolean prepare(GSource* s, gint* timeout) {
    *timeout = -1;
    auto* xs = reinterpret_cast<XSource*>(s);
    return !xs->owner->dead_ && XEventsQueued(xs->dpy, QueuedAlready) > 0;
  }
  static gboolean check(GSource* s) {
    auto* xs = reinterpret_cast<XSource*>(s);
    if (xs->owner->dead_) return FALSE;
    if (g_source_query_unix_fd(s, xs->fd_tag) & (G_IO_IN | G_IO_HUP | G_IO_ERR)) return TRUE;
    return XEventsQueued(xs->dpy, QueuedAlready) > 0;
  }
  static gboolean dispatch(GSource* s, GSourceFunc, gpointer) {
    auto* xs = reinterpret_cast<XSource*>(s);
    if (g_source_query_unix_fd(s, xs->fd_tag) & (G_IO_HUP | G_IO_ERR)) {
      xs->owner->connection_lost();
      return G_SOURCE_REMOVE;
    }
    xs->owner->drain();
    return G_SOURCE_CONTINUE;
  }

  void attach_source() {
    static GSourceFuncs funcs = {prepare, check, dispatch, nullptr, nullptr, nullptr};
    source_ = g_source_new(&funcs, sizeof(XSource));
    auto* xs = reinterpret_cast<XSource*>(source_);
    xs->owner = this;
    xs->dpy = dpy_;
    xs->fd_tag = g_source_add_unix_fd(source_, ConnectionNumber(dpy_), GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_source_set_name(source_, "voxtrell-x11-hotkeys");
    g_source_attach(source_, nullptr);
  }

  Display* dpy_;
  GSource* source_ = nullptr;
  bool dead_ = false;
  bool detectable_repeat_ = false;
  unsigned alt_mask_ = 0;
  unsigned super_mask_ = 0;
  unsigned relevant_ = 0;
  std::vector<unsigned> lock_variants_;
  std::vector<Grab> grabs_;
  HotkeyLostHandler lost_handler_;
};

}  // namespace

Result<std::unique_ptr<HotkeyService>> create_hotkey_service() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    const char* name = XDisplayName(nullptr);
    return make_error(std::string("X-Display \"") + (name ? name : "") + "\" kann nicht geöffnet werden");
  }
  return std::unique_ptr<HotkeyService>(new X11HotkeyService(dpy));
}

}  // namespace voxtrell
