/*
 * Hands out one spdlog logger per target, each created on first request and attached to a single
 * shared distributing sink that writes to standard error and can pass records to one extra sink as
 * well. init registers the known targets first and then applies the filter from VOXTRELL_LOG, or
 * "error" when that is unset or empty.
 */
#include "common/log.hpp"

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <mutex>

namespace voxtrell::log {
namespace {

struct Sinks {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::sink> extra;
  Sinks() { dist->add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>()); }
};

Sinks& sinks() {
  static Sinks s;
  return s;
}

std::mutex& create_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

void set_filter(std::string_view filter) {
  spdlog::set_level(spdlog::level::err);
  // reset per-logger levels, then apply the new text
  spdlog::cfg::helpers::load_levels(std::string(filter.empty() ? "error" : filter));
}

void init() {
  const char* env = std::getenv("VOXTRELL_LOG");
  for (auto t : {kCore, kAudio, kTranscribe, kOllama, kClipboard, kSettings}) get(t);
  set_filter(env ? env : "");
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  std::lock_guard lock(create_mutex());
  const std::string name(target);
  // A target already registered is returned as it is; the lock keeps two first requests for one
  // target from both creating it.
  if (auto l = spdlog::get(name)) return l;
  auto l = std::make_shared<spdlog::logger>(name, sinks().dist);
  spdlog::initialize_logger(l);
  return l;
}

void set_extra_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto& s = sinks();
  if (s.extra) s.dist->remove_sink(s.extra);
  s.extra = std::move(sink);
  if (s.extra) s.dist->add_sink(s.extra);
}

}  // namespace voxtrell::log
