#include "common/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "common/log.hpp"
#include "common/utf8.hpp"

namespace voxtrell::files {

std::string os_error(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::string creation_error(int err, const std::error_code& folder_error) {
  if (err == ENOENT && folder_error) return os_error(folder_error.value());
  return os_error(err);
}

Result<int> open_regular(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return make_error(os_error(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return make_error(os_error(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return make_error(std::string(kNotRegularFile));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return make_error(os_error(err));
  }
  return fd;
}

Result<std::string> read_all(const std::filesystem::path& path) {
  auto opened = open_regular(path);
  if (!opened) return std::move(opened).take_error();
  const int fd = *opened;
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return make_error(os_error(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> read_text(const std::filesystem::path& path) {
  auto bytes = read_all(path);
  if (!bytes) return bytes;
  if (!utf8::is_valid(*bytes)) return make_error("stream did not contain valid UTF-8");
  return bytes;
}

Result<std::string> read_stored_text(const std::filesystem::path& path, std::string_view log_target,
                                     std::string_view fallback) {
  // once while it stays so: the history is read by every page that shows it
  static std::mutex warned_mutex;
  static std::set<std::string> warned;
  auto text = read_text(path);
  const bool not_regular = !text && text.error() == kNotRegularFile;
  std::lock_guard lock(warned_mutex);
  if (!not_regular) {
    warned.erase(path.string());
  } else if (warned.insert(path.string()).second) {
    log::get(log_target)->warn("{} ist keine gewöhnliche Datei und wird nicht gelesen, verwende {}", path.string(),
                               fallback);
  }
  return text;
}

Result<std::filesystem::path> link_target(const std::filesystem::path& path) {
  std::filesystem::path at = path;
  // the kernel's own limit of links in one lookup
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st{};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::error_code ec;
    const auto next = std::filesystem::read_symlink(at, ec);
    if (ec) return make_error(os_error(ec.value()));
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return make_error(os_error(ELOOP));
}

namespace {

// One lock per stored file: saves of the same file in this process never overlap, so a
// temporary sibling carrying our own process id is always a leftover when the lock is held.
std::mutex& path_lock(const std::filesystem::path& path) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;
  std::lock_guard lock(registry_mutex);
  std::error_code ec;
  auto key = std::filesystem::absolute(path, ec);
  auto& m = registry[(ec ? path : key).lexically_normal().string()];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

constexpr std::string_view kTmpMark = ".tmp-";

// "<pid>" or "<pid>-<count>" after the mark; 0 when the rest is not of that form
pid_t temp_owner(std::string_view rest) {
  const auto dash = rest.find('-');
  const std::string_view pid_text = rest.substr(0, dash);
  if (dash != std::string_view::npos) {
    const std::string_view count = rest.substr(dash + 1);
    if (count.empty() || count.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  }
  long pid = 0;
  auto [p, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc() || p != pid_text.data() + pid_text.size() || pid <= 0 ||
      pid > std::numeric_limits<pid_t>::max())
    return 0;
  return static_cast<pid_t>(pid);
}

std::string exe_of(const std::string& proc) {
  std::error_code ec;
  std::string target = std::filesystem::read_symlink(proc + "/exe", ec).string();
  if (ec) return {};
  // a program file replaced by a new build is still the same program
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return target;
}

// A temporary file is still being written only by a live process running our own program;
// our own process holds the file's lock, so its leftovers are stale too.
bool owner_gone(pid_t pid) {
  if (pid == ::getpid()) return true;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const std::string theirs = exe_of("/proc/" + std::to_string(pid));
  const std::string ours = exe_of("/proc/self");
  return !theirs.empty() && !ours.empty() && theirs != ours;
}

void remove_stale_temporaries(const std::filesystem::path& path) {
  const std::string prefix = path.filename().string() + std::string(kTmpMark);
  // housekeeping only: a folder that cannot be listed (to its end) leaves the leftovers for the
  // next save, and the ranged for's throwing increment must not end the program
  std::error_code ec;
  const std::filesystem::directory_iterator end;
  for (std::filesystem::directory_iterator it(path.parent_path().empty() ? "." : path.parent_path(), ec);
       !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const pid_t pid = temp_owner(std::string_view(name).substr(prefix.size()));
    if (pid == 0 || !owner_gone(pid)) continue;
    std::error_code ignored;
    std::filesystem::remove(it->path(), ignored);
  }
}

// makes the rename itself durable; file systems that cannot sync a folder are no error
Status sync_folder(const std::filesystem::path& path) {
  const auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return make_error(os_error(errno));
  int err = 0;
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) err = errno;
  ::close(fd);
  return err ? make_error(os_error(err)) : ok_status();
}

}  // namespace

Status write_atomic(const std::filesystem::path& link, std::string_view content, std::error_code folder_error) {
  static std::atomic<std::uint64_t> counter{0};
  auto target = link_target(link);
  if (!target) return std::move(target).take_error();
  const std::filesystem::path& path = *target;
  std::lock_guard lock(path_lock(path));
  // a FIFO or device would be replaced by the rename: what the user put there stays (a folder
  // is refused by the rename itself)
  if (struct stat st{}; ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return make_error(path.string() + " ist " + std::string(kNotRegularFile));
  remove_stale_temporaries(path);
  std::filesystem::path tmp;
  int fd = -1;
  while (fd < 0) {
    tmp = path;
    tmp += std::string(kTmpMark) + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return make_error(creation_error(errno, folder_error));
  }
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return make_error(os_error(err));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return make_error(os_error(err));
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return make_error(os_error(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return make_error(os_error(err));
  }
  // The new content is in place: a folder that cannot be flushed only makes the rename less
  // durable across a power cut, which is no reason to report the save as failed.
  if (auto synced = sync_folder(path); !synced)
    log::get(log::kCore)->warn("Ordner von {} nicht auf die Platte geschrieben: {}", path.string(), synced.error());
  return ok_status();
}

namespace {

// Renames only when nothing is at `to`; false with errno EEXIST when something is.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // a file system without the flag: a hard link fails on an existing name as well
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  if (errno != EPERM && errno != ENOTSUP) return false;
  // nor with hard links: look first (only this process's saves of the file could race, and
  // they take turns)
  if (struct stat st{}; ::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

Status keep_unreadable(const std::filesystem::path& link,
                       const std::function<bool(std::string_view text)>& readable) {
  auto target = link_target(link);
  if (!target) return ok_status();  // nothing readable there to keep; the save reports the link
  const std::filesystem::path& path = *target;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ok_status();
  auto text = read_text(path);
  if (text && readable(*text)) return ok_status();
  for (int n = 1; n <= 1000; ++n) {
    std::filesystem::path bak = path;
    bak += n == 1 ? std::string(".bak") : ".bak." + std::to_string(n);
    if (rename_no_replace(path, bak)) return ok_status();
    if (const int err = errno; err != EEXIST)
      return make_error("Sicherung nach " + bak.string() + " fehlgeschlagen: " + os_error(err));
  }
  return make_error("Sicherung von " + path.string() + " fehlgeschlagen: keine freie Sicherungsdatei");
}

bool exists(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace voxtrell::files
