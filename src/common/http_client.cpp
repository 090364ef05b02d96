/*
 * Sends HTTP requests through one libcurl easy handle per Client, which Impl owns along with the
 * state of the running transfer. perform resets the handle, sets its options and installs two
 * static callbacks that reach Impl through the pointer curl hands back. on_write hands the head to
 * the caller before the first body piece. on_progress ends a transfer that has gone quiet. After
 * the transfer, an error stored by a caller's callback takes precedence over curl's own code. send
 * is stream with a piece callback that appends each piece to the response body.
 */
#include "common/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "common/utf8.hpp"

namespace voxtrell::http {
namespace {

// libcurl's global setup runs once per process however many Clients are made, and call_once makes
// concurrent first calls wait for it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The certificate bundle named by the usual variables, curl's before OpenSSL's; none leaves
// the system's bundle in place.
const char* ca_bundle_from_env() {
  // An empty variable counts as unset, so the next name is tried.
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    if (const char* v = std::getenv(name); v && *v) return v;
  }
  return nullptr;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Example: "text/plain; Charset=\"UTF-8\"; q=1" is lowered, cut after "charset=" and at the next
// ';', then stripped of quotes and blanks, giving "utf-8". No charset parameter gives "".
std::string charset_of(std::string_view content_type) {
  const std::string ct = lower_ascii(content_type);
  const auto at = ct.find("charset=");
  if (at == std::string::npos) return {};
  std::string cs = ct.substr(at + 8);
  cs = cs.substr(0, cs.find(';'));
  cs.erase(std::remove_if(cs.begin(), cs.end(), [](char c) { return c == '"' || c == ' ' || c == '\t'; }), cs.end());
  return cs;
}

const char* method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

}  // namespace

std::string decode_text(std::string_view bytes, std::string_view content_type) {
  const std::string cs = charset_of(content_type);
  // Each byte becomes the code point of equal value, so the byte 0xE9 becomes the two UTF-8 bytes
  // of é. US-ASCII is read the same way, so its bytes above 0x7F are taken as Latin-1.
  if (cs == "iso-8859-1" || cs == "latin1" || cs == "us-ascii") {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) utf8::append_code_point(out, c);
    return out;
  }
  return utf8::to_valid_lossy(bytes);
}

std::string Response::text() const { return decode_text(body, head.content_type); }

struct Client::Impl {
  CURL* curl = nullptr;
  ClientOptions options;
  char errbuf[CURL_ERROR_SIZE] = {};

  // state of the running transfer
  const HeadFn* on_head = nullptr;
  const PieceFn* on_piece = nullptr;
  bool head_done = false;
  Head head;
  std::optional<Error> callback_error;
  // stall watch: when data last moved, and whether the watch ended the transfer
  std::chrono::steady_clock::time_point last_activity;
  curl_off_t last_bytes = 0;
  bool stalled = false;

  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }

  Head read_head() {
    Head h;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &h.status);
    curl_off_t len = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len >= 0)
      h.content_length = static_cast<std::uint64_t>(len);
    char* ct = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) h.content_type = ct;
    return h;
  }

  // head_done is set first, so the check in on_write never calls this a second time. Status and
  // headers are read from the handle only now, when curl has them. A refusal from the caller's
  // head callback is kept for perform to return.
  bool deliver_head() {
    head_done = true;
    head = read_head();
    if (*on_head) {
      auto st = (*on_head)(head);
      if (!st) {
        callback_error = std::move(st).take_error();
        return false;
      }
    }
    return true;
  }

  // Called about once a second even while nothing arrives; ends a transfer that has moved no
  // byte for the stall time (curl's own low-speed check averages over a window and reacts late).
  static int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* self = static_cast<Impl*>(user);
    const auto now = std::chrono::steady_clock::now();
    // Any change in the combined count counts as progress, so a moving upload keeps the transfer
    // alive. Example: with a stall time of 30 s and no change for 30 s, returning 1 makes curl
    // abort, and stalled lets describe say why.
    if (dlnow + ulnow != self->last_bytes) {
      self->last_bytes = dlnow + ulnow;
      self->last_activity = now;
      return 0;
    }
    if (now - self->last_activity >= *self->options.stall_timeout) {
      self->stalled = true;
      return 1;
    }
    return 0;
  }

  static size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    const size_t len = size * n;
    // Returning CURL_WRITEFUNC_ERROR instead of len stops the transfer; perform then returns
    // callback_error rather than curl's code.
    if (!self->head_done && !self->deliver_head()) return CURL_WRITEFUNC_ERROR;
    if (*self->on_piece) {
      auto st = (*self->on_piece)(std::string_view(data, len));
      if (!st) {
        self->callback_error = std::move(st).take_error();
        return CURL_WRITEFUNC_ERROR;
      }
    }
    return len;
  }

  // Texts in the manner of "error sending request for url (...)", with curl's own detail.
  std::string describe(CURLcode code, const std::string& url) const {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    if (stalled) detail = "no data received for " + std::to_string(options.stall_timeout->count()) + " s";
    long redirects = 0;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
    const char* kind = "error sending request";
    // Redirects may only go to HTTPS, so an unsupported protocol after at least one redirect means
    // a redirect pointed elsewhere; the effective URL shows where.
    if (code == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0) {
      kind = "error following redirect";
      char* to = nullptr;
      curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &to);
      detail = "only HTTPS addresses are followed" + (to ? " (to " + std::string(to) + ")" : std::string());
    } else if (code == CURLE_TOO_MANY_REDIRECTS) {
      kind = "error following redirect";
    } else if (head_done) {
      kind = "request or response body error";
    }
    return std::string(kind) + " for url (" + url + "): " + detail;
  }

  Result<Head> perform(const Request& req, const HeadFn& head_fn, const PieceFn& piece_fn) {
    // reset drops every option of the previous request on this handle, and the fields below
    // restart the state the callbacks read, so nothing carries over between calls.
    curl_easy_reset(curl);
    errbuf[0] = 0;
    on_head = &head_fn;
    on_piece = &piece_fn;
    head_done = false;
    head = Head{};
    callback_error.reset();
    last_activity = std::chrono::steady_clock::now();
    last_bytes = 0;
    stalled = false;

    curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // redirects only to HTTPS, at most ten of them
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl itself reads neither variable; the curl tool and OpenSSL programs do
    if (const char* ca = ca_bundle_from_env()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
    if (options.total_timeout) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout->count()));
    // The progress callback is installed only when a stall time is set, which is why on_progress
    // reads it without a check.
    if (options.stall_timeout) {
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Impl::on_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);

    curl_slist* headers = nullptr;
    if (req.json_body) {
      headers = curl_slist_append(headers, "Content-Type: application/json");
      // no "Expect: 100-continue" round trip for larger bodies
      headers = curl_slist_append(headers, "Expect:");
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.json_body->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.json_body->size()));
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    }
    // Setting POSTFIELDS alone would make curl send POST; naming the method keeps a GET with a
    // body, or a DELETE, as requested.
    if (req.method != Method::Get || req.json_body) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_name(req.method));

    const CURLcode code = curl_easy_perform(curl);
    // The header list is detached from the handle before it is freed, so the handle keeps no
    // pointer to freed memory.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);

    // After a callback stops the transfer, curl's code only says the write or the transfer was
    // aborted; the callback's own error says why.
    if (callback_error) return std::move(*callback_error);
    if (code != CURLE_OK) return make_error(describe(code, req.url));
    // An empty body never calls on_write, so the head is delivered here, after the transfer.
    if (!head_done && !deliver_head()) return std::move(*callback_error);
    return head;
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::create(const ClientOptions& options) {
  global_init();
  auto impl = std::make_unique<Impl>();
  impl->curl = curl_easy_init();
  if (!impl->curl) return make_error("builder error");
  impl->options = options;
  return Client(std::move(impl));
}

Result<Response> Client::send(const Request& request) {
  Response r;
  // No head callback is passed; the empty HeadFn fails deliver_head's check and is skipped.
  auto head = impl_->perform(request, HeadFn{}, [&r](std::string_view piece) {
    r.body.append(piece);
    return ok_status();
  });
  if (!head) return std::move(head).take_error();
  r.head = std::move(*head);
  return r;
}

Result<Head> Client::stream(const Request& request, const HeadFn& on_head, const PieceFn& on_piece) {
  return impl_->perform(request, on_head, on_piece);
}

}  // namespace voxtrell::http
