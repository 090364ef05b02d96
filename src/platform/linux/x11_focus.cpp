// Which process the focused X window belongs to, on an XCB connection opened for this question
// only. XCB hands every error back with its reply, so the pasting worker needs no process-wide
// X error handler, which GTK's traps on the main thread could meet, and shares nothing with
// the main thread's Xlib state.
#include "platform/linux/desktop_paste.hpp"

#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace voxtrell {
namespace {

// a reply or error of XCB, freed with free()
template <typename T>
using Owned = std::unique_ptr<T, decltype(&std::free)>;
template <typename T>
Owned<T> own(T* p) {
  return Owned<T>(p, &std::free);
}

// The window's _NET_WM_PID when it has one. A window that went away while we looked is an error
// of its reply, and then nobody's.
struct PidLook {
  bool gone = false;
  std::optional<std::uint32_t> pid;
};
PidLook window_pid(xcb_connection_t* c, xcb_window_t w, xcb_atom_t pid_atom) {
  xcb_generic_error_t* error = nullptr;
  auto reply = own(xcb_get_property_reply(c, xcb_get_property(c, 0, w, pid_atom, XCB_ATOM_CARDINAL, 0, 1), &error));
  auto owned_error = own(error);
  if (!reply) return {true, std::nullopt};
  PidLook look;
  if (reply->type == XCB_ATOM_CARDINAL && reply->format == 32 && xcb_get_property_value_length(reply.get()) == 4) {
    std::uint32_t pid = 0;
    std::memcpy(&pid, xcb_get_property_value(reply.get()), sizeof pid);
    look.pid = pid;
  }
  return look;
}

std::optional<xcb_window_t> parent_of(xcb_connection_t* c, xcb_window_t w) {
  xcb_generic_error_t* error = nullptr;
  auto reply = own(xcb_query_tree_reply(c, xcb_query_tree(c, w), &error));
  auto owned_error = own(error);
  if (!reply) return std::nullopt;
  return reply->parent;
}

bool focus_is_own_window(xcb_connection_t* c, int screen_number) {
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) return false;
  const xcb_window_t root = screens.data->root;

  const char name[] = "_NET_WM_PID";
  xcb_generic_error_t* error = nullptr;
  auto atom = own(xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof name - 1, name), &error));
  auto atom_error = own(error);
  error = nullptr;
  auto focus = own(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), &error));
  auto focus_error = own(error);
  if (!atom || atom->atom == XCB_ATOM_NONE || !focus) return false;

  // the toplevel names its process; a focused child window is looked up through its parents
  for (xcb_window_t w = focus->focus; w != XCB_WINDOW_NONE && w != XCB_INPUT_FOCUS_POINTER_ROOT && w != root;) {
    const PidLook look = window_pid(c, w, atom->atom);
    if (look.gone) return false;
    if (look.pid) return *look.pid == static_cast<std::uint32_t>(::getpid());
    auto parent = parent_of(c, w);
    if (!parent) return false;
    w = *parent;
  }
  return false;
}

}  // namespace

bool x11_focus_is_own_window() {
  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  const bool ours = !xcb_connection_has_error(c) && focus_is_own_window(c, screen);
  xcb_disconnect(c);
  return ours;
}

}  // namespace voxtrell
