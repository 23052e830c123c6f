// UTC time with nanoseconds behind one replaceable clock, and RFC 3339 text.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar {

// 64-bit nanoseconds only reach 1677..2262; stored timestamps may carry any
// year 0001..9999, so the tick count is 128 bits wide.
__extension__ using NanoCount = __int128;
using Nanos = std::chrono::duration<NanoCount, std::nano>;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, Nanos>;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

// The operating system's UTC clock.
const Clock& system_clock();

// A clock that stands still until told otherwise.
class TestClock final : public Clock {
 public:
  explicit TestClock(TimePoint start = TimePoint{});
  TimePoint now() const override;
  void set(TimePoint instant);
  void advance(Nanos by);

 private:
  mutable std::mutex mutex_;
  TimePoint now_;
};

// The clock every "now" in the program reads; the system clock unless a
// ScopedClock is alive.
const Clock& current_clock();
TimePoint utc_now();

// Makes `clock` the current clock until destroyed, then restores the previous
// one. Nest in stack order; `clock` must outlive the override.
class ScopedClock {
 public:
  explicit ScopedClock(const Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  const Clock* previous_;
};

// "YYYY-MM-DDTHH:MM:SSZ", truncated to whole seconds.
std::string format_rfc3339(TimePoint instant);
// "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ", always nine fraction digits.
std::string format_rfc3339_nanos(TimePoint instant);
std::string now_rfc3339();
std::string now_rfc3339_nanos();
// Whole Unix seconds of the system clock; 0 for a clock before 1970.
std::int64_t now_unix_seconds();

// An RFC 3339 date-time ("T"/"t", optional 1-9 fraction digits, "Z"/"z" or
// +-HH:MM), years 0001..9999, seconds 00..59; offsets are folded into UTC.
std::optional<TimePoint> parse_rfc3339(std::string_view text);

}  // namespace quillmar
