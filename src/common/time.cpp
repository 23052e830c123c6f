/*
 * Turns instants into RFC 3339 text and back, and hands out the current time through one atomic
 * pointer to the clock in force. utc_now and the now_rfc3339 functions read through that pointer,
 * so a ScopedClock redirects them together; now_unix_seconds asks the system clock directly and
 * ignores an override. Formatting clamps the instant, then splits it into day, seconds and
 * fraction. Parsing moves one position through the text and gives up at the first mismatch.
 */
#include "common/time.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace quillmar {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
};

const SystemClock kSystemClock;
// Not owning. The address of a static object is a constant initialiser, so the pointer is already
// set when other files' start-up code runs.
std::atomic<const Clock*> g_current{&kSystemClock};

// 0001-01-01T00:00:00Z and the last nanosecond of 9999, as constants so no
// initialisation order can reach them unset.
constexpr NanoCount kNanosPerSecond = 1'000'000'000;
// The 128-bit kNanosPerSecond widens the product; about -6.2e19 would not fit 64 bits.
constexpr TimePoint kFirstInstant{Nanos{-62'135'596'800 * kNanosPerSecond}};
// 253'402'300'800 is the first second of year 10000, hence the nanosecond taken off.
constexpr TimePoint kLastInstant{Nanos{253'402'300'800 * kNanosPerSecond - 1}};

// Fills from the right, so short values get leading zeros (7 in width 2 gives "07") and digits
// beyond `width` are lost. Needs a non-negative value and a width of at most 20.
void put_digits(std::string& out, std::int64_t value, int width) {
  char buffer[20];
  for (int i = width - 1; i >= 0; --i) {
    buffer[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buffer, static_cast<std::size_t>(width));
}

// Date and time of day up to the seconds, without the zone designator.
std::string format_seconds(TimePoint instant, std::int64_t& fraction) {
  // Outside 0001..9999 there is no RFC 3339 form; clamp so callers always get one.
  instant = std::clamp(instant, kFirstInstant, kLastInstant);
  // floor, not a truncating cast: one nanosecond before 1970 belongs to 1969-12-31 at 23:59:59,
  // where truncation would give day 0 and a negative time of day.
  const auto day_start = std::chrono::floor<days>(instant);
  const std::chrono::year_month_day date{
      sys_days{std::chrono::duration_cast<days>(day_start.time_since_epoch())}};
  const auto since_midnight = static_cast<std::int64_t>((instant - day_start).count());
  const std::int64_t seconds = since_midnight / 1'000'000'000;
  fraction = since_midnight % 1'000'000'000;

  std::string out;
  // The longest form is 19 characters up to the seconds, then a dot, nine digits and "Z".
  out.reserve(30);
  put_digits(out, static_cast<int>(date.year()), 4);
  out += '-';
  put_digits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  put_digits(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  put_digits(out, seconds / 3600, 2);
  out += ':';
  put_digits(out, seconds / 60 % 60, 2);
  out += ':';
  put_digits(out, seconds % 60, 2);
  return out;
}

// Reads exactly `count` ASCII digits at `pos`.
std::optional<int> take_digits(std::string_view text, std::size_t& pos, int count) {
  // `pos` never passes the end, so the subtraction cannot wrap. On failure `pos` stays where it
  // was.
  if (text.size() - pos < static_cast<std::size_t>(count)) return std::nullopt;
  int value = 0;
  for (int i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

// Moves on only after a match, so callers can try alternatives in a row, as with 'T' or 't'.
bool take_char(std::string_view text, std::size_t& pos, char expected) {
  if (pos >= text.size() || text[pos] != expected) return false;
  ++pos;
  return true;
}

}  // namespace

const Clock& system_clock() { return kSystemClock; }

TestClock::TestClock(TimePoint start) : now_(start) {}

TimePoint TestClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void TestClock::set(TimePoint instant) {
  std::lock_guard lock(mutex_);
  now_ = instant;
}

void TestClock::advance(Nanos by) {
  std::lock_guard lock(mutex_);
  now_ += by;
}

const Clock& current_clock() { return *g_current.load(std::memory_order_acquire); }

TimePoint utc_now() { return current_clock().now(); }

// exchange swaps and returns the old pointer in one step. Destroying an outer override first would
// bring back the system clock too early, and the inner one would then reinstate the outer clock.
ScopedClock::ScopedClock(const Clock& clock)
    : previous_(g_current.exchange(&clock, std::memory_order_acq_rel)) {}

ScopedClock::~ScopedClock() { g_current.store(previous_, std::memory_order_release); }

std::string format_rfc3339(TimePoint instant) {
  std::int64_t fraction = 0;
  std::string out = format_seconds(instant, fraction);
  out += 'Z';
  return out;
}

std::string format_rfc3339_nanos(TimePoint instant) {
  std::int64_t fraction = 0;
  std::string out = format_seconds(instant, fraction);
  out += '.';
  put_digits(out, fraction, 9);
  out += 'Z';
  return out;
}

std::string now_rfc3339() { return format_rfc3339(utc_now()); }

std::string now_rfc3339_nanos() { return format_rfc3339_nanos(utc_now()); }

std::optional<TimePoint> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  const auto year = take_digits(text, pos, 4);
  if (!year || *year == 0 || !take_char(text, pos, '-')) return std::nullopt;
  const auto month = take_digits(text, pos, 2);
  if (!month || !take_char(text, pos, '-')) return std::nullopt;
  const auto day = take_digits(text, pos, 2);
  if (!day || !(take_char(text, pos, 'T') || take_char(text, pos, 't'))) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{*year},
                                         std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  // Catches what two digits let through: month 13, April 31, or February 29 in 2023.
  if (!date.ok()) return std::nullopt;

  const auto hour = take_digits(text, pos, 2);
  if (!hour || *hour > 23 || !take_char(text, pos, ':')) return std::nullopt;
  const auto minute = take_digits(text, pos, 2);
  if (!minute || *minute > 59 || !take_char(text, pos, ':')) return std::nullopt;
  const auto second = take_digits(text, pos, 2);
  if (!second || *second > 59) return std::nullopt;

  std::int64_t nanos = 0;
  if (take_char(text, pos, '.')) {
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // A tenth digit rejects the text instead of being rounded away.
      if (++digits > 9) return std::nullopt;
      nanos = nanos * 10 + (text[pos++] - '0');
    }
    if (digits == 0) return std::nullopt;
    // Scales to nanoseconds: ".5" reads as 5 and becomes 500'000'000.
    for (; digits < 9; ++digits) nanos *= 10;
  }

  std::chrono::minutes offset{0};
  if (!(take_char(text, pos, 'Z') || take_char(text, pos, 'z'))) {
    int sign = 0;
    if (take_char(text, pos, '+')) {
      sign = 1;
    } else if (take_char(text, pos, '-')) {
      sign = -1;
    } else {
      return std::nullopt;
    }
    const auto offset_hour = take_digits(text, pos, 2);
    if (!offset_hour || *offset_hour > 23 || !take_char(text, pos, ':')) return std::nullopt;
    const auto offset_minute = take_digits(text, pos, 2);
    if (!offset_minute || *offset_minute > 59) return std::nullopt;
    // The sign covers hours and minutes: "-05:30" is -330 minutes, so 10:00 local becomes 15:30
    // UTC.
    offset = std::chrono::minutes{sign * (*offset_hour * 60 + *offset_minute)};
  }
  if (pos != text.size()) return std::nullopt;

  // Local time minus its offset from UTC is the UTC instant.
  return TimePoint{sys_days{date}} + std::chrono::hours{*hour} + std::chrono::minutes{*minute} +
         std::chrono::seconds{*second} + Nanos{nanos} - offset;
}

std::int64_t now_unix_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

}  // namespace quillmar
