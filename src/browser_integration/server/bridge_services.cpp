#include "browser_integration/server/bridge_services.h"

#include <algorithm>

#include "common/time.h"

namespace quillmar {

std::int64_t bridge_now_seconds(const BridgeServices& services) {
  if (services.now_seconds) return std::max<std::int64_t>(services.now_seconds(), 0);
  return now_unix_seconds();
}

}  // namespace quillmar
