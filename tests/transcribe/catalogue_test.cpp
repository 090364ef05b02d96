/*
 * Checks the fixed model catalogue, the model status read from the data folder, its JSON form, and
 * the deletion of model files. The catalogue entries come in a set order with set sizes and hub
 * addresses, and none is marked as downloaded. model_status looks at the files on disk each time
 * it is called, so the same settings give a different result once files appear. delete_model_file
 * accepts only exact catalogue names and removes only files.
 */
#include <gtest/gtest.h>

#include "transcribe/catalogue.hpp"
#include "test_support.hpp"

using namespace voxtrell;

TEST(ModelCatalogue, FiveEntriesInOrderWithHubAddresses) {
  auto c = model_catalogue();
  ASSERT_EQ(c.size(), 5u);
  const char* names[] = {"tiny", "base", "small", "medium", "large-v3-turbo"};
  // Sizes in megabytes, in the same order as the names above, compared with size_mb.
  const std::uint64_t sizes[] = {75, 142, 466, 1500, 1600};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(c[i].name, names[i]);
    EXPECT_EQ(c[i].size_mb, sizes[i]);
    // Each address is the hub prefix, then "ggml-", the name and ".bin", so "tiny" ends in
    // "ggml-tiny.bin".
    EXPECT_EQ(c[i].url, std::string("https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-") + names[i] + ".bin");
    EXPECT_FALSE(c[i].downloaded);
  }
  EXPECT_EQ(c[1].description, "Gutes Verhältnis von Geschwindigkeit und Genauigkeit");
}

TEST(ModelStatus, ReflectsTheFilesAtTheMomentOfTheCall) {
  test::TempDataHome home;
  AppSettings s;
  // The call itself creates the models folder, as the next check shows, and default settings
  // select "base".
  auto st = model_status(s);
  EXPECT_TRUE(std::filesystem::is_directory(home.data_dir() / "models"));
  EXPECT_EQ(st.current_model, "base");
  EXPECT_FALSE(st.is_downloaded);
  EXPECT_EQ(st.model_path, (home.data_dir() / "models" / "ggml-base.bin").string());
  for (const auto& m : st.available_models) EXPECT_FALSE(m.downloaded);

  test::write_file(home.data_dir() / "models" / "ggml-large-v3-turbo.bin", "x");
  // Presence is tested by existence alone, so with this folder tiny counts as downloaded, at index
  // 0 of the vector checked below.
  std::filesystem::create_directories(home.data_dir() / "models" / "ggml-tiny.bin");  // a folder counts
  // "custom" is not in the catalogue, yet current_model, model_path and is_downloaded all follow
  // it and its own file.
  s.model = "custom";
  test::write_file(home.data_dir() / "models" / "ggml-custom.bin", "x");
  st = model_status(s);
  EXPECT_EQ(st.current_model, "custom");
  EXPECT_TRUE(st.is_downloaded);
  EXPECT_EQ(st.model_path, (home.data_dir() / "models" / "ggml-custom.bin").string());
  std::vector<bool> downloaded;
  for (const auto& m : st.available_models) downloaded.push_back(m.downloaded);
  EXPECT_EQ(downloaded, (std::vector<bool>{true, false, false, false, true}));

  // Keeping only the first entry keeps the expected text short; the keys come in the order
  // current_model, is_downloaded, model_path, available_models.
  st.available_models.resize(1);
  EXPECT_EQ(model_status_to_json(st),
            "{\"current_model\":\"custom\",\"is_downloaded\":true,\"model_path\":" + json::quote(st.model_path) +
                ",\"available_models\":[{\"name\":\"tiny\",\"size_mb\":75,\"description\":\"Schnellstes Modell, "
                "niedrigste Genauigkeit\",\"url\":\"https://huggingface.co/ggerganov/whisper.cpp/resolve/main/"
                "ggml-tiny.bin\",\"downloaded\":true}]}");
}

TEST(ModelRemoval, OnlyCatalogueNamesAndOnlyFiles) {
  test::TempDataHome home;
  test::LogCapture logs;
  const auto models = home.data_dir() / "models";
  test::write_file(models / "ggml-base.bin", "model");
  // Names that differ from a catalogue name by case, by a space, by path parts or by being empty
  // are refused before any file is touched, so ggml-base.bin is still there afterwards.
  for (const char* name : {"Base", "base ", "../base", "base/../../x", ""}) {
    auto st = delete_model_file(name);
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error(), std::string("Unbekanntes Modell: ") + name);
  }
  EXPECT_TRUE(std::filesystem::exists(models / "ggml-base.bin"));

  // A catalogue model with no file is reported as deleted.
  ASSERT_TRUE(delete_model_file("tiny"));  // absent: success, nothing logged
  EXPECT_FALSE(logs.contains("gelöscht"));
  ASSERT_TRUE(delete_model_file("base"));
  EXPECT_FALSE(std::filesystem::exists(models / "ggml-base.bin"));
  EXPECT_EQ(logs.count("info voxtrell_lib::transcribe Modell base gelöscht"), 1u);

  // A folder under the model's file name makes the deletion fail with an OS error text and is left
  // in place, although model_status counts the same folder as a present model.
  std::filesystem::create_directories(models / "ggml-large-v3-turbo.bin");
  auto st = delete_model_file("large-v3-turbo");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("os error"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(models / "ggml-large-v3-turbo.bin"));
}
