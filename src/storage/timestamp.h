// The time texts of vault files and the work database: RFC 3339 in UTC with
// the offset written "+00:00" and 0, 3, 6 or 9 fraction digits.
#pragma once

#include <string>

#include "common/time.h"

namespace quillmar {

// As few fraction digits as show the instant exactly.
std::string format_rfc3339_offset(TimePoint instant);
std::string now_rfc3339_offset();

}  // namespace quillmar
