// The built-in page assets and brotli's uncompressed form, the address rules, and the
// single-instance lock.
#include <gtest/gtest.h>

#include <brotli/decode.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <regex>
#include <set>

#include "app_config.hpp"
#include "shell/assets.hpp"
#include "shell/brotli_stored.hpp"
#include "shell/page_policy.hpp"
#include "shell/single_instance.hpp"
#include "shell/url_rules.hpp"
#include "test_support.hpp"

namespace voxtrell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Decompresses into a buffer of exactly the expected size. A malformed stream, or one that decodes
// to more than that size, yields the marker text instead, so the comparison with the data fails.
std::string brotli_decode(const std::string& stream, std::size_t size) {
  std::string out(size, '\0');
  std::size_t n = out.size();
  if (BrotliDecoderDecompress(stream.size(), reinterpret_cast<const std::uint8_t*>(stream.data()), &n,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS)
    return "<decode failed>";
  // On success, n holds the decoded length, so a shorter result is not padded with zero bytes.
  out.resize(n);
  return out;
}

// Sizes sit at and just past 64 KiB, 1 MiB and 16 MiB, plus the empty and one-byte cases.
TEST(BrotliStoredForm, DecodesToTheSameBytesAcrossBlockAndNibbleLimits) {
  // A fixed seed keeps the random data the same on every run.
  std::mt19937 rng(7);
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{65537},
                           std::size_t{1} << 20, (std::size_t{1} << 20) + 3, (std::size_t{1} << 24) + 5}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    const std::string stream = shell::brotli_stored_form(data);
    EXPECT_EQ(brotli_decode(stream, size), data);
    // the bytes stand unchanged inside the stream
    if (size > 0 && size <= (std::size_t{1} << 24)) EXPECT_NE(stream.find(data), std::string::npos);
  }
}

TEST(PageAssets, EveryPageIsBuiltInAndDecodesToItsFile) {
  const fs::path dir = VOXTRELL_PAGES_DIR;
  const auto assets = config::page_assets();
  std::set<std::string> paths;
  for (const auto& a : assets) {
    SCOPED_TRACE(a.path);
    paths.insert(a.path);
    auto body = shell::decode_asset(a);
    ASSERT_TRUE(body) << body.error();
    // Table paths start with a slash, which is dropped so the path joins under the pages folder;
    // each entry must decode to that file byte for byte.
    EXPECT_EQ(*body, test::read_file(dir / std::string(a.path).substr(1)));
  }
  // The three fixed pages must be present. Scripts and style sheets are looked for under /assets/,
  // and exactly one of each is expected.
  for (const char* p : {"/index.html", "/overlay.html", "/favicon.png"}) EXPECT_TRUE(paths.count(p)) << p;
  int scripts = 0, styles = 0;
  for (auto& p : paths) {
    scripts += p.starts_with("/assets/") && p.ends_with(".js");
    styles += p.starts_with("/assets/") && p.ends_with(".css");
  }
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(styles, 1);
  // the main document names the script and the style sheet by the names in the table
  const std::string index = *shell::decode_asset(*shell::find_asset(assets, "/index.html"));
  // Only references that start with a slash match the pattern, and each must equal a table path
  // exactly. At least two such references must exist.
  const std::regex ref(R"re((?:src|href)="(/[^"]+)")re");
  int refs = 0;
  for (std::sregex_iterator it(index.begin(), index.end(), ref), end; it != end; ++it, ++refs)
    EXPECT_TRUE(paths.count((*it)[1])) << (*it)[1];
  EXPECT_GE(refs, 2);
}

// The icon's table bytes contain the PNG file unchanged and carry the image MIME type. The main
// document is compressed, so its stored size is below its raw size.
TEST(PageAssets, TextShrinksAndTheIconIsStoredUncompressed) {
  const auto assets = config::page_assets();
  const auto* png = shell::find_asset(assets, "/favicon.png");
  ASSERT_NE(png, nullptr);
  EXPECT_TRUE(png->stored_uncompressed);
  EXPECT_STREQ(png->mime, "image/png");
  const std::string stream(reinterpret_cast<const char*>(png->data), png->size);
  EXPECT_NE(stream.find(test::read_file(fs::path(VOXTRELL_PAGES_DIR) / "favicon.png")), std::string::npos);
  const auto* index = shell::find_asset(assets, "/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_FALSE(index->stored_uncompressed);
  EXPECT_LT(index->size, index->raw_size);
  EXPECT_STREQ(index->mime, "text/html");
}

TEST(PageAssets, RequestPathsAndUnknownAssets) {
  // An empty path and "/" both map to the main document.
  EXPECT_EQ(shell::asset_path_of(""), "/index.html");
  EXPECT_EQ(shell::asset_path_of("/"), "/index.html");
  EXPECT_EQ(shell::asset_path_of("/overlay.html"), "/overlay.html");
  // Lookups compare paths exactly, so a path climbing out with ".." or one in other letter case
  // finds nothing.
  EXPECT_EQ(shell::find_asset(config::page_assets(), "/../settings.json"), nullptr);
  EXPECT_EQ(shell::find_asset(config::page_assets(), "/INDEX.HTML"), nullptr);
}

TEST(AddressRules, OwnPagesAndBrowserAddresses) {
  struct Case {
    std::string url;
    bool app;
    bool browser;
  };
  const std::vector<Case> cases = {
      {"voxtrell://localhost/index.html", true, false},
      {"voxtrell://localhost/", true, false},
      {"voxtrell://localhost", false, false},
      {"voxtrell://localhost.example.com/index.html", false, false},
      {"voxtrell://other/index.html", false, false},
      {"https://ollama.com/download", false, true},
      {"HTTP://example.com", false, true},
      {"mailto:info@example.com", false, true},
      {"tel:+4930123", false, true},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"-h", false, false},
      {"httpx://example.com", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::is_app_url(c.url), c.app) << c.url;
    EXPECT_EQ(shell::is_browser_url(c.url), c.browser) << c.url;
  }
}

// The inline blocks a document's policy allows by hash: exactly the text between the tags, of
// inline scripts only (not of those with src), tags in any case, no look-alike elements.
TEST(PagePolicy, FindsEveryInlineBlockExactly) {
  struct Case {
    const char* html;
    std::vector<std::string> scripts, styles;
  };
  // An unclosed script yields no block rather than the rest of the document. Tags whose names only
  // begin like script or style are skipped.
  const Case cases[] = {
      {"<head><style>\n  a { b: c }\n</style></head><script>\nrun();\n</script>", {"\nrun();\n"}, {"\n  a { b: c }\n"}},
      {R"(<script type="module" crossorigin src="/assets/i.js"></script><link rel="stylesheet" href="/assets/i.css">)", {}, {}},
      {"<SCRIPT>x()</SCRIPT><Style media=\"all\">p{}</STYLE>", {"x()"}, {"p{}"}},
      {"<scripts>no</scripts><style-x>no</style-x><script>a</script><script>b</script>", {"a", "b"}, {}},
      {"<script>never closed", {}, {}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    const auto b = shell::inline_blocks(c.html);
    // Blocks are compared as strings, in document order.
    EXPECT_EQ(std::vector<std::string>(b.scripts.begin(), b.scripts.end()), c.scripts) << c.html;
    EXPECT_EQ(std::vector<std::string>(b.styles.begin(), b.styles.end()), c.styles) << c.html;
  }
}

TEST(PagePolicy, AllowsOurSchemeTheWebFontAndTheDocumentsOwnBlocks) {
  // A hash that merely wraps its input makes the policy text predictable, so the test sees exactly
  // which text each block was hashed from.
  auto fake_hash = [](std::string_view s) { return "H(" + std::string(s) + ")"; };
  EXPECT_EQ(shell::content_security_policy("<style>s</style><script>j</script>", fake_hash),
            "default-src 'none'; script-src voxtrell: 'sha256-H(j)'; "
            "style-src voxtrell: https://fonts.googleapis.com 'sha256-H(s)'; "
            "font-src voxtrell: https://fonts.gstatic.com; img-src voxtrell: data:; connect-src voxtrell:; "
            "frame-src voxtrell:; base-uri 'none'; form-action 'none'");
  // hashed as the parser sees the text: with plain line feeds
  const std::string crlf = shell::content_security_policy("<script>a\r\nb\rc</script>", fake_hash);
  // Both "\r\n" and a lone "\r" become "\n" before hashing.
  EXPECT_NE(crlf.find("'sha256-H(a\nb\nc)'"), std::string::npos) << crlf;
  // Without inline blocks, the script-src list ends right after the scheme, and no "unsafe"
  // keyword appears anywhere in the policy.
  const std::string plain = shell::content_security_policy("", fake_hash);
  EXPECT_NE(plain.find("script-src voxtrell:;"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("unsafe"), std::string::npos) << plain;
}

// Each test gets a fresh temporary folder. The lock folder inside it is not created here, so claim
// has to create it.
class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "voxtrell-si.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer in place and returns that buffer, which becomes
    // base_.
    base_ = ::mkdtemp(tmpl.data());
    dir_ = base_ / "voxtrell";
  }
  // Removes the folder together with any socket file a lock left behind.
  void TearDown() override { fs::remove_all(base_); }
  fs::path base_, dir_;
};

TEST_F(InstanceLockTest, SecondClaimHandsItsArgumentsToTheFirstAndWaitsForItsAnswer) {
  // The first claim finds no running instance: it holds the lock, is not marked second, and
  // creates its folder for the owner alone.
  auto first = shell::InstanceLock::claim(dir_, {{"voxtrell"}, "/a"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_FALSE(first->second);
  ASSERT_TRUE(first->lock);
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);

  // The second claim runs on its own thread, because it blocks until the first instance
  // acknowledges the handover.
  auto second = std::async(std::launch::async, [&] {
    return shell::InstanceLock::claim(dir_, {{"voxtrell", "--x", "Grüße \"z\""}, "/home/u/Ort mit Leerzeichen"});
  });
  std::unique_ptr<shell::HandoverReader> reader;
  // accept_client returns null while no client waits, and read_available returns false until the
  // whole message is in, so both are polled with a deadline.
  ASSERT_TRUE(test::wait_until([&] { return (reader = first->lock->accept_client()) != nullptr; }, 5s));
  ASSERT_TRUE(test::wait_until([&] { return reader->read_available(); }, 5s));
  auto got = reader->result();
  ASSERT_TRUE(got);
  // Arguments with spaces, quotes and non-ASCII letters arrive unchanged, and so does the working
  // folder.
  EXPECT_EQ(got->args, (std::vector<std::string>{"voxtrell", "--x", "Grüße \"z\""}));
  EXPECT_EQ(got->cwd, "/home/u/Ort mit Leerzeichen");
  // The second claim is still blocked 200 ms after its message was read: it waits for acknowledge,
  // not merely for the read.
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout) << "the second start did not wait for the answer";
  reader->acknowledge();
  // Once acknowledged, the second claim returns marked second, with no lock and an empty handover
  // error.
  auto claim = second.get();
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_TRUE(claim->second);
  EXPECT_FALSE(claim->lock);
  EXPECT_EQ(claim->handover_error, "");
}

// The lock is held, but nobody takes the handover: the later start learns it within its deadline.
TEST_F(InstanceLockTest, AHandoverNobodyTakesIsAnError) {
  auto first = shell::InstanceLock::claim(dir_, {{"voxtrell"}, "/"});
  ASSERT_TRUE(first && first->lock);
  struct Case {
    const char* name;
    std::function<void()> before;
  } cases[] = {
      // connections wait in the queue, but the instance never reads them
      {"silent", [] {}},
      // the socket file is gone
      {"removed", [&] { fs::remove(dir_ / "instance.sock"); }},
  };
  // Each case makes a fresh claim with a 300 ms deadline. Since the lock is held, it still reports
  // a second instance, but with a handover error text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    auto claim = shell::InstanceLock::claim(dir_, {{"voxtrell"}, "/"}, 300ms);
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_TRUE(claim->second);
    EXPECT_FALSE(claim->lock);
    EXPECT_NE(claim->handover_error, "");
  }
}

// A peer's data is read as it arrives: a read never waits for more, and a message is complete
// only when the peer closes; an endless one is cut off.
TEST_F(InstanceLockTest, AHandoverIsReadWithoutWaiting) {
  auto first = shell::InstanceLock::claim(dir_, {{"voxtrell"}, "/"});
  ASSERT_TRUE(first && first->lock);
  // With no client connected, accept_client returns nothing at once instead of blocking.
  EXPECT_FALSE(first->lock->accept_client()) << "nothing waits";

  // Connects a raw stream socket to instance.sock without going through claim, so the test
  // controls when and what is sent.
  auto connect = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir_ / "instance.sock").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  auto send_text = [](int fd, const std::string& s) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
    EXPECT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  };

  const int slow = connect();
  auto reader = first->lock->accept_client();
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->read_available()) << "a silent peer is waited for by nobody";
  send_text(slow, R"({"args":["a"],)");
  // Half a JSON object is not yet a result. Only after the peer closes does read_available report
  // the message complete.
  EXPECT_FALSE(reader->read_available());
  send_text(slow, R"("cwd":"/w"})");
  ::close(slow);
  ASSERT_TRUE(reader->read_available());
  ASSERT_TRUE(reader->result());
  EXPECT_EQ(reader->result()->cwd, "/w");

  const int endless = connect();
  auto big = first->lock->accept_client();
  ASSERT_TRUE(big);
  // Eight 16 KiB chunks make 128 KiB, twice the limit. The loop stops as soon as the reader
  // reports it is done.
  const std::string chunk(16 * 1024, ' ');
  bool done = false;
  for (int i = 0; i < 8 && !done; ++i) {
    send_text(endless, chunk);
    done = big->read_available();
  }
  EXPECT_TRUE(done) << "a message beyond 64 KiB is cut off";
  // A message that was cut off yields no result.
  EXPECT_FALSE(big->result());
  ::close(endless);
}

TEST_F(InstanceLockTest, AnEndedInstanceLeavesNoClaimBehind) {
  {
    // The lock is released when this claim result goes out of scope at the closing brace.
    auto first = shell::InstanceLock::claim(dir_, {{"voxtrell"}, "/"});
    ASSERT_TRUE(first && first->lock);
  }
  // a socket file left by a crashed instance is stale as well
  test::write_file(dir_ / "instance.sock", "");
  // Neither the released lock nor an empty leftover socket file may make this claim believe
  // another instance is running.
  auto again = shell::InstanceLock::claim(dir_, {{"voxtrell"}, "/"});
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->second);
  EXPECT_TRUE(again->lock);
}

// A lock folder that others can read and enter is refused with an error naming a private folder,
// not used.
TEST_F(InstanceLockTest, AFolderOthersCanReachIsRefused) {
  fs::create_directories(dir_);
  ::chmod(dir_.c_str(), 0755);
  auto claim = shell::InstanceLock::claim(dir_, {{"voxtrell"}, "/"});
  ASSERT_FALSE(claim);
  EXPECT_NE(claim.error().find("privater Ordner"), std::string::npos) << claim.error();
}

}  // namespace
}  // namespace voxtrell
