/*
 * Builds a fixed-width stamp for file names by cutting fields out of an RFC 3339 text at their
 * known positions.
 */
#include "storage/utc_stamp.h"

namespace quillmar {

std::string compact_utc_stamp(TimePoint instant, char separator) {
  // From "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ".
  const std::string full = format_rfc3339_nanos(instant);
  std::string out;
  out.reserve(19);
  // 2024-03-05T07:08:09.123456789Z with separator T gives 20240305T070809.123, which is 19
  // characters.
  out.append(full, 0, 4).append(full, 5, 2).append(full, 8, 2);
  out.push_back(separator);
  out.append(full, 11, 2).append(full, 14, 2).append(full, 17, 2);
  out.append(full, 19, 4);
  return out;
}

}  // namespace quillmar
