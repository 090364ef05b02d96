#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "common/files.hpp"
#include "common/process.hpp"
#include "test_support.hpp"

using namespace voxtrell;

// Faults of the system underneath, switched on by single tests: the flush of a folder, and the
// listing of a folder after its first entry. The definitions below take the place of the C
// library's for this program (libstdc++ lists folders with readdir).
namespace fault {
std::atomic<bool> fail_folder_sync{false};
std::atomic<bool> fail_listing{false};
std::atomic<int> listed{0};
}  // namespace fault

extern "C" int fsync(int fd) {
  using Fn = int (*)(int);
  static const auto real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fsync"));
  struct stat st{};
  if (fault::fail_folder_sync && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}

extern "C" struct dirent* readdir(DIR* dir) {
  using Fn = struct dirent* (*)(DIR*);
  static const auto real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "readdir"));
  if (fault::fail_listing && fault::listed > 0) {
    errno = EIO;
    return nullptr;
  }
  struct dirent* e = real(dir);
  if (fault::fail_listing && e && std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
    ++fault::listed;
  return e;
}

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

namespace {
std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// the id of a child that has already ended and been reaped
pid_t ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return pid;
}
}  // namespace

TEST(Files, EveryUnreadableFileIsKeptAsABackupOfItsOwn) {
  test::TempDataHome home;
  const auto p = home.base() / "s.json";
  auto valid = [](std::string_view t) { return t == "ok"; };
  test::write_file(p, "ok");
  ASSERT_TRUE(files::keep_unreadable(p, valid));
  EXPECT_TRUE(files::exists(p));
  EXPECT_FALSE(files::exists(home.base() / "s.json.bak"));
  // three damaged files in a row: none of the earlier backups is replaced
  for (const char* bad : {"broken", "\xFF not utf-8", "broken again"}) {
    test::write_file(p, bad);
    ASSERT_TRUE(files::keep_unreadable(p, valid)) << bad;
    EXPECT_FALSE(files::exists(p)) << bad;
  }
  EXPECT_EQ(test::read_file(home.base() / "s.json.bak"), "broken");
  EXPECT_EQ(test::read_file(home.base() / "s.json.bak.2"), "\xFF not utf-8");
  EXPECT_EQ(test::read_file(home.base() / "s.json.bak.3"), "broken again");
  test::write_file(p, "\xFF not utf-8");
  EXPECT_EQ(files::read_text(p).error(), "stream did not contain valid UTF-8");

  // a free name is found past a folder that holds one of the names, too
  std::filesystem::create_directory(home.base() / "s.json.bak.4");
  ASSERT_TRUE(files::keep_unreadable(p, valid));
  EXPECT_EQ(test::read_file(home.base() / "s.json.bak.5"), "\xFF not utf-8");
}

// A file that is not a regular one is never opened for a read that blocks, and is never
// replaced by a save; a link is followed for reading and written through for saving.
TEST(Files, OnlyRegularFilesAreReadOrReplacedAndLinksAreWrittenThrough) {
  test::TempDataHome home;
  const auto dir = home.base();
  const auto fifo = dir / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto folder = dir / "folder.json";
  std::filesystem::create_directory(folder);
  for (const auto& p : {fifo, folder}) {
    SCOPED_TRACE(p.filename().string());
    // a FIFO without a writer: a blocking open would never return
    auto read = files::read_text(p);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), files::kNotRegularFile);
    auto opened = files::open_regular(p);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), files::kNotRegularFile);
    auto saved = files::write_atomic(p, "x");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), p == fifo ? p.string() + " ist keine gewöhnliche Datei" : "Is a directory (os error 21)");
    ASSERT_TRUE(files::keep_unreadable(p, [](std::string_view) { return false; }));
  }
  struct stat st{};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(std::filesystem::is_directory(folder));

  // a regular file opened this way reads blocking again
  test::write_file(dir / "plain", "text");
  auto fd = files::open_regular(dir / "plain");
  ASSERT_TRUE(fd) << fd.error();
  EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
  ::close(*fd);

  // links: absolute, relative, a chain, and one whose file does not exist yet
  std::filesystem::create_directory(dir / "dotfiles");
  test::write_file(dir / "dotfiles" / "a.json", "old a");
  std::filesystem::create_symlink(dir / "dotfiles" / "a.json", dir / "abs.json");
  std::filesystem::create_symlink("dotfiles/a.json", dir / "rel.json");
  std::filesystem::create_symlink("rel.json", dir / "chain.json");
  std::filesystem::create_symlink("dotfiles/new.json", dir / "dangling.json");
  std::string before = "old a";
  for (const char* link : {"abs.json", "rel.json", "chain.json"}) {
    EXPECT_EQ(files::read_text(dir / link).value(), before) << link;
    before = std::string("via ") + link;
    ASSERT_TRUE(files::write_atomic(dir / link, std::string("via ") + link)) << link;
    EXPECT_TRUE(std::filesystem::is_symlink(dir / link)) << link;
    EXPECT_EQ(test::read_file(dir / "dotfiles" / "a.json"), std::string("via ") + link);
  }
  ASSERT_TRUE(files::write_atomic(dir / "dangling.json", "created"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "dangling.json"));
  EXPECT_EQ(test::read_file(dir / "dotfiles" / "new.json"), "created");
  // a damaged file behind a link is kept beside the file, and the link stays
  ASSERT_TRUE(files::keep_unreadable(dir / "abs.json", [](std::string_view) { return false; }));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "abs.json"));
  EXPECT_EQ(test::read_file(dir / "dotfiles" / "a.json.bak"), "via chain.json");
  EXPECT_EQ(names_in(dir / "dotfiles"), (std::set<std::string>{"a.json.bak", "new.json"}));

  // a loop of links is an error, not a hang
  std::filesystem::create_symlink("loop2.json", dir / "loop1.json");
  std::filesystem::create_symlink("loop1.json", dir / "loop2.json");
  auto looped = files::write_atomic(dir / "loop1.json", "x");
  ASSERT_FALSE(looped);
  EXPECT_NE(looped.error().find("os error 40"), std::string::npos) << looped.error();
}

TEST(Files, StaleTemporariesOfKilledSavesAreRemoved) {
  test::TempDataHome home;
  const auto dir = home.base();
  // a process that has ended
  const pid_t gone = ended_process();
  ASSERT_GT(gone, 0);
  // a live process of another program (its id may have been reused)
  const pid_t other = ::fork();
  if (other == 0) {
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // a live process of this program, which may be saving right now
  const pid_t twin = ::fork();
  if (twin == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(other, 0);
  ASSERT_GT(twin, 0);
  ASSERT_TRUE(test::wait_until([&] {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(other) + "/exe", ec).filename() == "sleep";
  }));

  const std::string self = std::to_string(::getpid());
  const std::set<std::string> stale = {
      "d.json.tmp-" + std::to_string(gone),            // the form of earlier versions
      "d.json.tmp-" + std::to_string(gone) + "-7",
      "d.json.tmp-" + std::to_string(other) + "-1",
      "d.json.tmp-" + self + "-99",                    // ours, and no save of ours is running
  };
  const std::set<std::string> kept = {
      "d.json.tmp-" + std::to_string(twin) + "-3",     // a concurrent save of another instance
      "d.json.bak",
      "d.json.tmp-x1",
      "d.json.tmp-" + std::to_string(gone) + "-",
      "e.json.tmp-" + std::to_string(gone),            // another file's business
  };
  for (const auto& n : stale) test::write_file(dir / n, std::string(1000, 'x'));
  for (const auto& n : kept) test::write_file(dir / n, "keep");
  ASSERT_TRUE(files::write_atomic(dir / "d.json", "neu"));
  ::kill(other, SIGKILL);
  ::kill(twin, SIGKILL);
  ::waitpid(other, nullptr, 0);
  ::waitpid(twin, nullptr, 0);

  auto expected = kept;
  expected.insert("d.json");
  EXPECT_EQ(names_in(dir), expected);
  EXPECT_EQ(test::read_file(dir / "d.json"), "neu");
}

// Once the new content is renamed into place the save has succeeded, whatever the folder's flush
// says afterwards.
TEST(Files, AFailedFolderFlushAfterTheRenameIsOnlyAWarning) {
  test::TempDataHome home;
  const auto p = home.base() / "s.json";
  ASSERT_TRUE(files::write_atomic(p, "alt"));
  test::LogCapture logs("warn");
  fault::fail_folder_sync = true;
  const auto st = files::write_atomic(p, "neu");
  fault::fail_folder_sync = false;
  EXPECT_TRUE(st) << st.error();
  EXPECT_EQ(test::read_file(p), "neu");
  EXPECT_TRUE(logs.contains("warning voxtrell_lib Ordner von " + p.string() +
                            " nicht auf die Platte geschrieben: " + files::os_error(EIO)));
  EXPECT_EQ(names_in(home.base()), std::set<std::string>{"s.json"});
}

// The look for leftovers of killed saves is housekeeping: a folder whose listing breaks off
// leaves them for the next save, and the save itself goes on.
TEST(Files, AListingThatFailsMidwayLeavesTheSaveWhole) {
  test::TempDataHome home;
  const auto dir = home.base();
  const pid_t gone = ended_process();
  ASSERT_GT(gone, 0);
  const std::string stale = "d.json.tmp-" + std::to_string(gone) + "-1";
  for (const char* other : {"a.json", "b.json", "c.json", "e.json"}) test::write_file(dir / other, "x");
  test::write_file(dir / stale, "half");

  fault::listed = 0;
  fault::fail_listing = true;
  Status st = make_error("not run");
  EXPECT_NO_THROW(st = files::write_atomic(dir / "d.json", "neu"));
  const bool failed_midway = fault::listed > 0;
  fault::fail_listing = false;
  ASSERT_TRUE(failed_midway) << "the listing was not broken off";
  EXPECT_TRUE(st) << st.error();
  EXPECT_EQ(test::read_file(dir / "d.json"), "neu");

  // a listing that works again clears the leftover
  ASSERT_TRUE(files::write_atomic(dir / "d.json", "neuer"));
  EXPECT_FALSE(names_in(dir).contains(stale));
  EXPECT_EQ(test::read_file(dir / "d.json"), "neuer");
}

TEST(Files, ConcurrentReplacementsOfOneFileAllSucceedWhole) {
  test::TempDataHome home;
  const auto p = home.base() / "c.json";
  // every version names its own length, so a reader can tell a whole file from a torn one
  auto version = [](int n) {
    const std::string body(static_cast<std::size_t>(n * 131 % 20000), 'v');
    return std::to_string(body.size()) + ":" + body;
  };
  auto whole = [](const std::string& t) {
    const auto colon = t.find(':');
    return colon != std::string::npos && std::to_string(t.size() - colon - 1) == t.substr(0, colon);
  };
  std::atomic<bool> done{false};
  std::atomic<int> failed{0}, torn{0};
  std::thread reader([&] {
    while (!done)
      if (auto t = files::read_all(p); t && !whole(*t)) ++torn;
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 60; ++i)
        if (!files::write_atomic(p, version(w * 1000 + i))) ++failed;
    });
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(names_in(home.base()), std::set<std::string>{"c.json"});
}

TEST(Process, RunsWithArgumentVectorAndCapturesOutput) {
  auto r = process::run({"sh", "-c", "printf 'out %s' \"$1\"; printf err >&2; exit 3", "x", "a b;echo no"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "out a b;echo no");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(process::run({"voxtrell-no-such-program"}));
}
