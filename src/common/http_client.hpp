#pragma once
// A small HTTP client on libcurl: JSON request bodies, replies read whole or piece by piece,
// an optional total time limit, the system's TLS certificates and proxy variables.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace voxtrell::http {

struct ClientOptions {
  // bounds each request from connecting to the end of the body; none when empty
  std::optional<std::chrono::milliseconds> total_timeout;
  // a transfer that receives nothing for this long is abandoned; none when empty
  std::optional<std::chrono::seconds> stall_timeout;
};

enum class Method { Get, Post, Delete };

struct Request {
  Method method = Method::Get;
  std::string url;
  // sent as "application/json" when present
  std::optional<std::string> json_body;
};

struct Head {
  long status = 0;
  std::optional<std::uint64_t> content_length;
  std::string content_type;
  bool success() const { return status >= 200 && status <= 299; }
};

struct Response {
  Head head;
  std::string body;  // the bytes as received
  // the body decoded from the charset its content type names (UTF-8 when none), lossy
  std::string text() const;
};

// Decodes bytes from a content type's charset: ISO-8859-1 and US-ASCII are converted,
// everything else is read as UTF-8 with invalid sequences replaced by U+FFFD.
std::string decode_text(std::string_view bytes, std::string_view content_type);

using HeadFn = std::function<Status(const Head&)>;
using PieceFn = std::function<Status(std::string_view)>;

class Client {
 public:
  // Fails with "builder error" when no transfer handle can be made.
  static Result<Client> create(const ClientOptions& options = {});
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // The whole reply, whatever its status. Fails on transport errors only.
  Result<Response> send(const Request& request);

  // Streams the reply: on_head once (before the first piece, or at the end when the body is
  // empty), then on_piece for every piece as it arrives. An error returned by a callback ends
  // the transfer and is passed on unchanged.
  Result<Head> stream(const Request& request, const HeadFn& on_head, const PieceFn& on_piece);

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace voxtrell::http
