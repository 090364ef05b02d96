/*
 * Downloads a model into a temporary file beside its final path and renames it into place only
 * when it is complete, flushed to disk and, if asked, checked as a loadable model.
 * download_model_from runs the transfer on the blocking pool and waits for it. For the whole time
 * it holds a RunningDownload entry for the model path, so two downloads of one file never share
 * the temporary file. remove_leftover_downloads deletes the temporary files of idle downloads
 * under the same lock. Start, progress and completion go out through the EventSink.
 */
#include "transcribe/model_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <vector>

#include "common/files.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "transcribe/catalogue.hpp"
#include "transcribe/model_check.hpp"

namespace voxtrell {
namespace {

// The open temporary file; closed on every way out.
class TempFile {
 public:
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // folder_error: what creating the folder models gave
  Status open(const std::filesystem::path& path, const std::error_code& folder_error) {
    // O_TRUNC discards any leftover already at this path.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return make_error(files::creation_error(errno, folder_error));
    return ok_status();
  }
  bool is_open() const { return fd_ >= 0; }
  // Loops until all of data is written, retrying on EINTR and continuing after partial writes. A
  // zero-byte write is treated as an error so the loop cannot spin without progress.
  Status write_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return make_error(files::os_error(errno));
      }
      if (n == 0) return make_error("failed to write whole buffer");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok_status();
  }
  // flushed to the disk, so that the renamed file is whole even after a crash
  Status sync_and_close() {
    // fd_ is cleared first, so the destructor does not close the descriptor a second time, whether
    // fsync or close fails.
    const int fd = fd_;
    fd_ = -1;
    if (::fsync(fd) != 0) {
      const int err = errno;
      ::close(fd);
      return make_error(files::os_error(err));
    }
    if (::close(fd) != 0) return make_error(files::os_error(errno));
    return ok_status();
  }

 private:
  int fd_ = -1;
};

std::string status_error(long status, const std::string& url) {
  return "Download fehlgeschlagen: HTTP-Status " + std::to_string(status) + " von " + url;
}

// Steps from the request to the rename; runs on the blocking pool.
Status transfer(const EventSink& emit, const DataPath& model, const std::string& url, const DownloadOptions& options) {
  const std::filesystem::path& path = model.path;
  // Each transfer gets its own client, with options.stall_timeout in its settings.
  auto client = http::Client::create({std::nullopt, options.stall_timeout});
  if (!client) return std::move(client).take_error();
  const auto tmp = temporary_model_path(path);
  TempFile file;
  std::uint64_t total = 0, received = 0;
  std::error_code ignored;
  auto head = client->stream(
      {http::Method::Get, url, std::nullopt},
      [&](const http::Head& h) -> Status {
        // an error page is no model: refuse it before anything is written
        if (!h.success()) return make_error(status_error(h.status, url));
        // Without a Content-Length, total stays 0: no progress events are sent, and
        // accept_downloaded_model skips the length comparison.
        total = h.content_length.value_or(0);
        return file.open(tmp, model.folder_error);
      },
      [&](std::string_view piece) -> Status {
        auto st = file.write_all(piece);
        if (!st) return st;
        received += piece.size();
        if (total > 0) emit("model-download-progress", std::to_string(download_percent(received, total)));
        return ok_status();
      });
  // a failed download leaves no partial file behind
  auto discard = [&](Status st) {
    std::filesystem::remove(tmp, ignored);
    return st;
  };
  // If the response was refused before the file was opened, this run created no temporary file and
  // none is removed; otherwise the partial file is discarded.
  if (!head) return file.is_open() ? discard(std::move(head).take_error()) : Status(std::move(head).take_error());
  if (auto closed = file.sync_and_close(); !closed) return discard(std::move(closed));
  if (options.check_model) {
    // accept_downloaded_model removes the temporary file itself on failure, so it is not discarded
    // again here.
    if (auto accepted = accept_downloaded_model(tmp, received, total, url); !accepted) return accepted;
  }
  // rename replaces any file at path in one step, so the model path names either no file or the
  // whole checked one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return discard(make_error(files::os_error(errno)));
  return ok_status();
}

// Model files being downloaded now. A second run for the same file would write the same
// temporary file as the first, so it is refused while the first runs.
class RunningDownload {
 public:
  // insert yields false when the path is already running. Such an object then holds nothing, and
  // its destructor leaves the other run's entry alone.
  explicit RunningDownload(std::filesystem::path path) : path_(std::move(path)) {
    std::lock_guard lock(mutex());
    taken_ = running().insert(path_).second;
  }
  ~RunningDownload() {
    if (!taken_) return;
    std::lock_guard lock(mutex());
    running().erase(path_);
  }
  RunningDownload(const RunningDownload&) = delete;
  RunningDownload& operator=(const RunningDownload&) = delete;
  bool taken() const { return taken_; }

  // fn(path) for each model file whose download does not run, while none can start
  template <class F>
  static void for_each_idle(const std::vector<std::filesystem::path>& paths, F fn) {
    // The lock is held across every fn call, so no RunningDownload for these paths can be
    // constructed until the loop ends.
    std::lock_guard lock(mutex());
    for (const auto& p : paths)
      if (!running().contains(p)) fn(p);
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::set<std::filesystem::path>& running() {
    static std::set<std::filesystem::path> s;
    return s;
  }
  std::filesystem::path path_;
  bool taken_ = false;
};

}  // namespace

std::uint32_t download_percent(std::uint64_t received, std::uint64_t total) {
  // The percentage is truncated toward zero: 512 of 2048 gives 25. A received count above total
  // goes past 100. NaN and non-positive results give 0, and values beyond the 32-bit range are
  // capped.
  const double p = static_cast<double>(received) / static_cast<double>(total) * 100.0;
  if (!(p > 0.0)) return 0;
  if (p >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(p);
}

std::filesystem::path temporary_model_path(const std::filesystem::path& model_path) {
  auto tmp = model_path;
  // Only the last extension is replaced: models/ggml-x.bin becomes models/ggml-x.tmp.
  tmp.replace_extension("tmp");
  return tmp;
}

Status download_model_from(TaskRuntime& runtime, const EventSink& emit, std::string_view name,
                           std::uint64_t size_mb, const std::string& url, const DownloadOptions& options) {
  const DataPath model = model_file(name);
  const std::filesystem::path& path = model.path;
  auto logger = log::get(log::kTranscribe);
  // An existing model file ends the call with success; it is neither checked nor replaced.
  if (files::exists(path)) {
    logger->info("Modell {} bereits vorhanden", name);
    return ok_status();
  }
  // The entry lives until this function returns, which is after job.get(), so it covers the whole
  // transfer.
  RunningDownload running(path);
  if (!running.taken()) return make_error("Modell " + std::string(name) + " wird bereits heruntergeladen");
  logger->info("Lade Modell {} herunter ({} MB)...", name, size_mb);
  emit("model-download-start", json::quote(name));

  // The lambda captures locals by reference; job.get() below waits for the transfer before any of
  // these locals go out of scope.
  auto job = runtime.run_blocking([&] { return transfer(emit, model, url, options); });
  Status done = [&]() -> Status {
    try {
      return job.get();
    } catch (...) {
      return make_error("background task failed");
    }
  }();
  if (!done) return done;

  emit("model-download-complete", json::quote(name));
  logger->info("Modell {} erfolgreich heruntergeladen", name);
  return ok_status();
}

void remove_leftover_downloads() {
  std::vector<std::filesystem::path> paths;
  for (const auto& m : model_catalogue()) paths.push_back(model_file_path(m.name));
  RunningDownload::for_each_idle(paths, [](const std::filesystem::path& path) {
    const auto tmp = temporary_model_path(path);
    std::error_code ec;
    // a regular file only: whatever else stands there is not ours to remove
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(tmp, ec))) return;
    if (std::filesystem::remove(tmp, ec))
      log::get(log::kTranscribe)->info("Unvollständigen Download entfernt: {}", path_text(tmp));
    else if (ec)
      log::get(log::kTranscribe)->warn("Unvollständiger Download {} nicht entfernt: {}", path_text(tmp), ec.message());
  });
}

Status download_model(TaskRuntime& runtime, const EventSink& emit, std::string_view name) {
  const ModelInfo* model = find_catalogue_model(name);
  if (!model) return make_error(unknown_model_error(name));
  // Passes the catalogue entry's size and address, with default DownloadOptions.
  return download_model_from(runtime, emit, name, model->size_mb, model->url);
}

}  // namespace voxtrell
