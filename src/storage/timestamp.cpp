/*
 * Shortens a nanosecond UTC time text to whole groups of three fraction digits and swaps its Z for
 * a numeric offset.
 */
#include "storage/timestamp.h"

namespace quillmar {

std::string format_rfc3339_offset(TimePoint instant) {
  // "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ": keep 0, 3, 6 or 9 of the digits.
  std::string text = format_rfc3339_nanos(instant);
  const std::size_t dot = text.find('.');
  std::string_view digits(text.data() + dot + 1, 9);
  std::size_t keep = 9;
  while (keep > 0 && digits.substr(keep - 3, 3) == "000") keep -= 3;
  // Cuts the Z as well, and the dot too when no digits stay: .120000000Z becomes .120, while
  // .000000000Z disappears.
  text.resize(keep == 0 ? dot : dot + 1 + keep);
  text += "+00:00";
  return text;
}

std::string now_rfc3339_offset() { return format_rfc3339_offset(utc_now()); }

}  // namespace quillmar
