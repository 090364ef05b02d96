/*
 * Tests where the settings file lives and how it is read and written: the data folder chosen from
 * XDG_DATA_HOME, then HOME, then the working folder; defaults on a first start without writing;
 * the exact default text; the parsing rules and their error messages; round trips of extreme
 * values; a backup of an unreadable file on save; and a reported write failure. kDefaultsFile is
 * the byte-exact text that save_settings_file writes for AppSettings{}, used both by the write
 * check and by the backup test.
 */
#include <gtest/gtest.h>

#include "settings/data_dir.hpp"
#include "settings/settings.hpp"
#include "test_support.hpp"

using namespace voxtrell;

namespace {
// Two-space indents, no trailing newline, and the same field order as the compact settings_to_json
// form below.
const char* kDefaultsFile =
    "{\n"
    "  \"model\": \"base\",\n"
    "  \"language\": \"de\",\n"
    "  \"hotkey\": \"ctrl+space\",\n"
    "  \"ui_language\": \"de\",\n"
    "  \"theme\": \"system\",\n"
    "  \"max_duration_secs\": 300,\n"
    "  \"auto_paste\": true,\n"
    "  \"ollama_enabled\": false,\n"
    "  \"ollama_model\": \"llama3.2\",\n"
    "  \"tone_filter\": false,\n"
    "  \"audio_device\": \"\",\n"
    "  \"overlay_monitor\": -1\n"
    "}";
}

// data_dir creates the voxtrell folder under the base it returns; unsetting XDG_DATA_HOME falls
// back to HOME/.local/share, and with neither set the base is the current folder.
TEST(DataDir, FollowsXdgThenHomeThenWorkingFolder) {
  test::TempDataHome home;
  EXPECT_EQ(data_dir(), home.base() / "voxtrell");
  EXPECT_TRUE(std::filesystem::is_directory(home.base() / "voxtrell"));

  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "/nonexistent-home", 1);
  EXPECT_EQ(data_base_dir(), std::filesystem::path("/nonexistent-home/.local/share"));
  ::unsetenv("HOME");
  EXPECT_EQ(data_base_dir(), std::filesystem::path("."));
  // HOME is put back only when it was set before the test.
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
  // the folder cannot be created: the path is returned all the same
  ::setenv("XDG_DATA_HOME", "/proc/voxtrell-cannot-create", 1);
  // /proc refuses new folders, so creation fails, but settings_path still returns the joined path.
  EXPECT_EQ(settings_path(), std::filesystem::path("/proc/voxtrell-cannot-create/voxtrell/settings.json"));
}

// Without a file, load_settings returns the defaults and creates the data folder, but writes no
// settings file; it logs exactly one info line.
TEST(SettingsFile, FirstStartGivesDefaultsWithoutWritingTheFile) {
  test::TempDataHome home;
  test::LogCapture logs;
  auto s = load_settings();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, AppSettings{});
  EXPECT_TRUE(std::filesystem::is_directory(home.data_dir()));
  EXPECT_FALSE(std::filesystem::exists(home.file("settings.json")));
  EXPECT_EQ(logs.count("info voxtrell_lib::settings Keine Einstellungsdatei gefunden, verwende Standardwerte"), 1u);
}

TEST(SettingsFile, DefaultsAreWrittenByteForByteAndReadBack) {
  test::TempDataHome home;
  test::LogCapture logs;
  ASSERT_TRUE(save_settings_file(AppSettings{}));
  EXPECT_EQ(test::read_file(home.file("settings.json")), kDefaultsFile);
  EXPECT_TRUE(logs.contains("Einstellungen gespeichert in " + home.file("settings.json").string()));
  auto s = load_settings();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, AppSettings{});
  EXPECT_TRUE(logs.contains("Einstellungen geladen von " + home.file("settings.json").string()));
  EXPECT_EQ(settings_to_json(AppSettings{}),
            "{\"model\":\"base\",\"language\":\"de\",\"hotkey\":\"ctrl+space\",\"ui_language\":\"de\","
            "\"theme\":\"system\",\"max_duration_secs\":300,\"auto_paste\":true,\"ollama_enabled\":false,"
            "\"ollama_model\":\"llama3.2\",\"tone_filter\":false,\"audio_device\":\"\",\"overlay_monitor\":-1}");
}

// Unknown fields are ignored even when nested or given twice, and keys are case-sensitive, so
// "Model" counts as unknown; a known key given twice is rejected. Numbers must be integers that
// fit u32 or i32, so 300.0 and out-of-range values fail, and a leading byte-order mark is
// rejected.
TEST(SettingsFile, ReadingRules) {
  struct Case {
    std::string text;
    bool ok;
    std::string error;  // fragment
  } cases[] = {
      {"{\"theme\":\"dark\"}", true, ""},
      {"  {\"unknown\": {\"deep\": [1, null]}, \"theme\": \"dark\"}\r\n\t", true, ""},
      {"{\"model\":\"a\",\"model\":\"b\"}", false, "duplicate field `model` at line 1 column 22"},
      {"{\"max_duration_secs\":300.0}", false, "expected u32"},
      {"{\"max_duration_secs\":-1}", false, "invalid value: integer `-1`, expected u32"},
      {"{\"max_duration_secs\":4294967296}", false, "expected u32"},
      {"{\"overlay_monitor\":2147483648}", false, "expected i32"},
      {"{\"audio_device\":null}", false, "invalid type: null, expected a string"},
      {"{\"auto_paste\":1}", false, "expected a boolean"},
      {"{\"theme\":\"dark\"} x", false, "trailing characters"},
      {"\xEF\xBB\xBF{}", false, "expected value"},
      {"[]", false, "expected struct AppSettings"},
      {"{\"Model\":\"x\",\"unknown\":1,\"unknown\":2}", true, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_settings(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text << (r ? "" : " -> " + r.error());
    if (!r && !c.ok) EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << " -> " << r.error();
  }
  // Fields left out of the text keep their default values.
  auto partial = parse_settings("{\"theme\":\"dark\"}");
  AppSettings expected;
  expected.theme = "dark";
  EXPECT_EQ(*partial, expected);
}

TEST(SettingsFile, ExtremesAndUnicodeRoundTrip) {
  test::TempDataHome home;
  AppSettings s;
  s.max_duration_secs = 4294967295u;
  s.overlay_monitor = -2147483648;
  s.theme = "anything \"quoted\"\\";
  s.ui_language = "";
  s.audio_device = "Mikrofon (Realtek® Größe) \x01";
  ASSERT_TRUE(save_settings_file(s));
  const auto text = test::read_file(home.file("settings.json"));
  EXPECT_NE(text.find("\"audio_device\": \"Mikrofon (Realtek® Größe) \\u0001\""), std::string::npos);
  EXPECT_NE(text.find("\"max_duration_secs\": 4294967295"), std::string::npos);
  auto back = load_settings();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  // A maximum duration of 0 is stored and read back as is.
  s.max_duration_secs = 0;
  ASSERT_TRUE(save_settings_file(s));
  EXPECT_EQ(load_settings()->max_duration_secs, 0u);
}

// An unreadable file gives an error, logs nothing and stays untouched; the next save writes the
// defaults and keeps the bad bytes in settings.json.bak.
TEST(SettingsFile, BadFileIsReportedLeftAloneAndKeptAsBackupOnSave) {
  test::TempDataHome home;
  const std::string bad = "{\"model\": \"a\", \"model\": \"b\"}";
  test::write_file(home.file("settings.json"), bad);
  test::LogCapture logs;
  auto r = load_settings();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("duplicate field `model`"), std::string::npos);
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(test::read_file(home.file("settings.json")), bad);
  ASSERT_TRUE(save_settings_file(AppSettings{}));
  EXPECT_EQ(test::read_file(home.file("settings.json")), kDefaultsFile);
  EXPECT_EQ(test::read_file(home.file("settings.json.bak")), bad);
  // a readable file is replaced without a backup
  std::filesystem::remove(home.file("settings.json.bak"));
  ASSERT_TRUE(save_settings_file(AppSettings{}));
  EXPECT_FALSE(std::filesystem::exists(home.file("settings.json.bak")));

  test::write_file(home.file("settings.json"), "{\"model\": \"\xFF\"}");
  EXPECT_EQ(load_settings().error(), "stream did not contain valid UTF-8");
}

// A read-only data folder makes the write fail; root ignores permissions, so a folder at the
// file's path makes the write fail instead.
TEST(SettingsFile, WriteFailureIsReported) {
  test::TempDataHome home;
  std::filesystem::create_directories(home.data_dir());
  std::filesystem::permissions(home.data_dir(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  if (::geteuid() == 0) {
    // root ignores permissions: make the target a folder instead
    std::filesystem::permissions(home.data_dir(), std::filesystem::perms::owner_all);
    std::filesystem::create_directories(home.file("settings.json"));
  }
  auto st = save_settings_file(AppSettings{});
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().empty());
}
