/*
 * Supplies the real clock behind the Clock interface and turns instants into date texts.
 * history_timestamp and today_date_text ask the given Clock for the current second and then for
 * its local calendar time, and format that with strftime. When local time cannot be had,
 * history_timestamp falls back to utc_timestamp, which counts years and months by hand from 1970,
 * and today_date_text gives the empty text. A caller that passes another Clock fixes both the
 * instant and the local time it sees.
 */
#include "settings/clock.hpp"

#include <chrono>
#include <cstdio>

namespace voxtrell {
namespace {

class SystemClock final : public Clock {
 public:
  std::int64_t unix_seconds() const override {
    using namespace std::chrono;
    // duration_cast truncates toward zero, so only whole seconds since the epoch are returned.
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  }
  std::optional<std::tm> local_time(std::int64_t secs) const override {
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    // localtime_r fills the caller's own tm instead of a shared static one; a null result means
    // there is no local time for this instant.
    if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
    return tm;
  }
};

// Gregorian rule: 2000 is a leap year, 1900 is not.
bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

const Clock& system_clock() {
  static const SystemClock c;
  return c;
}

std::string utc_timestamp(std::int64_t unix_seconds) {
  // A negative instant is clamped to 0, which is 1970-01-01 00:00:00.
  const std::uint64_t secs = unix_seconds < 0 ? 0 : static_cast<std::uint64_t>(unix_seconds);
  std::uint64_t days = secs / 86400;
  const std::uint64_t day_secs = secs % 86400;
  std::int64_t year = 1970;
  // Whole years are taken off one at a time until what is left is the zero-based day of the year;
  // 31536000 seconds (365 days) leaves day 0 of 1971.
  while (days >= static_cast<std::uint64_t>(leap(year) ? 366 : 365)) {
    days -= leap(year) ? 366 : 365;
    ++year;
  }
  const int lengths[12] = {31, leap(year) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int month = 0;
  // month < 11 stops at December, so the index never passes the table. For 59 days in 1970,
  // January takes 31 and February 28, which leaves month 2 and day 0, giving 1970-03-01.
  while (month < 11 && days >= static_cast<std::uint64_t>(lengths[month])) {
    days -= lengths[month];
    ++month;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02llu %02llu:%02llu:%02llu", static_cast<long long>(year),
                month + 1, static_cast<unsigned long long>(days + 1),
                static_cast<unsigned long long>(day_secs / 3600),
                static_cast<unsigned long long>(day_secs % 3600 / 60),
                static_cast<unsigned long long>(day_secs % 60));
  return buf;
}

std::string history_timestamp(const Clock& clock) {
  const auto now = clock.unix_seconds();
  if (auto tm = clock.local_time(now)) {
    char buf[64];
    // strftime returns 0 when the text does not fit the buffer, and the UTC text is used instead.
    if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &*tm) > 0) return buf;
  }
  return utc_timestamp(now);
}

std::string today_date_text(const Clock& clock) {
  if (auto tm = clock.local_time(clock.unix_seconds())) {
    char buf[32];
    if (std::strftime(buf, sizeof buf, "%Y-%m-%d", &*tm) > 0) return buf;
  }
  return {};
}

}  // namespace voxtrell
