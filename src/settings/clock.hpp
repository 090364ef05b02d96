#pragma once
// Time stamps for the history and the date of the statistics.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace voxtrell {

class Clock {
 public:
  virtual ~Clock() = default;
  // seconds since 1970-01-01 00:00:00 UTC (negative before that)
  virtual std::int64_t unix_seconds() const = 0;
  // the local calendar time of that instant, or none when it cannot be had
  virtual std::optional<std::tm> local_time(std::int64_t unix_seconds) const = 0;
};

// the system clock with the C library's local time
const Clock& system_clock();

// "yyyy-MM-dd HH:mm:ss" in local time, or the UTC computation when local time cannot be had
std::string history_timestamp(const Clock& clock);
// "yyyy-MM-dd" in local time, or the empty text when local time cannot be had
std::string today_date_text(const Clock& clock);
// The UTC text of an instant computed by hand; a time before 1970 counts as 1970-01-01 00:00:00.
std::string utc_timestamp(std::int64_t unix_seconds);

}  // namespace voxtrell
