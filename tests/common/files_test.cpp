#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/files.hpp"
#include "common/process.hpp"
#include "test_support.hpp"

using namespace voxtrell;

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  test::TempDataHome home;
  const auto p = home.base() / "f.json";
  ASSERT_TRUE(files::write_atomic(p, "first version, longer"));
  ASSERT_TRUE(files::write_atomic(p, "second"));
  EXPECT_EQ(test::read_file(p), "second");
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(home.base())) ++entries;
  EXPECT_EQ(entries, 1);
  auto r = files::write_atomic(home.base() / "missing" / "f.json", "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("No such file or directory"), std::string::npos);
}

TEST(Files, UnreadableFileIsKeptAsBackup) {
  test::TempDataHome home;
  const auto p = home.base() / "s.json";
  auto valid = [](std::string_view t) { return t == "ok"; };
  test::write_file(p, "ok");
  files::keep_unreadable(p, valid);
  EXPECT_TRUE(files::exists(p));
  EXPECT_FALSE(files::exists(home.base() / "s.json.bak"));
  test::write_file(p, "broken");
  files::keep_unreadable(p, valid);
  EXPECT_FALSE(files::exists(p));
  EXPECT_EQ(test::read_file(home.base() / "s.json.bak"), "broken");
  test::write_file(p, "\xFF not utf-8");
  EXPECT_EQ(files::read_text(p).error(), "stream did not contain valid UTF-8");
}

TEST(Process, RunsWithArgumentVectorAndCapturesOutput) {
  auto r = process::run({"sh", "-c", "printf 'out %s' \"$1\"; printf err >&2; exit 3", "x", "a b;echo no"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "out a b;echo no");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(process::run({"voxtrell-no-such-program"}));
}
