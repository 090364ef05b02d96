/*
 * Runs the full command table through a Dispatcher against a fake app, with a temporary data
 * folder. The settings commands are checked for replacing the whole record, for refusing bad
 * arguments with exact texts, for leaving everything unchanged when a write fails, and for setting
 * the toolkit's dark preference only when the theme changes. follow_theme is driven directly to
 * show that a slow system-theme answer cannot override a newer choice. The history, dictionary,
 * stats and model commands are checked through the reply text and the files on disk.
 */
#include <gtest/gtest.h>

#include <future>

#include "commands/commands.hpp"
#include "commands/theme.hpp"
#include "settings/history.hpp"
#include "test_support.hpp"

using namespace voxtrell;

namespace {
struct Fixture {
  test::TempDataHome home;
  test::FakeApp app;
  Dispatcher d{build_command_table()};
  // Arguments default to an empty object, so a command that takes none can be called by its name
  // alone.
  Reply call(std::string_view name, std::string_view args = "{}") { return d.call(app, name, args); }
};
}  // namespace

TEST(SettingsCommands, GetIgnoresExtraKeysAndSaveReplacesWhole) {
  Fixture f;
  auto r = f.call("get_settings", "{\"unexpected\":true}");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, settings_to_json(AppSettings{}));

  f.app.state().settings.hotkey = "ctrl+shift+s";
  // The saved record lacks a hotkey, so the hotkey reverts to its default. The hotkey set just
  // before does not survive the save.
  r = f.call("save_settings", "{\"newSettings\":{\"theme\":\"dark\",\"max_duration_secs\":0}}");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, "null");
  AppSettings expected;
  expected.theme = "dark";
  expected.max_duration_secs = 0;
  EXPECT_EQ(f.app.state().copy_settings(), expected);  // the missing hotkey is the default, not the old one
  EXPECT_EQ(f.call("get_settings").value, settings_to_json(expected));
  // The file holds the pretty-printed form of the record, while get_settings replies with the
  // compact form.
  EXPECT_EQ(test::read_file(f.home.file("settings.json")), settings_to_pretty_json(expected));
}

TEST(SettingsCommands, RefusedArgumentsChangeNothing) {
  Fixture f;
  struct Case {
    const char* args;
    const char* error;
  } cases[] = {
      {"{}", "invalid args `newSettings` for command `save_settings`: command save_settings missing required key newSettings"},
      {"{\"newSettings\":{\"max_duration_secs\":-1}}",
       "invalid args `newSettings` for command `save_settings`: invalid value: integer `-1`, expected u32"},
      {"{\"newSettings\":{\"audio_device\":null}}",
       "invalid args `newSettings` for command `save_settings`: invalid type: null, expected a string"},
      {"{\"newSettings\":[]}",
       "invalid args `newSettings` for command `save_settings`: invalid type: sequence, expected struct AppSettings"},
  };
  for (const auto& c : cases) {
    auto r = f.call("save_settings", c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, c.error);
  }
  EXPECT_EQ(f.app.state().copy_settings(), AppSettings{});
  EXPECT_FALSE(std::filesystem::exists(f.home.file("settings.json")));
}

// The record in use stays what the file holds, so a later save of the same record is a change.
TEST(SettingsCommands, WriteFailureRepliesWithTheErrorAndKeepsTheRecordInUse) {
  Fixture f;
  // A directory standing where the file should be makes the write fail. The reply then carries the
  // operating system's error text.
  std::filesystem::create_directories(f.home.file("settings.json"));  // a folder in the file's place
  auto r = f.call("save_settings", "{\"newSettings\":{\"theme\":\"light\"}}");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.value.find("os error"), std::string::npos) << r.value;
  EXPECT_EQ(f.app.state().copy_settings().theme, AppSettings{}.theme);
  // A save that fails sets no dark preference.
  EXPECT_TRUE(f.app.dark_preferences().empty());
}

// The toolkit's own lists follow the page's palette: each save that changes the theme sets the
// dark preference by it, a save that keeps it sets nothing.
TEST(SettingsCommands, AChangedThemeSetsTheToolkitsDarkPreference) {
  Fixture f;
  const bool system_dark = detect_system_theme() == "dark";
  struct Case {
    const char* theme;
    // Lists every dark preference set so far. A save of an unchanged theme adds nothing, as the
    // repeated "dark" shows.
    std::vector<bool> then;  // every call so far
  } cases[] = {
      {"dark", {true}},  // from the default "system"
      {"dark", {true}},
      {"light", {true, false}},
      {"dark", {true, false, true}},
      {"blue", {true, false, true, false}},  // the page shows light for any other text
      {"system", {true, false, true, false, system_dark}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.theme);
    auto r = f.call("save_settings", std::string("{\"newSettings\":{\"theme\":\"") + c.theme + "\"}}");
    ASSERT_TRUE(r.ok) << r.value;
    // "system" asks the desktop on the task runtime
    EXPECT_TRUE(test::wait_until([&] { return f.app.dark_preferences().size() >= c.then.size(); }));
    EXPECT_EQ(f.app.dark_preferences(), c.then);
  }
}

TEST(SettingsCommands, TheDarkPreferenceOfTheNewestThemeStays) {
  test::FakeApp app;
  // the system's answer comes after the user has chosen light meanwhile
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // This detector blocks until it is released, so its "dark" answer arrives only after "light" has
  // already been applied.
  follow_theme(app, "system", [released] {
    released.wait();
    return std::string("dark");
  });
  follow_theme(app, "light");
  EXPECT_EQ(app.dark_preferences(), std::vector<bool>{false});
  release.set_value();
  // The wait runs for a full second and must time out, which shows that the stale answer was
  // dropped.
  EXPECT_FALSE(test::wait_until([&] { return app.dark_preferences().size() > 1; }, std::chrono::seconds(1)))
      << "the older answer came through";
  // and a newer system answer still does
  follow_theme(app, "system", [] { return std::string("dark"); });
  EXPECT_TRUE(test::wait_until([&] { return app.dark_preferences().size() == 2; }));
  EXPECT_EQ(app.dark_preferences(), (std::vector<bool>{false, true}));
}

TEST(DataCommands, HistoryDictionaryStatsAndModels) {
  Fixture f;
  // An empty history starts at id 1, and clearing the history resets it to 1 again.
  EXPECT_EQ(f.call("get_history").value, "{\"entries\":[],\"next_id\":1}");
  ASSERT_TRUE(add_history_entry("eins zwei", std::nullopt, "base", 3.3f));
  ASSERT_TRUE(add_history_entry("drei", std::nullopt, "base", 1.0f));

  // A negative, fractional, string or missing id is refused before any entry is touched.
  for (const char* bad : {"{\"id\":-1}", "{\"id\":1.5}", "{\"id\":\"1\"}", "{}"}) {
    auto r = f.call("delete_history_entry", bad);
    EXPECT_FALSE(r.ok) << bad;
    EXPECT_EQ(r.value.rfind("invalid args `id` for command `delete_history_entry`: ", 0), 0u) << r.value;
  }
  EXPECT_EQ(load_history().entries.size(), 2u);
  EXPECT_EQ(f.call("delete_history_entry", "{\"id\":2}").value, "null");
  auto h = load_history();
  ASSERT_EQ(h.entries.size(), 1u);
  EXPECT_EQ(h.entries[0].id, 1u);

  auto stats = f.call("get_stats");
  ASSERT_TRUE(stats.ok);
  EXPECT_EQ(stats.value,
            "{\"today_recordings\":1,\"total_duration_secs\":3.299999952316284,\"total_recordings\":1,\"total_words\":2}");
  EXPECT_EQ(f.call("clear_history").value, "null");
  EXPECT_EQ(f.call("get_history").value, "{\"entries\":[],\"next_id\":1}");

  EXPECT_EQ(f.call("get_dictionary").value, "{\"words\":[]}");
  EXPECT_EQ(f.call("save_dictionary", "{\"dict\":{\"words\":[\"Müller\",\"K8s\"]}}").value, "null");
  EXPECT_EQ(f.call("get_dictionary").value, "{\"words\":[\"Müller\",\"K8s\"]}");
  auto bad_dict = f.call("save_dictionary", "{\"dict\":{\"words\":[1]}}");
  EXPECT_FALSE(bad_dict.ok);
  EXPECT_EQ(bad_dict.value, "invalid args `dict` for command `save_dictionary`: invalid type: integer `1`, expected a string");

  auto missing = f.call("delete_model");
  EXPECT_EQ(missing.value,
            "invalid args `modelName` for command `delete_model`: command delete_model missing required key modelName");
  // Model names are matched case-sensitively. "base" is accepted for deletion even though its
  // status reports it as not downloaded.
  EXPECT_EQ(f.call("delete_model", "{\"modelName\":\"Base\"}").value, "Unbekanntes Modell: Base");
  EXPECT_EQ(f.call("delete_model", "{\"modelName\":\"base\"}").value, "null");

  auto status = f.call("get_model_status", "{\"state\":null}");
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.value.rfind("{\"current_model\":\"base\",\"is_downloaded\":false,\"model_path\":", 0), 0u);
}
