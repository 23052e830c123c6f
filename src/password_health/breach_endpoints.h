// Where the breach checks send their requests: settings of the build.
// Builds with test hooks may point them at loopback stand-ins, in process or
// through the environment (the application under an end-to-end test); other
// builds cannot.
#pragma once

#include <string>

namespace quillmar {

enum class BreachEndpoint {
  kPasswordRange,    // path "/range"
  kBreachApi,        // the public breach API with the user's key, path "/api/v3"
  kExposureService,  // the product's own service, path "/api/v1/exposure"
};

// The base URL, as built (or overridden under test hooks).
std::string breach_endpoint(BreachEndpoint which);

#ifdef QUILLMAR_TEST_HOOKS
// Environment variables read by builds with test hooks when no in-process
// override is set; named as the CMake cache values they stand in for.
inline constexpr const char* kPasswordRangeUrlVariable = "QUILLMAR_PASSWORD_RANGE_BASE_URL";
inline constexpr const char* kBreachApiUrlVariable = "QUILLMAR_BREACH_API_BASE_URL";
inline constexpr const char* kExposureServiceUrlVariable = "QUILLMAR_EXPOSURE_SERVICE_BASE_URL";

void set_breach_endpoint_override_for_testing(BreachEndpoint which, std::string base_url);
void clear_breach_endpoint_overrides_for_testing();
#endif

}  // namespace quillmar
