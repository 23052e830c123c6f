// The compact UTC stamps in backup and kept-copy file names.
#pragma once

#include <string>

#include "common/time.h"

namespace quillmar {

// "YYYYMMDD<separator>HHMMSS.mmm", milliseconds truncated.
std::string compact_utc_stamp(TimePoint instant, char separator);

}  // namespace quillmar
