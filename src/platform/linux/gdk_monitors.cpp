/*
 * Lists the default GDK display's monitors with geometry in physical pixels, or none without a
 * display.
 */
#include "platform/linux/gdk_monitors.hpp"

#include <gdk/gdk.h>

namespace voxtrell::shell {

std::optional<std::vector<MonitorInfo>> gdk_monitors() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return std::nullopt;
  std::vector<MonitorInfo> list;
  const int n = gdk_display_get_n_monitors(d);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    // Null monitors are skipped, so the list can be shorter than n.
    if (!m) continue;
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    const int scale = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    // GDK reports logical pixels; physical ones are scale times as many
    list.push_back({model ? model : "", g.x * scale, g.y * scale, static_cast<std::uint32_t>(g.width * scale),
                    static_cast<std::uint32_t>(g.height * scale), static_cast<double>(scale)});
  }
  return list;
}

}  // namespace voxtrell::shell
