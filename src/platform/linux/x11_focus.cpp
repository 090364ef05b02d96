// Which process and which program the focused X window belongs to, on an XCB connection opened
// for this question only. XCB hands every error back with its reply, so the pasting worker needs
// no process-wide X error handler, which GTK's traps on the main thread could meet, and shares
// nothing with the main thread's Xlib state.
#include "platform/linux/desktop_paste.hpp"

#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace voxtrell {
namespace {

// a reply or error of XCB, freed with free()
template <typename T>
using Owned = std::unique_ptr<T, decltype(&std::free)>;
template <typename T>
Owned<T> own(T* p) {
  return Owned<T>(p, &std::free);
}

// None when the window went away while we looked (an error of its reply).
Owned<xcb_get_property_reply_t> window_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property,
                                                xcb_atom_t type, std::uint32_t length_words) {
  xcb_generic_error_t* error = nullptr;
  auto reply = own(xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, type, 0, length_words), &error));
  auto owned_error = own(error);
  return reply;
}

std::optional<std::uint32_t> pid_in(xcb_get_property_reply_t* reply) {
  if (reply->type != XCB_ATOM_CARDINAL || reply->format != 32 || xcb_get_property_value_length(reply) != 4)
    return std::nullopt;
  std::uint32_t pid = 0;
  std::memcpy(&pid, xcb_get_property_value(reply), sizeof pid);
  return pid;
}

// WM_CLASS holds the instance and the class name, each ended by a NUL; false when the window has none
bool class_in(xcb_get_property_reply_t* reply, FocusedWindow& out) {
  const int length = xcb_get_property_value_length(reply);
  if (reply->format != 8 || length <= 0) return false;
  const std::string value(static_cast<const char*>(xcb_get_property_value(reply)), static_cast<std::size_t>(length));
  const std::size_t end_of_instance = value.find('\0');
  out.instance = value.substr(0, end_of_instance);
  if (end_of_instance != std::string::npos) {
    const std::string rest = value.substr(end_of_instance + 1);
    out.class_name = rest.substr(0, rest.find('\0'));
  }
  return true;
}

std::optional<xcb_window_t> parent_of(xcb_connection_t* c, xcb_window_t w) {
  xcb_generic_error_t* error = nullptr;
  auto reply = own(xcb_query_tree_reply(c, xcb_query_tree(c, w), &error));
  auto owned_error = own(error);
  if (!reply) return std::nullopt;
  return reply->parent;
}

FocusedWindow focused_window(xcb_connection_t* c, int screen_number) {
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) return {};
  const xcb_window_t root = screens.data->root;

  const char name[] = "_NET_WM_PID";
  xcb_generic_error_t* error = nullptr;
  auto atom = own(xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof name - 1, name), &error));
  auto atom_error = own(error);
  error = nullptr;
  auto focus = own(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), &error));
  auto focus_error = own(error);
  if (!focus) return {};
  // an atom nobody made yet: no window names its process
  const xcb_atom_t pid_atom = atom ? atom->atom : XCB_ATOM_NONE;

  // The toplevel names its process and its class; a focused child window (a toolkit's focus
  // window, a widget's own window) is looked up through its parents. A window that went away
  // while we looked leaves the focus nobody's.
  FocusedWindow found;
  bool pid_found = pid_atom == XCB_ATOM_NONE;
  bool class_found = false;
  for (xcb_window_t w = focus->focus; w != XCB_WINDOW_NONE && w != XCB_INPUT_FOCUS_POINTER_ROOT && w != root;) {
    if (!pid_found) {
      auto reply = window_property(c, w, pid_atom, XCB_ATOM_CARDINAL, 1);
      if (!reply) return {};
      if (auto pid = pid_in(reply.get())) {
        found.own = *pid == static_cast<std::uint32_t>(::getpid());
        pid_found = true;
      }
    }
    if (!class_found) {
      // 1 KiB holds any program's names
      auto reply = window_property(c, w, XCB_ATOM_WM_CLASS, XCB_GET_PROPERTY_TYPE_ANY, 256);
      if (!reply) return {};
      class_found = class_in(reply.get(), found);
    }
    if (pid_found && class_found) break;
    auto parent = parent_of(c, w);
    if (!parent) return {};
    w = *parent;
  }
  return found;
}

}  // namespace

FocusedWindow x11_focused_window() {
  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  FocusedWindow found;
  if (!xcb_connection_has_error(c)) found = focused_window(c, screen);
  xcb_disconnect(c);
  return found;
}

}  // namespace voxtrell
