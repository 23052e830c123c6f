// The control paths of the stand-in programs: JSON bodies in, JSON answers
// out, a body the path cannot use answered 400 with its reason.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace quillmar::test_support {

// A control body that cannot be used.
struct ControlRefusal {
  std::string message;
};

inline std::string control_text(const nlohmann::json& body, const char* key, bool required = true) {
  if (!body.contains(key)) {
    if (required) throw ControlRefusal{std::string(key) + " required"};
    return {};
  }
  if (!body[key].is_string()) throw ControlRefusal{std::string(key) + " must be text"};
  return body[key].get<std::string>();
}

inline std::uint64_t control_number(const nlohmann::json& body, const char* key,
                                    std::uint64_t fallback) {
  if (!body.contains(key)) return fallback;
  if (!body[key].is_number_unsigned()) {
    throw ControlRefusal{std::string(key) + " must be a number"};
  }
  return body[key].get<std::uint64_t>();
}

// Parses the body, runs `act` and answers its JSON (an empty object when it
// gives none); a refused body answers 400.
template <typename Act>
httplib::Server::Handler control_handler(Act act) {
  return [act](const httplib::Request& request, httplib::Response& response) {
    try {
      const nlohmann::json body =
          nlohmann::json::parse(request.body.empty() ? "{}" : request.body, nullptr, false);
      if (!body.is_object()) throw ControlRefusal{"the body must be a JSON object"};
      const nlohmann::json answer = act(body, request);
      response.set_content(answer.is_null() ? "{}" : answer.dump(), "application/json");
    } catch (const ControlRefusal& refused) {
      response.status = 400;
      response.set_content(nlohmann::json{{"error", refused.message}}.dump(), "application/json");
    }
  };
}

}  // namespace quillmar::test_support
