#pragma once
// The client of the local Ollama server: server status with its models, model pull with
// progress, model removal. Every call makes its own HTTP client with its own time limit.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace voxtrell::ollama {

// fixed: plain HTTP to the loopback host
inline constexpr std::string_view OLLAMA_BASE_URL = "http://localhost:11434";

// The address the program talks to: OLLAMA_BASE_URL, except in the whole-program tests, which
// run with VOXTRELL_AUTOMATION=1 and may put a stand-in server of their own on a free port with
// VOXTRELL_TEST_OLLAMA_URL. The first form takes the two variables' values (null when unset).
std::string ollama_base_url(const char* automation, const char* test_url);
// read from the environment once
const std::string& ollama_base_url();

inline constexpr std::chrono::milliseconds kStatusLimit{3'000};
inline constexpr std::chrono::milliseconds kPullLimit{1'800'000};
inline constexpr std::chrono::milliseconds kDeleteLimit{30'000};
inline constexpr std::chrono::milliseconds kCleanupLimit{60'000};
// A pull whose server sends nothing for this long has failed (the total limit is 30 minutes).
inline constexpr std::chrono::seconds kPullStallLimit{120};

// What a reply may hold at most; reading stops there, so a broken or hostile server cannot fill
// the memory. A list of models takes about 350 bytes per model, a progress line about 150, an
// error body a line or two.
inline constexpr std::size_t kTagsReplyLimit = 1 << 20;
inline constexpr std::size_t kPullLineLimit = 64 << 10;
inline constexpr std::size_t kErrorBodyLimit = 64 << 10;

struct OllamaModelEntry {
  std::string name;
  double size_gb = 0.0;
  std::string modified_at;
};

struct OllamaStatus {
  bool installed = false;
  bool running = false;
  std::vector<OllamaModelEntry> models;
};

std::string ollama_status_to_json(const OllamaStatus& status);

// bytes in units of 2^30, rounded to one decimal, halves away from zero
double size_in_gb(std::uint64_t bytes);
// the text before the first "T" of a time stamp (the whole text when it has none)
std::string date_part(std::string_view timestamp);
// The models of a /api/tags reply; an absent or null list is empty. Any fault fails.
Result<std::vector<OllamaModelEntry>> parse_tags_response(std::string_view body);

// Never fails: a server that does not answer is looked for with `which ollama`.
OllamaStatus check_ollama_status(std::string_view base_url, std::chrono::milliseconds limit = kStatusLimit);

// Progress lines of a pull, fed piece by piece. Gives the percentages to send: each whole
// percentage that differs from the last one sent.
class PullProgressReader {
 public:
  std::vector<std::uint32_t> feed(std::string_view piece);
  // the unfinished line has grown past kPullLineLimit
  bool line_too_long() const { return buffer_.size() > kPullLineLimit; }

 private:
  std::string buffer_;
  std::uint32_t last_sent_ = 0;
};
// The percentage of one progress line, none when the line carries no usable progress.
std::optional<std::uint32_t> pull_line_percent(std::string_view line);

using ProgressFn = std::function<void(std::uint32_t percent)>;

Status pull_ollama_model(std::string_view base_url, std::string_view name, const ProgressFn& progress,
                         std::chrono::milliseconds limit = kPullLimit, std::chrono::seconds stall = kPullStallLimit);
Status delete_ollama_model(std::string_view base_url, std::string_view name, std::chrono::milliseconds limit = kDeleteLimit);

// ---- shared by the clean-up ------------------------------------------------------------------

// A client with a total time limit and, when given, a stall limit.
Result<http::Client> make_client(std::chrono::milliseconds limit,
                                 std::optional<std::chrono::seconds> stall = std::nullopt);
// What to do with the body of a successful reply.
enum class SuccessBody { Read, Skip };
// Sends a request and reads its reply: a successful one up to `limit` bytes (a longer body ends
// the transfer and fails the request) or, with Skip, not at all (the transfer ends at its head);
// a failed one up to kErrorBodyLimit. A failed reply whose body cannot be read or is longer
// gives that status with an empty body, so the caller can still report the failure.
Result<http::Response> send_request(http::Client& client, const http::Request& request, std::size_t limit,
                                    SuccessBody success_body = SuccessBody::Read);
// "request or response body error for url (<url>): reply longer than <limit> bytes"
std::string reply_too_long(std::string_view url, std::size_t limit);
bool is_reply_too_long(std::string_view error);
// the base address followed directly by the path
std::string endpoint(std::string_view base_url, std::string_view path);
// An optional 64-bit unsigned field: absent or null read as none.
Result<std::optional<std::uint64_t>> read_optional_u64(const json::Value& v);

}  // namespace voxtrell::ollama
