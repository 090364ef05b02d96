// The HTTP client against real servers on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <tuple>

#include "common/http_client.hpp"
#include "common/process.hpp"
#include "loopback_http.hpp"

namespace voxtrell {
namespace {

using http::Client;
using http::Method;

// Sets (or clears) environment variables for one test and puts them back afterwards.
class EnvOverride {
 public:
  // Only the first set of a name records its old value, so after several sets the destructor still
  // restores what was there before the test; a null value unsets the variable.
  void set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvOverride() {
    for (const auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }

 private:
  // nullopt marks a variable that was absent, so the destructor unsets it instead of setting it to
  // an empty string.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(HttpClient, SendsJsonBodiesAndReadsWholeReplies) {
  // Written by the server's handler thread and read only after send has returned.
  std::string seen_method, seen_type, seen_body, seen_expect;
  test::LoopbackServer server([&](httplib::Server& s) {
    auto record = [&](const httplib::Request& req, httplib::Response& res) {
      seen_method = req.method;
      seen_type = req.get_header_value("Content-Type");
      seen_expect = req.get_header_value("Expect");
      seen_body = req.body;
      res.status = 201;
      res.set_content("{\"ok\":true}", "application/json");
    };
    s.Post("/echo", record);
    s.Delete("/echo", record);
  });
  auto client = Client::create();
  ASSERT_TRUE(client.ok());
  // The 5000-character body is checked byte for byte, and the Expect header must be empty, so the
  // client sends the body without waiting for a 100-continue.
  const std::string big = "{\"text\":\"" + std::string(5000, 'x') + "\"}";
  // DELETE is sent with a body as well, and the server must see the same method, content type and
  // body as for POST.
  for (auto method : {Method::Post, Method::Delete}) {
    auto r = client->send({method, server.url("/echo"), big});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->head.status, 201);
    EXPECT_TRUE(r->head.success());
    EXPECT_EQ(r->text(), "{\"ok\":true}");
    EXPECT_EQ(seen_method, method == Method::Post ? "POST" : "DELETE");
    EXPECT_EQ(seen_type, "application/json");
    EXPECT_EQ(seen_body, big);
    EXPECT_EQ(seen_expect, "");  // no 100-continue round trip
  }
}

// A 404 or 500 still comes back as a successful result carrying the status; the Latin-1 body must
// come out as UTF-8 "Größe", and the invalid byte 0xFF as the replacement character U+FFFD.
TEST(HttpClient, ErrorStatusesAreRepliesAndTextFollowsTheCharset) {
  test::LoopbackServer server([](httplib::Server& s) {
    s.Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("Gr\xF6\xDF" "e", "text/plain; charset=ISO-8859-1");
    });
    s.Get("/bad-utf8", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("a\xFF" "b", "text/plain");
    });
  });
  auto client = Client::create();
  auto r = client->send({Method::Get, server.url("/latin1"), std::nullopt});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->head.status, 404);
  EXPECT_FALSE(r->head.success());
  EXPECT_EQ(r->text(), "Größe");
  r = client->send({Method::Get, server.url("/bad-utf8"), std::nullopt});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text(), "a\xEF\xBF\xBD" "b");
}

TEST(HttpClient, StreamsPiecesWithTheAnnouncedLength) {
  test::LoopbackServer server([](httplib::Server& s) {
    s.Get("/sized", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(70000, 'z'), "application/octet-stream");
    });
    s.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        sink.write("abc", 3);
        sink.write("defg", 4);
        sink.done();
        return true;
      });
    });
  });
  auto client = Client::create();
  // The sized reply must announce content_length 70000; the chunked one has no length, so the head
  // must carry nullopt.
  for (const auto& [path, length, body] : {std::tuple{"/sized", std::optional<std::uint64_t>(70000), std::string(70000, 'z')},
                                           std::tuple{"/chunked", std::optional<std::uint64_t>(), std::string("abcdefg")}}) {
    int heads = 0;
    std::string got;
    auto head = client->stream(
        {Method::Get, server.url(path), std::nullopt},
        [&](const http::Head& h) {
          ++heads;
          EXPECT_EQ(h.content_length, length) << path;
          // got is still empty when the head arrives, and heads must end at 1, so the head
          // callback runs once, before any piece.
          EXPECT_TRUE(got.empty());  // the head comes before the first piece
          return ok_status();
        },
        [&](std::string_view piece) {
          got.append(piece);
          return ok_status();
        });
    ASSERT_TRUE(head.ok()) << head.error();
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(got, body);
  }
}

TEST(HttpClient, ACallbackErrorEndsTheTransferAndIsPassedOn) {
  test::LoopbackServer server([](httplib::Server& s) {
    s.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(10, 'q'), "text/plain"); });
  });
  auto client = Client::create();
  // The piece callback fails on the first piece, and the client must stop the transfer and return
  // that error text unchanged.
  auto head = client->stream(
      {Method::Get, server.url("/"), std::nullopt}, [](const http::Head&) { return ok_status(); },
      [](std::string_view) -> Status { return make_error("disk full"); });
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.error(), "disk full");
}

TEST(HttpClient, TransportFailuresCarryTheAddress) {
  test::RefusingPort refused;
  auto client = Client::create();
  auto r = client->send({Method::Get, refused.url("/x"), std::nullopt});
  ASSERT_FALSE(r.ok());
  // rfind at position 0 checks that the error begins with the prefix naming the URL; the reason
  // after it is not fixed.
  EXPECT_EQ(r.error().rfind("error sending request for url (" + refused.url("/x") + "): ", 0), 0u) << r.error();
}

TEST(HttpClient, TheTotalTimeLimitBoundsASlowReply) {
  test::Gate gate;
  test::LoopbackServer server([&](httplib::Server& s) {
    s.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
      gate.wait();
      res.set_content("late", "text/plain");
    });
  });
  // The first option is the total time limit; the handler waits at the gate, so only this limit
  // can end the request.
  auto client = Client::create({std::chrono::milliseconds(300), std::nullopt});
  auto r = client->send({Method::Get, server.url("/slow"), std::nullopt});
  // The gate opens after send returns, so the server's handler thread can finish and the server
  // can shut down.
  gate.open();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
}

TEST(HttpClient, AStalledBodyIsAbandoned) {
  test::Gate gate;
  test::LoopbackServer server([&](httplib::Server& s) {
    s.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
      // The provider promises 100 bytes but sends 10 and then blocks, so the one-second idle limit
      // (the second option) must end the transfer after those 10 arrive.
      res.set_content_provider(100, "application/octet-stream", [&](size_t, size_t, httplib::DataSink& sink) {
        sink.write("0123456789", 10);
        gate.wait();
        return false;
      });
    });
  });
  auto client = Client::create({std::nullopt, std::chrono::seconds(1)});
  std::string got;
  auto r = client->stream({Method::Get, server.url("/stall"), std::nullopt}, [](const http::Head&) { return ok_status(); },
                          [&](std::string_view p) {
                            got.append(p);
                            return ok_status();
                          });
  gate.open();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ(r.error(), "request or response body error for url (" + server.url("/stall") + "): no data received for 1 s");
}

// The idle limit also covers waiting for the head; there the error wording is the one for sending
// the request, not for the body.
TEST(HttpClient, AServerThatNeverAnswersIsAbandonedToo) {
  test::Gate gate;
  test::LoopbackServer server([&](httplib::Server& s) {
    s.Get("/mute", [&](const httplib::Request&, httplib::Response& res) {
      gate.wait();
      res.set_content("late", "text/plain");
    });
  });
  auto client = Client::create({std::nullopt, std::chrono::seconds(1)});
  auto r = client->send({Method::Get, server.url("/mute"), std::nullopt});
  gate.open();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "error sending request for url (" + server.url("/mute") + "): no data received for 1 s");
}

TEST(HttpClient, RedirectsAreFollowedOnlyToHttps) {
  test::LoopbackServer target([](httplib::Server& s) {
    s.Get("/file", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
  });
  test::LoopbackServer redirector([&](httplib::Server& s) {
    s.Get("/moved", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(target.url("/file")); });
  });
  auto client = Client::create();
  auto r = client->send({Method::Get, redirector.url("/moved"), std::nullopt});
  ASSERT_FALSE(r.ok());
  // The redirect target is plain http, so it is refused, and the error names both the original URL
  // and the target.
  EXPECT_EQ(r.error(), "error following redirect for url (" + redirector.url("/moved") +
                           "): only HTTPS addresses are followed (to " + target.url("/file") + ")");
}

TEST(HttpClient, CertificatesAreVerifiedAgainstTheBundleTheEnvironmentNames) {
  const auto dir = std::filesystem::temp_directory_path() / ("voxtrell-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
  auto made = process::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                            "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_TRUE(made.ok() && made->exit_code == 0) << (made.ok() ? made->err : made.error());
  httplib::SSLServer tls(cert.c_str(), key.c_str());
  ASSERT_TRUE(tls.is_valid());
  tls.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
  // Bound to a free port first, then served on its own thread; the loop below waits until the
  // server accepts requests.
  const int port = tls.bind_to_any_port("127.0.0.1");
  std::thread t([&] { tls.listen_after_bind(); });
  while (!tls.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";

  struct Case {
    const char* name;
    const char* curl_ca_bundle;
    const char* ssl_cert_file;
    bool trusted;
  };
  const std::string missing = (dir / "missing.pem").string();
  // The last case names a missing file in CURL_CA_BUNDLE and the real certificate in
  // SSL_CERT_FILE; failing there shows CURL_CA_BUNDLE takes precedence even when the file it names
  // does not exist.
  for (const Case& c : {Case{"no variable", nullptr, nullptr, false},
                        Case{"CURL_CA_BUNDLE", cert.c_str(), nullptr, true},
                        Case{"SSL_CERT_FILE", nullptr, cert.c_str(), true},
                        Case{"CURL_CA_BUNDLE before SSL_CERT_FILE", missing.c_str(), cert.c_str(), false}}) {
    SCOPED_TRACE(c.name);
    // A fresh override for each case restores both variables at the end of the iteration; the
    // client is created only after they are set.
    EnvOverride env;
    env.set("CURL_CA_BUNDLE", c.curl_ca_bundle);
    env.set("SSL_CERT_FILE", c.ssl_cert_file);
    auto client = Client::create();
    auto r = client->send({Method::Get, url, std::nullopt});
    if (c.trusted) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->text(), "secret");
    } else {
      ASSERT_FALSE(r.ok());
      // Only a loose match on the error text is required, either "certificate" or "CA".
      EXPECT_TRUE(r.error().find("certificate") != std::string::npos || r.error().find("CA") != std::string::npos)
          << r.error();
    }
  }
  // The server is stopped and its thread joined before the certificate files are removed.
  tls.stop();
  t.join();
  std::filesystem::remove_all(dir);
}

TEST(HttpClient, HonoursTheProxyVariables) {
  std::string seen_target;
  test::LoopbackServer proxy([&](httplib::Server& s) {
    s.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
      seen_target = req.target;
      res.set_content("via proxy", "text/plain");
    });
  });
  EnvOverride env;
  // The no_proxy and all_proxy variables are cleared so that http_proxy alone decides the route.
  for (const char* v : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) env.set(v, nullptr);
  env.set("http_proxy", proxy.url().c_str());
  auto client = Client::create();
  // A .invalid host never resolves, so a reply can only have come through the proxy, which sees
  // the full URL as the request target.
  auto r = client->send({Method::Get, "http://models.invalid/file.bin", std::nullopt});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text(), "via proxy");
  EXPECT_EQ(seen_target, "http://models.invalid/file.bin");
}

}  // namespace
}  // namespace voxtrell
