/*
 * Resolves the base URL of a breach service when it is asked for. An ordinary build returns the
 * value compiled in. With test hooks an override set in the process comes first, then the
 * environment, then the compiled value. Nothing is cached, so a changed override applies from the
 * next call on.
 */
#include "password_health/breach_endpoints.h"

#include <cstdlib>
#include <mutex>
#include <optional>

namespace quillmar {
namespace {

std::string built_in_endpoint(BreachEndpoint which) {
  switch (which) {
    case BreachEndpoint::kPasswordRange:
      return QUILLMAR_PASSWORD_RANGE_BASE_URL;
    case BreachEndpoint::kBreachApi:
      return QUILLMAR_BREACH_API_BASE_URL;
    case BreachEndpoint::kExposureService:
      return QUILLMAR_EXPOSURE_SERVICE_BASE_URL;
  }
  return {};
}

#ifdef QUILLMAR_TEST_HOOKS
// Guards the overrides, which a test may change while another thread resolves a URL.
std::mutex g_breach_endpoint_mutex;
// Indexed by the enumerator's value, so a further endpoint needs a further slot here.
std::optional<std::string> g_breach_endpoint_overrides[3];

// The application under an end-to-end test is reached only through its
// environment.
std::optional<std::string> breach_environment_override(BreachEndpoint which) {
  const char* name = kPasswordRangeUrlVariable;
  if (which == BreachEndpoint::kBreachApi) name = kBreachApiUrlVariable;
  if (which == BreachEndpoint::kExposureService) name = kExposureServiceUrlVariable;
  const char* url = std::getenv(name);
  // A variable that is set but empty counts as unset and falls through to the built-in URL.
  if (url == nullptr || *url == '\0') return std::nullopt;
  return std::string(url);
}
#endif

}  // namespace

std::string breach_endpoint(BreachEndpoint which) {
#ifdef QUILLMAR_TEST_HOOKS
  {
    std::lock_guard lock(g_breach_endpoint_mutex);
    // The returned string is copied while the lock is held, so a later clear cannot affect it.
    if (const auto& url = g_breach_endpoint_overrides[static_cast<int>(which)]) return *url;
  }
  if (auto url = breach_environment_override(which)) return *url;
#endif
  return built_in_endpoint(which);
}

#ifdef QUILLMAR_TEST_HOOKS
void set_breach_endpoint_override_for_testing(BreachEndpoint which, std::string base_url) {
  std::lock_guard lock(g_breach_endpoint_mutex);
  g_breach_endpoint_overrides[static_cast<int>(which)] = std::move(base_url);
}

void clear_breach_endpoint_overrides_for_testing() {
  std::lock_guard lock(g_breach_endpoint_mutex);
  for (auto& url : g_breach_endpoint_overrides) url.reset();
}
#endif

}  // namespace quillmar
