#include "commands/theme.hpp"

#include <mutex>

#include "core/app.hpp"

namespace voxtrell {

bool is_dark_theme(std::string_view theme, const std::function<std::string()>& system_theme) {
  if (theme == "system") return system_theme() == "dark";
  return theme == "dark";
}

void follow_theme(App& app, std::string theme, std::function<std::string()> system_theme) {
  AppState& state = app.state();
  const auto request = ++state.theme_requests;
  // Under the lock the check and the call go together, so a newer request's call always comes
  // after an older one's.
  auto apply = [&app, &state, request](bool dark) {
    std::lock_guard lock(state.theme_mutex);
    if (state.theme_requests.load() == request) app.set_dark_preference(dark);
  };
  if (theme != "system") {
    apply(is_dark_theme(theme, [] { return std::string(); }));
    return;
  }
  app.runtime().spawn_long([apply, theme = std::move(theme), system_theme = std::move(system_theme)] {
    apply(is_dark_theme(theme, system_theme));
  });
}

}  // namespace voxtrell
