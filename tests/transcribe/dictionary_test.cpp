/*
 * Checks the initial prompt built from dictionary words and a language, the limits on which words
 * get into it, and the dictionary file. The file tests cover its exact JSON layout, the refusal of
 * overlong words, how unreadable files are read and kept, and saves that run at the same time in
 * threads and in processes. Each file test uses a fresh data home, so save_dictionary_file and
 * load_dictionary work on that test's file alone.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/files.hpp"
#include "transcribe/dictionary.hpp"
#include "test_support.hpp"

using namespace voxtrell;

TEST(InitialPrompt, LanguageAndWords) {
  // Only the exact code "de" gives the German text; "auto", "DE", "de-DE" and "" all give the
  // English one. Words are joined with ", " as they are, with no trimming, deduplication or
  // escaping, so "a, b." produces "b.." and an empty word leaves ", .".
  struct Case {
    std::vector<std::string> words;
    std::string language;
    std::string prompt;
  } cases[] = {
      {{}, "de", "Hallo, dies ist eine Sprachaufnahme auf Deutsch."},
      {{}, "en", "Hello, this is a voice recording in English."},
      {{"Kubernetes", "Müller"}, "de", "Folgende Begriffe können vorkommen: Kubernetes, Müller. Dies ist eine Sprachaufnahme auf Deutsch."},
      {{"Kubernetes", "Müller"}, "auto", "The following terms may appear: Kubernetes, Müller. This is a voice recording in English."},
      {{"Kubernetes", "Müller"}, "DE", "The following terms may appear: Kubernetes, Müller. This is a voice recording in English."},
      {{"Kubernetes"}, "de-DE", "The following terms may appear: Kubernetes. This is a voice recording in English."},
      {{"Solo"}, "", "The following terms may appear: Solo. This is a voice recording in English."},
      {{" a", ""}, "en", "The following terms may appear:  a, . This is a voice recording in English."},
      {{"x", "x", "a, b."}, "de", "Folgende Begriffe können vorkommen: x, x, a, b.. Dies ist eine Sprachaufnahme auf Deutsch."},
  };
  for (const auto& c : cases) EXPECT_EQ(build_initial_prompt(c.words, c.language), c.prompt);
}

// Only words of at most 100 characters reach the prompt, in stored order, until the joined list
// would pass 600 bytes: a longer word is skipped whole, a word that no longer fits ends the list.
TEST(InitialPrompt, OnlyShortWordsWithinTheBudget) {
  const std::string fixed_de = "Hallo, dies ist eine Sprachaufnahme auf Deutsch.";
  const auto de = [](const std::string& joined) {
    return "Folgende Begriffe können vorkommen: " + joined + ". Dies ist eine Sprachaufnahme auf Deutsch.";
  };
  // Exactly at the 100-character limit.
  const std::string hundred(100, 'h');
  std::string umlauts;  // 100 characters in 200 bytes
  for (int i = 0; i < 100; ++i) umlauts += "ü";
  std::vector<std::string> many;  // 100,000 ordinary words, 8 bytes each
  for (int i = 0; i < 100000; ++i) many.push_back("Wort" + std::to_string(1000 + i % 9000));
  // 60 × 8 + 59 × 2 = 598 bytes; a 61st word would need 10 more and reach 608, past 600.
  std::string first_60;  // 60 words of 8 bytes and their separators: 598 bytes
  for (int i = 0; i < 60; ++i) first_60 += (i ? ", " : "") + many[static_cast<std::size_t>(i)];
  // After the 572 bytes, a 30-byte word would need 32 more, 604 in all, so it ends the list and
  // the short "kurz" after it is not added either.
  std::vector<std::string> seven_80;  // 7 × 80 bytes and 6 separators: 572
  std::string seven_80_joined;
  for (int i = 0; i < 7; ++i) {
    seven_80.push_back(std::string(80, static_cast<char>('a' + i)));
    seven_80_joined += (i ? ", " : "") + seven_80.back();
  }
  const auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* what;
    std::vector<std::string> words;
    std::string prompt;
  } cases[] = {
      {"a 1 MB word alone", {std::string(1 << 20, 'a')}, fixed_de},
      {"a 40 KiB word between two", {"Kubernetes", std::string(40 << 10, 'b'), "Müller"}, de("Kubernetes, Müller")},
      {"100 characters pass", {hundred}, de(hundred)},
      {"101 do not", {hundred + "h", "ok"}, de("ok")},
      {"characters, not bytes", {umlauts}, de(umlauts)},
      {"100,000 words: the first 60", many, de(first_60)},
      {"a word that no longer fits ends the list", plus(seven_80, {std::string(30, 'x'), "kurz"}),
       de(seven_80_joined)},
      {"a word holding a NUL is left out", {std::string("a\0b", 3), "Kubernetes", std::string("\0", 1)},
       de("Kubernetes")},
      {"only NUL words", {std::string("x\0", 2)}, fixed_de},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_initial_prompt(c.words, "de"), c.prompt) << c.what;
    // Bound: the prompt is never longer than the German frame plus 600 bytes of words.
    EXPECT_LE(build_initial_prompt(c.words, "de").size(), 600u + de("").size()) << c.what;
  }
}

TEST(DictionaryFile, AbsurdlyLongWordsAreRefused) {
  test::TempDataHome home;
  ASSERT_TRUE(save_dictionary_file({{"alt"}}));
  std::string longest;
  // 4096 characters in 8192 bytes: the limit counts characters, and the extra "a" makes 4097.
  for (int i = 0; i < 4096; ++i) longest += "ä";
  auto st = save_dictionary_file({{"neu", longest + "a"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Begriff mit 4097 Zeichen ist zu lang für das Wörterbuch (höchstens 4096 Zeichen)");
  EXPECT_EQ(load_dictionary().words, std::vector<std::string>{"alt"}) << "a refused save keeps the file";
  ASSERT_TRUE(save_dictionary_file({{"neu", longest}}));
  EXPECT_EQ(load_dictionary().words, (std::vector<std::string>{"neu", longest}));
}

TEST(DictionaryFile, ExactFormAndRoundTrip) {
  test::TempDataHome home;
  EXPECT_TRUE(load_dictionary().words.empty());
  ASSERT_TRUE(save_dictionary_file({{"Kubernetes", "Müller \"M\"", "tab\t"}}));
  // Two-space indent, one word per line, quotes and tab escaped, and no newline at the end of the
  // file.
  EXPECT_EQ(test::read_file(home.file("dictionary.json")),
            "{\n  \"words\": [\n    \"Kubernetes\",\n    \"Müller \\\"M\\\"\",\n    \"tab\\t\"\n  ]\n}");
  EXPECT_EQ(load_dictionary().words, (std::vector<std::string>{"Kubernetes", "Müller \"M\"", "tab\t"}));
  ASSERT_TRUE(save_dictionary_file({}));
  EXPECT_EQ(test::read_file(home.file("dictionary.json")), "{\n  \"words\": []\n}");
  EXPECT_TRUE(load_dictionary().words.empty());
  // The form sent to callers is compact, with no spaces or newlines.
  EXPECT_EQ(dictionary_to_json({{"a", "b"}}), "{\"words\":[\"a\",\"b\"]}");
}

TEST(DictionaryFile, UnreadableFilesReadAsEmpty) {
  test::TempDataHome home;
  struct Case {
    std::string text;
    std::size_t words;  // expected count when read
  } cases[] = {
      {"{\"words\":[\"a\"],\"extra\":{\"x\":1}}", 1},
      {"{\"other\":[]}", 0},
      {"{\"words\":[\"a\"],\"words\":[\"b\"]}", 0},
      {"{\"words\":[\"a\",1]}", 0},
      {"{\"words\":[\"a\"]} trailing", 0},
      {"\xEF\xBB\xBF{\"words\":[\"a\"]}", 0},
      {"{\"words\":[\"\xFF\"]}", 0},
      {" \r\n{\"words\":[\"a\",\"b\"]}\t\n", 2},
  };
  for (const auto& c : cases) {
    test::write_file(home.file("dictionary.json"), c.text);
    EXPECT_EQ(load_dictionary().words.size(), c.words) << c.text;
  }
  // the unreadable file is kept beside the new one
  test::write_file(home.file("dictionary.json"), "{\"words\":[1]}");
  // Saving over an unreadable file first keeps it as dictionary.json.bak, so its content is not
  // lost.
  ASSERT_TRUE(save_dictionary_file({{"neu"}}));
  EXPECT_EQ(test::read_file(home.file("dictionary.json.bak")), "{\"words\":[1]}");
  EXPECT_EQ(load_dictionary().words, std::vector<std::string>{"neu"});
}

TEST(DictionaryFile, ConcurrentSavesAllSucceedAndReadersSeeWholeFiles) {
  test::TempDataHome home;
  constexpr int kSaves = 150;
  auto saves = [](int who) {
    int failed = 0;
    for (int i = 0; i < kSaves; ++i) {
      // i * 37 % 3000 gives lengths from 0 to 2999 bytes, so saves that follow each other differ
      // in size and a torn read would show up as unparseable text.
      Dictionary d{{"Wort " + std::to_string(who), std::string(static_cast<std::size_t>(i * 37 % 3000), static_cast<char>('a' + who))}};
      if (!save_dictionary_file(d)) ++failed;
    }
    return failed;
  };
  // two other processes of this program save the same file at the same time (forked before any
  // thread of this test starts)
  std::vector<pid_t> children;
  // The forks come before any thread starts, since a forked child holds only the thread that
  // called fork. A child exits with 0 only if every one of its saves succeeded.
  for (int c = 0; c < 2; ++c) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(saves(10 + c) == 0 ? 0 : 1);
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  std::atomic<bool> done{false};
  std::atomic<int> unreadable{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      auto text = files::read_text(home.file("dictionary.json"));
      // Reading fails until the first save has made the file.
      if (!text) continue;  // before the first save
      ++reads;
      // A parse failure would mean a reader saw a file that was partly written.
      if (!parse_dictionary(*text)) ++unreadable;
    }
  });
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) writers.emplace_back([&, w] { failed += saves(w); });
  for (auto& t : writers) t.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a save in process " << pid << " failed";
  }
  done = true;
  reader.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(unreadable.load(), 0);
  EXPECT_GT(reads.load(), 0);
  // Whichever save came last wins, and every save writes exactly two words.
  EXPECT_EQ(load_dictionary().words.size(), 2u);
  // nothing but the file itself is left
  std::vector<std::string> names;
  // No temporary or backup file is left beside the dictionary.
  for (const auto& e : std::filesystem::directory_iterator(home.data_dir())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"dictionary.json"});
}
