/*
 * Supplies the time in whole seconds, from an injected clock or the system's, each clamped
 * separately so neither path yields a negative.
 */
#include "browser_integration/server/bridge_services.h"

#include <algorithm>
#include <chrono>

namespace quillmar {

std::int64_t now_unix_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // The cast drops the fraction, so 12.9 seconds gives 12.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

std::int64_t bridge_now_seconds(const BridgeServices& services) {
  if (services.now_seconds) return std::max<std::int64_t>(services.now_seconds(), 0);
  return now_unix_seconds();
}

}  // namespace quillmar
