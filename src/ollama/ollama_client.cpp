/*
 * Talks to the local Ollama server over HTTP: a status probe with the model list, a streamed model
 * pull reporting percentages, and model deletion. send_request is the shared reader; it caps how
 * much of a body is kept and, for a failed reply, still returns its status so callers can report
 * it. Pull progress arrives as newline-separated JSON lines, split and parsed by
 * PullProgressReader. JSON readers turn the tags list into entries with rounded sizes and
 * date-only timestamps. When no server answers, the status falls back to looking for the program
 * on the path.
 */
#include "ollama/ollama_client.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/log.hpp"
#include "common/process.hpp"

namespace voxtrell::ollama {
namespace {

// One entry of the tags list: `name` must be a string; `size` and `modified_at` may be absent or
// null, which gives 0.0 and an empty date.
Result<OllamaModelEntry> read_model_tag(const json::Value& v) {
  auto obj = json::ObjectReader::open(v, "struct ModelTag");
  if (!obj) return std::move(obj).take_error();
  auto name_v = obj->required("name");
  if (!name_v) return std::move(name_v).take_error();
  auto name = json::read_string(**name_v);
  if (!name) return std::move(name).take_error();
  auto size_v = obj->optional("size");
  if (!size_v) return std::move(size_v).take_error();
  std::optional<std::uint64_t> size;
  if (*size_v) {
    auto s = read_optional_u64(**size_v);
    if (!s) return std::move(s).take_error();
    size = *s;
  }
  auto mod_v = obj->optional("modified_at");
  if (!mod_v) return std::move(mod_v).take_error();
  std::optional<std::string> modified;
  if (*mod_v) {
    auto m = json::read_optional_string(**mod_v);
    if (!m) return std::move(m).take_error();
    modified = *m;
  }
  return OllamaModelEntry{std::move(*name), size ? size_in_gb(*size) : 0.0, modified ? date_part(*modified) : ""};
}

}  // namespace

std::string ollama_base_url(const char* automation, const char* test_url) {
  // The test address is used only when the automation variable is exactly "1" and the test address
  // is non-empty.
  if (automation && std::string_view(automation) == "1" && test_url && *test_url) return test_url;
  return std::string(OLLAMA_BASE_URL);
}

const std::string& ollama_base_url() {
  // A function-local static, so the environment is read on the first call only and the value stays
  // fixed for the process.
  static const std::string url =
      ollama_base_url(std::getenv("VOXTRELL_AUTOMATION"), std::getenv("VOXTRELL_TEST_OLLAMA_URL"));
  return url;
}

Result<http::Client> make_client(std::chrono::milliseconds limit, std::optional<std::chrono::seconds> stall) {
  return http::Client::create({limit, stall});
}

std::string reply_too_long(std::string_view url, std::size_t limit) {
  return "request or response body error for url (" + std::string(url) + "): reply longer than " +
         std::to_string(limit) + " bytes";
}

bool is_reply_too_long(std::string_view error) {
  return error.starts_with("request or response body error for url (") && error.ends_with(" bytes") &&
         error.find("): reply longer than ") != std::string_view::npos;
}

// Reads through the client's streaming callbacks: the head is kept as it arrives, and returning an
// error from the body callback stops the transfer early, either on purpose (Skip) or at the size
// limit.
Result<http::Response> send_request(http::Client& client, const http::Request& request, std::size_t limit,
                                    SuccessBody success_body) {
  http::Response r;
  bool have_head = false;
  bool skipped = false;
  auto head = client.stream(
      request,
      [&](const http::Head& h) {
        r.head = h;
        have_head = true;
        return ok_status();
      },
      [&](std::string_view piece) -> Status {
        // Skipping is done by failing the body callback; the flag lets the end of the function
        // tell this from a real failure.
        if (r.head.success() && success_body == SuccessBody::Skip) {
          skipped = true;
          return make_error("body not wanted");
        }
        // The check subtracts the bytes already read from the limit instead of adding the piece
        // size, so it cannot overflow; e.g. with limit 100 and 90 read, a 20-byte piece fails.
        const std::size_t most = r.head.success() ? limit : kErrorBodyLimit;
        if (piece.size() > most - r.body.size()) return make_error(reply_too_long(request.url, most));
        r.body.append(piece);
        return ok_status();
      });
  // The stream succeeded: its final head replaces the one seen in the callback.
  if (head) {
    r.head = *head;
    return r;
  }
  if (skipped) return r;
  // A failed reply whose body broke off or grew too long still returns its status, with the
  // partial body dropped.
  if (have_head && !r.head.success()) {
    r.body.clear();
    return r;
  }
  // What remains is a transport failure or a successful reply over its limit; the latter carries
  // the reply_too_long text.
  return std::move(head).take_error();
}

std::string endpoint(std::string_view base_url, std::string_view path) {
  return std::string(base_url) + std::string(path);
}

Result<std::optional<std::uint64_t>> read_optional_u64(const json::Value& v) {
  if (v.is_null()) return std::optional<std::uint64_t>{};
  auto n = json::read_u64(v);
  if (!n) return std::move(n).take_error();
  return std::optional<std::uint64_t>(*n);
}

std::string ollama_status_to_json(const OllamaStatus& st) {
  json::Writer w;
  w.begin_object();
  w.key("installed").value(st.installed);
  w.key("running").value(st.running);
  w.key("models").begin_array();
  for (const auto& m : st.models) {
    w.begin_object();
    w.key("name").value(m.name);
    w.key("size_gb").value(m.size_gb);
    w.key("modified_at").value(m.modified_at);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

// 3,000,000,000 bytes are 2.794 units of 2^30; times 10 rounds to 28, giving 2.8.
double size_in_gb(std::uint64_t bytes) {
  return std::round(static_cast<double>(bytes) / 1073741824.0 * 10.0) / 10.0;
}

// find gives npos when there is no T, and substr(0, npos) takes the whole text.
std::string date_part(std::string_view timestamp) { return std::string(timestamp.substr(0, timestamp.find('T'))); }

Result<std::vector<OllamaModelEntry>> parse_tags_response(std::string_view body) {
  auto v = json::parse(body);
  if (!v) return std::move(v).take_error();
  auto obj = json::ObjectReader::open(*v, "struct TagsResponse");
  if (!obj) return std::move(obj).take_error();
  auto models = obj->optional("models");
  if (!models) return std::move(models).take_error();
  std::vector<OllamaModelEntry> out;
  // An absent or null `models` is an empty list, any other non-array fails, and one bad entry
  // fails the whole list.
  if (!*models || (*models)->is_null()) return out;
  if ((*models)->type != json::Type::Array) return json::error_at(**models, "invalid type: " + json::describe(**models) + ", expected a sequence");
  for (const auto& item : (*models)->items) {
    auto e = read_model_tag(item);
    if (!e) return std::move(e).take_error();
    out.push_back(std::move(*e));
  }
  return out;
}

OllamaStatus check_ollama_status(std::string_view base_url, std::chrono::milliseconds limit) {
  OllamaStatus st;
  if (auto client = make_client(limit)) {
    // the answer counts, not what it says
    auto root = send_request(*client, {http::Method::Get, std::string(base_url), std::nullopt}, 0, SuccessBody::Skip);
    if (root && root->head.success()) {
      st.installed = st.running = true;
      // whatever the status of the list, its body is read as the list
      auto tags = send_request(*client, {http::Method::Get, endpoint(base_url, "/api/tags"), std::nullopt},
                               kTagsReplyLimit);
      if (tags) {
        // A list that cannot be parsed leaves the model list empty while the server still counts
        // as running.
        if (auto models = parse_tags_response(tags->body)) st.models = std::move(*models);
      }
      return st;
    }
  }
  // no server: is the program there at all?
  auto which = process::run({"which", "ollama"});
  // Installed only when `which` ran and exited with 0; running stays false on this path.
  st.installed = which && which->exit_code == 0;
  return st;
}

std::optional<std::uint32_t> pull_line_percent(std::string_view line) {
  auto v = json::parse(line);
  if (!v) return std::nullopt;
  auto obj = json::ObjectReader::open(*v, "struct PullProgress");
  if (!obj) return std::nullopt;
  // `status` takes no part in the progress, but a wrong type still spoils the line
  auto status = obj->optional("status");
  // Returns none for a `status` that is there but neither a string nor null.
  if (!status || (*status && !json::read_optional_string(**status))) return std::nullopt;
  std::optional<std::uint64_t> fields[2];
  const char* keys[2] = {"total", "completed"};
  for (int i = 0; i < 2; ++i) {
    auto f = obj->optional(keys[i]);
    if (!f) return std::nullopt;
    if (!*f) continue;
    auto n = read_optional_u64(**f);
    if (!n) return std::nullopt;
    fields[i] = *n;
  }
  const auto& total = fields[0];
  const auto& completed = fields[1];
  // Both fields must be present and total non-zero; e.g. total 200, completed 199 gives 99.5, cast
  // down to 99.
  if (!total || !completed || *total == 0) return std::nullopt;
  const double p = static_cast<double>(*completed) / static_cast<double>(*total) * 100.0;
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
  // A completed value above total gives more than 100; the clamp only keeps the value within
  // uint32.
  return static_cast<std::uint32_t>(std::clamp(p, 0.0, kMax));
}

std::vector<std::uint32_t> PullProgressReader::feed(std::string_view piece) {
  std::vector<std::uint32_t> out;
  buffer_.append(piece);
  std::size_t start = 0;
  // Each complete line, its newline included, is parsed; a partial line stays in the buffer for
  // the next piece.
  for (std::size_t nl; (nl = buffer_.find('\n', start)) != std::string::npos; start = nl + 1) {
    const auto p = pull_line_percent(std::string_view(buffer_).substr(start, nl + 1 - start));
    // Lines that repeat the last percentage are dropped; as last_sent_ starts at 0, a 0% line is
    // never reported.
    if (p && *p != last_sent_) {
      last_sent_ = *p;
      out.push_back(*p);
    }
  }
  // Consumed lines are removed only after the loop, so the offsets found in it stay valid.
  buffer_.erase(0, start);
  return out;
}

Status pull_ollama_model(std::string_view base_url, std::string_view name, const ProgressFn& progress,
                         std::chrono::milliseconds limit, std::chrono::seconds stall) {
  auto logger = log::get(log::kOllama);
  logger->info("Lade Ollama-Modell: {}", name);
  // a server gone silent must not keep the pull (and the page's waiting state) for half an hour
  auto client = make_client(limit, stall);
  if (!client) return std::move(client).take_error();

  json::Writer body;
  body.begin_object().key("name").value(name).key("stream").value(true).end_object();

  http::Head head;
  std::string failed_body;
  PullProgressReader reader;
  const std::string url = endpoint(base_url, "/api/pull");
  auto r = client->stream(
      {http::Method::Post, url, body.take()},
      [&](const http::Head& h) {
        head = h;
        return ok_status();
      },
      [&](std::string_view piece) -> Status {
        // A failed status collects its body for the error message, capped at kErrorBodyLimit; a
        // successful one is parsed as progress lines and never kept whole.
        if (!head.success()) {
          if (piece.size() > kErrorBodyLimit - failed_body.size()) return make_error(reply_too_long(url, kErrorBodyLimit));
          failed_body.append(piece);
        } else {
          for (auto p : reader.feed(piece)) progress(p);
          // Checked after feeding, so a line with no newline that keeps growing stops the pull
          // instead of filling memory.
          if (reader.line_too_long())
            return make_error("request or response body error for url (" + url + "): progress line longer than " +
                              std::to_string(kPullLineLimit) + " bytes");
        }
        return ok_status();
      });
  if (!r) {
    // a failed reply whose body broke off is still a failed reply; its body counts as empty
    if (head.status != 0 && !head.success()) return make_error("Ollama pull fehlgeschlagen: ");
    return std::move(r).take_error();
  }
  if (!r->success())
    return make_error("Ollama pull fehlgeschlagen: " + http::decode_text(failed_body, r->content_type));
  // A final 100 is always sent on success, even when the last progress line already gave it.
  progress(100);
  logger->info("Ollama-Modell {} heruntergeladen", name);
  return ok_status();
}

Status delete_ollama_model(std::string_view base_url, std::string_view name, std::chrono::milliseconds limit) {
  auto logger = log::get(log::kOllama);
  logger->info("Deinstalliere Ollama-Modell: {}", name);
  auto client = make_client(limit);
  if (!client) return std::move(client).take_error();
  json::Writer body;
  body.begin_object().key("name").value(name).end_object();
  // A successful delete needs no body, so Skip ends the transfer at the head; a failed one keeps
  // its body for the message.
  auto r = send_request(*client, {http::Method::Delete, endpoint(base_url, "/api/delete"), body.take()}, 0,
                        SuccessBody::Skip);
  if (!r) return std::move(r).take_error();
  if (!r->head.success()) return make_error("Ollama delete fehlgeschlagen: " + r->text());
  logger->info("Ollama-Modell {} deinstalliert", name);
  return ok_status();
}

}  // namespace voxtrell::ollama
