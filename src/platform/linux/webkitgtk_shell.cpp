// The shell on GTK 3 and WebKitGTK 4.1: the windows with their web views, the custom scheme that
// serves the built-in pages, the bridge's message handler and the navigation rules.
#include "shell/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/random.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/process.hpp"
#include "platform/linux/gdbus_notifications.hpp"
#include "platform/linux/gdk_monitors.hpp"
#include "platform/linux/webkitgtk_automation.hpp"
#include "platform/linux/x11_present_window.hpp"
#include "shell/assets.hpp"
#include "shell/bridge_script.hpp"
#include "shell/page_contract.hpp"
#include "shell/page_policy.hpp"
#include "shell/url_rules.hpp"

namespace voxtrell::shell {
namespace {

auto logger() { return log::get(log::kCore); }

// how long the later pages and the set-up step wait for the pages at most, from the start
constexpr std::chrono::milliseconds kSetupDeadline{10000};

struct Window {
  Shell::Impl* shell = nullptr;
  WindowConfig config;
  std::string frame_key;  // known to the bridge in this window's top frame alone
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool load_pending = false;  // its page loads after the main page
  bool loaded = false;        // its page has finished loading once
  GdkRGBA window_background{};  // a shaped window's panel colour
};

std::string js_string_property(JSCValue* obj, const char* name) {
  if (!jsc_value_is_object(obj)) return {};
  JSCValue* p = jsc_value_object_get_property(obj, name);
  std::string out;
  if (p && jsc_value_is_string(p)) {
    char* s = jsc_value_to_string(p);
    out = s;
    g_free(s);
  }
  if (p) g_object_unref(p);
  return out;
}

std::string sha256_base64(std::string_view text) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
  guint8 digest[32];
  gsize len = sizeof digest;
  g_checksum_get_digest(sum, digest, &len);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(digest, len);
  std::string out = b64;
  g_free(b64);
  return out;
}

// 128 random bits as hex, from the kernel's random source
std::string random_key() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (n == 0 || errno != EINTR) break;
  }
  for (; got < sizeof bytes; ++got) bytes[got] = static_cast<unsigned char>(g_random_int());
  std::string key;
  for (unsigned char b : bytes) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    key += hex;
  }
  return key;
}

}  // namespace

struct Shell::Impl {
  // false once the shell is gone: a call it queued but the loop did not run before its end must
  // not run in a later loop of this process
  std::shared_ptr<bool> live = std::make_shared<bool>(true);
  // shared with the answers of page messages, which may come after the shell has gone
  std::shared_ptr<MainThreadCalls> calls = std::make_shared<MainThreadCalls>([live = live](std::function<void()> fn) {
    struct Queued {
      std::shared_ptr<bool> live;
      std::function<void()> fn;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* q = static_cast<Queued*>(p);
          if (*q->live) q->fn();
          return G_SOURCE_REMOVE;
        },
        new Queued{live, std::move(fn)}, [](gpointer p) { delete static_cast<Queued*>(p); });
  });

  // services
  bool single_instance = false;
  std::filesystem::path instance_dir;
  std::function<void(const Handover&)> on_second_instance;
  std::unique_ptr<InstanceLock> instance;
  bool instance_claimed = false;
  bool opener = false;
  // GDK_BACKEND as the user had it before we set ours; none when it was unset
  std::optional<std::string> user_gdk_backend;
  bool notifications_wanted = false;
  std::unique_ptr<DesktopNotifications> notifications;  // main thread only

  ShellConfig config;
  Hooks hooks;
  bool automation = false;
  bool gtk_ready = false;
  WebKitWebContext* context = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;  // main thread only

  bool setup_done = false;
  guint setup_timer = 0;
  guint setup_idle = 0;
  std::optional<Error> setup_error;
  int exit_code = 0;

  bool on_main() const { return calls->on_main(); }
  void post(std::function<void()> fn) { calls->post(std::move(fn)); }
  bool run_sync(std::function<void()> fn) { return calls->run_sync(std::move(fn)); }
  void stop() { calls->stop(); }

  Window* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  template <class F>
  bool with_window(std::string_view label, F f) {
    bool ok = false;
    run_sync([&] {
      if (Window* w = find(label)) ok = f(*w);
    });
    return ok;
  }

  // ---- the browser opener ----
  bool open_in_browser(const std::string& url) {
    if (!opener || !is_browser_url(url)) return false;
    // the browser runs on the backend the user chose, not on ours
    std::vector<std::string> argv = {"env"};
    if (user_gdk_backend) argv.push_back("GDK_BACKEND=" + *user_gdk_backend);
    else argv.insert(argv.end(), {"-u", "GDK_BACKEND"});
    argv.insert(argv.end(), {"xdg-open", url});
    if (auto st = process::start_detached(argv); !st) {
      logger()->warn("Adresse konnte nicht im Browser geöffnet werden: {}", st.error());
      return false;
    }
    return true;
  }

  // ---- assets ----
  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const EmbeddedAsset* asset = nullptr;
    if (uri && is_app_url(uri)) asset = find_asset(self->config.assets, asset_path_of(webkit_uri_scheme_request_get_path(request)));
    Result<std::string> body = asset ? decode_asset(*asset) : Result<std::string>(make_error("not found"));
    if (!body) {
      GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: %s", uri ? uri : "", body.error().c_str());
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    auto* owned = new std::string(std::move(*body));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(resp, asset->mime);
    webkit_uri_scheme_response_set_status(resp, 200, "OK");
    const bool document = std::string_view(asset->mime).starts_with("text/html");
    const std::string policy = content_security_policy(document ? std::string_view(*owned) : std::string_view(),
                                                       sha256_base64);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // ---- the bridge ----
  // The message's value and its script context are WebKit's, and good only while this runs:
  // WebKit releases that context when no message has come for a while, so the reply is built
  // here and now. An answer that takes longer goes to the page as a script (run_in_own_page).
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* w = static_cast<Window*>(data);
    Impl* self = w->shell;
    // Child frames have the message handler too, but only the bridge in our top frame knows the key.
    const char* uri = webkit_web_view_get_uri(w->view);
    const bool own_page = uri && is_app_url(uri) && js_string_property(value, "key") == w->frame_key;
    PageMessage message;
    if (own_page) {
      message.kind = js_string_property(value, "kind");
      message.cmd = js_string_property(value, "cmd");
      message.args = js_string_property(value, "args");
      message.url = js_string_property(value, "url");
      message.load = js_string_property(value, "load");
      message.call = js_string_property(value, "call");
    }
    // A command may answer after the shell has gone: it reaches the shell only through its queue,
    // which drops the call then, and a queued call runs only while the shell lives.
    auto later = [calls = std::weak_ptr<MainThreadCalls>(self->calls), self,
                  label = w->config.label](std::string script) {
      if (auto queue = calls.lock())
        queue->post([self, label, script = std::move(script)] { self->run_in_own_page(label, script); });
    };
    const std::string text = answer_page_message(
        w->config.label, own_page, message, self->hooks,
        [self](const std::string& url) { return self->open_in_browser(url); }, std::move(later));
    JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return TRUE;
  }

  // A script for the page now shown in the window with this label, when it is one of ours. The
  // window is looked up when the script is due: it may have gone since.
  void run_in_own_page(std::string_view label, const std::string& script) {
    Window* w = find(label);
    if (!w) return;
    const char* uri = webkit_web_view_get_uri(w->view);
    if (!uri || !is_app_url(uri)) return;
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  // ---- navigation ----
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string url = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_app_url(url) || url == "about:blank"))
      return FALSE;
    // Our windows show only our pages. What the user follows elsewhere opens in the default
    // browser; loads a page starts on its own (frames, redirects, scripts) are dropped.
    const bool followed = webkit_navigation_action_is_user_gesture(action) &&
                          (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                           webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED);
    logger()->debug("Navigation nach {} abgewiesen{}", url, followed ? ", im Browser geöffnet" : "");
    if (followed) w->shell->open_in_browser(url);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // The browser's own menu (Back, Forward, Stop, Reload) has no place in our windows.
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
    if (ev != WEBKIT_LOAD_FINISHED) return;
    logger()->debug("Seite geladen: {}", webkit_web_view_get_uri(view));
    auto* w = static_cast<Window*>(data);
    w->loaded = true;
    w->shell->run_in_own_page(w->config.label, emit_script(kPageLoadedEvent, "null"));
    if (w->config.label == w->shell->config.windows.front().label) w->shell->load_later_pages();
    w->shell->setup_when_loaded();
  }

  // The main page comes first: the later windows' pages (the overlay) share its web process, so
  // they load once the main page is in.
  void load_later_pages() {
    for (auto& [label, w] : windows) {
      if (!w->load_pending) continue;
      w->load_pending = false;
      webkit_web_view_load_uri(w->view, app_url(w->config.page).c_str());
    }
  }

  // The set-up step (tray, hotkey) waits for every page: it would take the main thread from
  // them, and a hotkey pressed before the overlay page listens would lose its first state.
  void setup_when_loaded() {
    for (auto& [label, w] : windows)
      if (!w->loaded) return;
    start_setup();
  }

  // Should a page never finish, everything goes ahead after kSetupDeadline.
  void setup_deadline_passed() {
    logger()->debug("Nicht alle Seiten nach {} ms geladen", kSetupDeadline.count());
    load_later_pages();
    start_setup();
  }

  void start_setup() {
    if (setup_timer) g_source_remove(setup_timer);
    setup_timer = 0;
    if (setup_done) return;
    setup_done = true;
    setup_idle = g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Impl*>(data);
          self->setup_idle = 0;  // ends with this return
          if (self->hooks.setup) {
            if (auto st = self->hooks.setup(); !st) {
              self->setup_error = std::move(st).take_error();
              gtk_main_quit();
            }
          }
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }

  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<Window*>(data);
    logger()->error("Der Web-Prozess des Fensters '{}' wurde beendet ({}); die Seite wird neu geladen", w->config.label,
                    static_cast<int>(reason));
    w->load_pending = false;
    webkit_web_view_load_uri(view, app_url(w->config.page).c_str());
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (w->shell->hooks.window_event && w->shell->hooks.window_event(w->config.label, WindowEvent::CloseRequested))
      return TRUE;
    return FALSE;
  }

  // window.close() from the page, or the automation driver closing the window
  static void on_view_close(WebKitWebView*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    Impl* self = w->shell;
    if (self->automation) {
      const std::string label = w->config.label;
      self->destroy_window(label);
      if (label == self->config.windows.front().label) self->quit(0);
      return;
    }
    if (self->hooks.window_event && self->hooks.window_event(w->config.label, WindowEvent::CloseRequested)) return;
    gtk_widget_hide(w->window);
  }

  void quit(int code) {
    exit_code = code;
    gtk_main_quit();
  }

  // The window, its view and their handlers go with the Window they point to: a view that
  // something else still holds must not call into freed memory.
  void destroy_window(std::string_view label) {
    auto it = windows.find(label);
    if (it == windows.end()) return;
    Window* w = it->second.get();
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view), w);
    g_signal_handlers_disconnect_by_data(w->view, w);
    g_signal_handlers_disconnect_by_data(w->window, w);
    g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(w->window), w);
    gtk_widget_destroy(w->window);
    windows.erase(it);
  }

  // The shell goes (a program may run another one): nothing of it may stay on the screen or
  // fire in a later loop.
  void tear_down() {
    *live = false;
    if (setup_idle) g_source_remove(setup_idle);
    setup_idle = 0;
    while (!windows.empty()) destroy_window(std::string(windows.begin()->first));
    if (GdkDisplay* d = gtk_ready ? gdk_display_get_default() : nullptr) gdk_display_flush(d);
  }

  // ---- windows ----
  void create_window(const WindowConfig& wc, WebKitWebView* related) {
    auto w = std::make_unique<Window>();
    w->shell = this;
    w->config = wc;
    // Above a fullscreen window, an override-redirect one: no window manager stacks it under a
    // focused fullscreen window, moves it or gives it the focus.
    GtkWindow* win = GTK_WINDOW(gtk_window_new(wc.above_fullscreen ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL));
    w->window = GTK_WIDGET(win);
    gtk_window_set_title(win, wc.title.c_str());
    gtk_window_set_default_size(win, wc.size.width, wc.size.height);
    gtk_window_set_resizable(win, wc.resizable);
    gtk_window_set_decorated(win, wc.decorated);
    if (wc.min_size) {
      GdkGeometry g{};
      g.min_width = wc.min_size->width;
      g.min_height = wc.min_size->height;
      gtk_window_set_geometry_hints(win, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    if (wc.centered) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    if (wc.skip_taskbar) {
      gtk_window_set_skip_taskbar_hint(win, TRUE);
      gtk_window_set_skip_pager_hint(win, TRUE);
    }
    if (wc.always_on_top) gtk_window_set_keep_above(win, TRUE);
    if (!wc.focused) {
      // mapped without being activated, so the user's application keeps the keyboard
      gtk_window_set_focus_on_map(win, FALSE);
      if (!wc.decorated) gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    w->frame_key = random_key();
    const std::string script = bridge_script(wc.label, w->frame_key, config.held_events);
    const std::string allow = std::string(kOrigin) + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
    g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                     G_CALLBACK(on_message), w.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kMessageHandler, nullptr);

    // a related view shares the first view's web process
    WebKitWebView* view =
        related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                               ucm, nullptr))  // the automation flag comes with the related view
                : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                               ucm, "is-controlled-by-automation", automation, nullptr));
    g_object_unref(ucm);
    w->view = view;
    WebKitSettings* st = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(st, TRUE);
    webkit_settings_set_javascript_can_access_clipboard(st, TRUE);  // the copy buttons
    const bool devtools = std::getenv("VOXTRELL_DEVTOOLS") != nullptr;
    webkit_settings_set_enable_developer_extras(st, devtools);
    webkit_settings_set_enable_write_console_messages_to_stdout(st, devtools);  // policy refusals among them
    // the pages are small and static: software rendering starts sooner and needs less memory
    webkit_settings_set_hardware_acceleration_policy(st, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    apply_look(*w);
    if (!wc.resizable) gtk_widget_set_size_request(GTK_WIDGET(view), wc.size.width, wc.size.height);
    if (wc.fixed_page_scale) {
      GdkScreen* screen = gtk_widget_get_screen(w->window);
      keep_page_scale(screen, nullptr, w.get());
      g_signal_connect(screen, "notify::resolution", G_CALLBACK(keep_page_scale), w.get());
    }

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
    g_signal_connect(view, "create", G_CALLBACK(on_create), w.get());
    if (!devtools) g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), w.get());
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w.get());
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), w.get());
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());

    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    if (related) w->load_pending = true;
    else webkit_web_view_load_uri(view, app_url(wc.page).c_str());
    if (wc.visible) {
      gtk_widget_show_all(w->window);
      if (wc.focused) gtk_window_present(win);
    } else {
      gtk_widget_show(GTK_WIDGET(view));  // the toplevel stays hidden; its page loads now
      gtk_widget_realize(w->window);
    }
    windows.emplace(wc.label, std::move(w));
  }

  // WebKit zooms every page by the desktop's font resolution over 96 dpi (GDK_DPI_SCALE,
  // Xft.dpi, a larger-text setting), also when it changes while the program runs; a zoom level
  // of the inverse keeps the page at its own size.
  static void keep_page_scale(GdkScreen* screen, GParamSpec*, gpointer data) {
    const double dpi = gdk_screen_get_resolution(screen);
    webkit_web_view_set_zoom_level(static_cast<Window*>(data)->view, dpi > 0 ? 96.0 / dpi : 1.0);
  }

  // A shaped window is cut to its panel and its page drawn on the panel's colour, on the
  // screen's ordinary visual: no pixel of it is see-through, with or without a compositor.
  void apply_look(Window& w) {
    if (!w.config.shaped_look) return;
    const auto& look = *w.config.shaped_look;
    const GdkRGBA background{look.background.red / 255.0, look.background.green / 255.0, look.background.blue / 255.0, 1};
    webkit_web_view_set_background_color(w.view, &background);
    w.window_background = background;
    if (gtk_widget_get_realized(w.window)) set_window_background(w.window, &w);
    else g_signal_connect(w.window, "realize", G_CALLBACK(set_window_background), &w);
    cairo_region_t* shape = rounded_region(look.shape);
    gtk_widget_shape_combine_region(w.window, shape);
    gtk_widget_input_shape_combine_region(w.window, shape);
    cairo_region_destroy(shape);
  }

  // The X server fills the window with this colour whenever it is shown, before the first drawing
  // of ours reaches it: a compositor that shows the window at once, or a program that draws late
  // on a busy machine, shows the panel, not black or the old screen.
  static void set_window_background(GtkWidget* window, gpointer data) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(gtk_widget_get_window(window), &static_cast<Window*>(data)->window_background);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  static cairo_region_t* rounded_region(const RoundedRect& r) {
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, r.x + r.width, r.y + r.height);
    cairo_t* cr = cairo_create(mask);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    const double x = r.x, y = r.y, w = r.width, h = r.height, rad = r.radius;
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - rad, y + rad, rad, -G_PI / 2, 0);
    cairo_arc(cr, x + w - rad, y + h - rad, rad, 0, G_PI / 2);
    cairo_arc(cr, x + rad, y + h - rad, rad, G_PI / 2, G_PI);
    cairo_arc(cr, x + rad, y + rad, rad, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
    cairo_surface_destroy(mask);
    return region;
  }

  void set_icons() {
    GList* list = nullptr;
    for (const auto& png : config.window_icons) {
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
      if (!loader) continue;
      if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) list = g_list_append(list, g_object_ref(pb));
      } else {
        gdk_pixbuf_loader_close(loader, nullptr);
      }
      g_object_unref(loader);
    }
    if (list) gtk_window_set_default_icon_list(list);
    g_list_free_full(list, g_object_unref);
  }

  void create_context() {
    const std::string id = config.identity.app_id;
    const std::string data_dir = (std::filesystem::path(g_get_user_data_dir()) / id).string();
    const std::string cache_dir = (std::filesystem::path(g_get_user_cache_dir()) / id).string();
    // the web view's own storage stays out of the program's data folder
    WebKitWebsiteDataManager* dm = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                   "base-cache-directory", cache_dir.c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(dm);
    g_object_unref(dm);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, std::string(kScheme).c_str(), serve, this, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, std::string(kScheme).c_str());
    if (automation) {
      AutomationTarget target;
      target.package_name = config.identity.package_name;
      target.version = config.identity.version;
      target.main_view = [this]() -> WebKitWebView* {
        if (windows.empty()) return nullptr;
        Window* main = find(config.windows.front().label);
        if (!main) return nullptr;
        gtk_window_present(GTK_WINDOW(main->window));
        return main->view;
      };
      target.session_closed = [this] { quit(0); };
      allow_automation(context, std::move(target));
    }
  }

  // ---- the single-instance socket ----
  // A later start's handover is read as its data arrives, each within one deadline, so a slow or
  // silent peer never holds up the main loop.
  struct PendingHandover {
    Impl* self = nullptr;
    std::unique_ptr<HandoverReader> reader;
    guint io = 0;
    guint timer = 0;
  };
  guint instance_watch = 0;
  std::vector<std::unique_ptr<PendingHandover>> pending;  // main thread only

  void drop_pending(PendingHandover* p) {
    if (p->io) g_source_remove(p->io);
    if (p->timer) g_source_remove(p->timer);
    std::erase_if(pending, [p](const auto& q) { return q.get() == p; });
  }

  void accept_handovers() {
    while (auto reader = instance->accept_client()) {
      if (pending.size() >= kMaxPendingHandovers) continue;  // closed at once
      auto p = std::make_unique<PendingHandover>();
      p->self = this;
      p->reader = std::move(reader);
      PendingHandover* raw = p.get();
      p->io = g_unix_fd_add(
          raw->reader->fd(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
          [](gint, GIOCondition, gpointer data) -> gboolean {
            auto* p = static_cast<PendingHandover*>(data);
            if (!p->reader->read_available()) return G_SOURCE_CONTINUE;
            Impl* self = p->self;
            auto h = p->reader->result();
            if (h) p->reader->acknowledge();  // the later start may end now
            p->io = 0;  // ends with this return
            self->drop_pending(p);
            if (h && self->on_second_instance) self->on_second_instance(*h);
            return G_SOURCE_REMOVE;
          },
          raw);
      p->timer = g_timeout_add(
          static_cast<guint>(kHandoverDeadline.count()),
          [](gpointer data) -> gboolean {
            auto* p = static_cast<PendingHandover*>(data);
            p->timer = 0;  // ends with this return
            p->self->drop_pending(p);
            return G_SOURCE_REMOVE;
          },
          raw);
      pending.push_back(std::move(p));
    }
  }

  void watch_instance_socket() {
    instance_watch = g_unix_fd_add(
        instance->fd(), G_IO_IN,
        [](gint, GIOCondition, gpointer data) -> gboolean {
          static_cast<Impl*>(data)->accept_handovers();
          return G_SOURCE_CONTINUE;
        },
        this);
  }

  // the loop has ended: nothing of ours may fire in a later one
  void unwatch_instance_socket() {
    if (instance_watch) g_source_remove(instance_watch);
    instance_watch = 0;
    while (!pending.empty()) drop_pending(pending.back().get());
  }
};

Shell::Shell() : impl_(std::make_unique<Impl>()) {}
Shell::~Shell() {
  impl_->stop();
  impl_->tear_down();
}

void Shell::add_single_instance(std::function<void(const Handover&)> on_second_instance, std::filesystem::path dir) {
  impl_->single_instance = true;
  impl_->on_second_instance = std::move(on_second_instance);
  impl_->instance_dir = std::move(dir);
}

void Shell::add_notifications() { impl_->notifications_wanted = true; }

void Shell::add_opener() { impl_->opener = true; }

Result<InstanceRole> Shell::claim_instance(const std::vector<std::string>& args) {
  Impl& s = *impl_;
  s.instance_claimed = true;
  if (!s.single_instance) return InstanceRole::kFirst;
  std::error_code ec;
  Handover mine{args, std::filesystem::current_path(ec).string()};
  auto claim = InstanceLock::claim(s.instance_dir, mine);
  if (!claim) {
    // without a usable folder the rule cannot be kept; running beats not starting at all
    logger()->warn("Einzelinstanz-Prüfung nicht möglich: {}", claim.error());
    return InstanceRole::kFirst;
  }
  if (claim->second) {
    if (!claim->handover_error.empty())
      return make_error("Voxtrell läuft bereits, ist aber nicht erreichbar: " + claim->handover_error);
    return InstanceRole::kHandedOver;
  }
  s.instance = std::move(claim->lock);
  return InstanceRole::kFirst;
}

Result<int> Shell::run(const ShellConfig& config, Hooks hooks, const std::vector<std::string>& args) {
  Impl& s = *impl_;
  s.calls->set_main_thread();
  s.config = config;
  s.hooks = std::move(hooks);
  if (s.config.windows.empty()) return make_error("keine Fenster konfiguriert");

  if (!s.instance_claimed) {
    auto role = claim_instance(args);
    if (!role) return std::move(role).take_error();
    if (*role == InstanceRole::kHandedOver) return 0;
  }

  // Software rendering for our small pages: WebKit then skips setting up GL in this process,
  // which halves the time to the first page here. A value the user set stays.
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  // WebKit's memory pressure watch reads /proc/meminfo and the cgroup files every 5 s in this
  // process and measures each web process's footprint every 30 s: the program's only wake-ups
  // while idle. Two small static pages have nothing worth releasing under pressure.
  ::setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
  g_set_prgname(config.identity.package_name.c_str());
  g_set_application_name(config.identity.product_name.c_str());
  gdk_set_program_class(config.identity.product_name.c_str());
  // Every desktop part of ours (hotkey grabs, key injection, the focus query, the overlay's
  // shape and stacking) speaks X11, so in a Wayland session the windows must be X11 windows of
  // XWayland too. A GDK_BACKEND of the user's would win over the allowed list; our web
  // processes inherit the variable and must open the same display. The browser opener hands
  // the user's own value on.
  if (const char* b = std::getenv("GDK_BACKEND")) s.user_gdk_backend = b;
  ::setenv("GDK_BACKEND", "x11", 1);
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* d = std::getenv("DISPLAY");
    return make_error(std::string("Anzeige kann nicht geöffnet werden (DISPLAY=") + (d ? d : "") + ")");
  }
  s.gtk_ready = true;
  s.automation = automation_requested();
  if (s.notifications_wanted)
    s.notifications = std::make_unique<DesktopNotifications>(config.identity.product_name, config.identity.package_name);

  logger()->debug("Anzeige geöffnet");
  s.set_icons();
  s.create_context();
  WebKitWebView* first = nullptr;
  for (const auto& wc : s.config.windows) {
    s.create_window(wc, first);
    if (!first) first = s.find(wc.label)->view;
  }
  if (s.instance) s.watch_instance_socket();
  logger()->debug("Fenster erstellt");

  s.setup_timer = g_timeout_add(
      static_cast<guint>(kSetupDeadline.count()),
      [](gpointer data) -> gboolean {
        auto* self = static_cast<Impl*>(data);
        self->setup_timer = 0;  // ends with this return
        self->setup_deadline_passed();
        return G_SOURCE_REMOVE;
      },
      &s);
  gtk_main();
  if (s.setup_timer) g_source_remove(s.setup_timer);
  s.setup_timer = 0;
  s.unwatch_instance_socket();
  s.stop();
  if (s.setup_error) return *s.setup_error;
  return s.exit_code;
}

void Shell::emit(std::optional<std::string_view> label, std::string_view event, std::string_view payload_json) {
  auto fn = [this, label = label ? std::optional<std::string>(*label) : std::nullopt,
             script = emit_script(event, payload_json)] {
    for (auto& [l, w] : impl_->windows)
      if (!label || l == *label) impl_->run_in_own_page(l, script);
  };
  // events are not waited for
  if (impl_->on_main()) fn();
  else impl_->post(std::move(fn));
}

bool Shell::has_window(std::string_view label) {
  return impl_->with_window(label, [](Window&) { return true; });
}

bool Shell::show_window(std::string_view label) {
  return impl_->with_window(label, [](Window& w) {
    gtk_widget_show(w.window);
    return true;
  });
}

bool Shell::hide_window(std::string_view label) {
  return impl_->with_window(label, [](Window& w) {
    gtk_widget_hide(w.window);
    return true;
  });
}

bool Shell::focus_window(std::string_view label) {
  return impl_->with_window(label, [](Window& w) {
    present_window(GTK_WINDOW(w.window));
    return true;
  });
}

bool Shell::set_window_position(std::string_view label, double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return false;
  return impl_->with_window(label, [x, y](Window& w) {
    gtk_window_move(GTK_WINDOW(w.window), static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
    return true;
  });
}

bool Shell::set_always_on_top(std::string_view label, bool on_top) {
  return impl_->with_window(label, [on_top](Window& w) {
    gtk_window_set_keep_above(GTK_WINDOW(w.window), on_top);
    // outside the window manager only a raise of ours puts it on top
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    if (on_top && w.config.above_fullscreen && gdk) gdk_window_raise(gdk);
    return true;
  });
}

bool Shell::is_window_visible(std::string_view label) {
  return impl_->with_window(label, [](Window& w) {
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    return gtk_widget_get_mapped(w.window) && gdk && !(gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
  });
}

void Shell::notify(std::string body) {
  auto fn = [this, body = std::move(body)] {
    if (impl_->notifications) impl_->notifications->notify(impl_->config.identity.product_name, body);
  };
  if (impl_->on_main()) fn();
  else impl_->post(std::move(fn));
}

std::optional<std::vector<MonitorInfo>> Shell::monitors() {
  std::optional<std::vector<MonitorInfo>> out;
  impl_->run_sync([&] { out = gdk_monitors(); });
  return out;
}

void Shell::set_dark_preference(bool dark) {
  // queued from the main thread too, so that it cannot overtake a call queued before it
  impl_->post([dark] {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    gboolean now = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &now, nullptr);
    if (static_cast<bool>(now) == dark) return;  // a change reloads the theme
    g_object_set(settings, "gtk-application-prefer-dark-theme", static_cast<gboolean>(dark), nullptr);
    logger()->debug("Dunkle Variante des GTK-Themas: {}", dark ? "ein" : "aus");
  });
}

void Shell::exit(int code) {
  if (impl_->on_main()) impl_->quit(code);
  else impl_->post([this, code] { impl_->quit(code); });
}

bool Shell::on_main_thread() const { return impl_->on_main(); }

}  // namespace voxtrell::shell
