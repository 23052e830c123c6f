/*
 * Picks the base URL and time-out for a request to one of two services. The normal answer comes
 * from build-time macros. With test hooks compiled in, an in-process override is tried first, then
 * an environment variable for the Bot API alone, and the built-in value last. Callers get a copy,
 * so a later override does not change a target already handed out.
 */
#include "unlock/notification_endpoints.h"

#include <cstdlib>
#include <mutex>
#include <optional>

namespace quillmar {
namespace {

using std::chrono::seconds;

EndpointTarget built_in(NotificationEndpoint which) {
  switch (which) {
    case NotificationEndpoint::kTelegramBotApi:
      return {QUILLMAR_TELEGRAM_API_BASE_URL, seconds{10}};
    case NotificationEndpoint::kClientContext:
      return {QUILLMAR_CLIENT_CONTEXT_BASE_URL, seconds{30}};
  }
  return {};
}

#ifdef QUILLMAR_TEST_HOOKS
std::mutex g_mutex;
// Indexed by the enumerator's value, so a third endpoint needs a larger array. Guarded by g_mutex.
std::optional<EndpointTarget> g_overrides[2];

// The whole application under test cannot be reached by the in-process
// override; its end-to-end runs name their Bot API stand-in here.
std::optional<EndpointTarget> environment_override(NotificationEndpoint which) {
  if (which != NotificationEndpoint::kTelegramBotApi) return std::nullopt;
  const char* url = std::getenv(kTelegramBaseUrlVariable);
  // A variable set to nothing counts as unset.
  if (url == nullptr || *url == '\0') return std::nullopt;
  return EndpointTarget{url, seconds{10}};
}
#endif

}  // namespace

EndpointTarget notification_endpoint(NotificationEndpoint which) {
#ifdef QUILLMAR_TEST_HOOKS
  {
    std::lock_guard lock(g_mutex);
    if (const auto& target = g_overrides[static_cast<int>(which)]) return *target;
  }
  if (auto target = environment_override(which)) return *target;
#endif
  return built_in(which);
}

#ifdef QUILLMAR_TEST_HOOKS
void set_endpoint_override_for_testing(NotificationEndpoint which, EndpointTarget target) {
  std::lock_guard lock(g_mutex);
  g_overrides[static_cast<int>(which)] = std::move(target);
}

void clear_endpoint_overrides_for_testing() {
  std::lock_guard lock(g_mutex);
  for (auto& target : g_overrides) target.reset();
}
#endif

}  // namespace quillmar
