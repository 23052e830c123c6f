#include <nlohmann/json.hpp>
#include <utility>

#include "loopback_server.h"
#include "remote_unlock_stand_in/remote_unlock_stand_in.h"
#include "stand_in_control_support.h"

namespace quillmar::test_support {
namespace {

using Json = nlohmann::json;
using StandIn = RemoteUnlockStandIn;

// Tells three cases apart: {} gives nullopt, {"approve":false} gives false, and {"approve":null}
// is refused because null is present but not a boolean.
std::optional<bool> control_flag(const Json& body, const char* key) {
  // This test has to come first: operator[] on a const Json has undefined behaviour for a key that
  // is not there.
  if (!body.contains(key)) return std::nullopt;
  if (!body[key].is_boolean()) throw ControlRefusal{std::string(key) + " must be true or false"};
  return body[key].get<bool>();
}

// A field that is left out comes back as empty bytes, not as a refusal. add_vault then gets an
// empty string; program_test.cpp leaves out the key share that way and still receives one of 32
// bytes.
std::string control_bytes(const Json& body, const char* key) {
  const std::string text = control_text(body, key, false);
  if (text.empty()) return {};
  auto bytes = StandIn::base64_decode(text);
  if (!bytes) throw ControlRefusal{std::string(key) + " is not standard base64"};
  return *bytes;
}

// Json() is null, so an unset value still appears in the answer under its key and a reader need
// not test for the key first.
Json optional_json(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json();
}

}  // namespace

RemoteUnlockStandInControl::RemoteUnlockStandInControl(RemoteUnlockStandIn& stand_in)
    : stand_in_(stand_in) {
  StandIn& s = stand_in_;
  // Handlers copy this lambda because it is a local of the constructor. A query parameter that is
  // left out yields an empty id here, not an error.
  const auto ids = [](const httplib::Request& request) {
    return std::pair(request.get_param_value("account_id"), request.get_param_value("vault_id"));
  };

  server_.Post("/vaults", control_handler([&s](const Json& body, const httplib::Request&) {
                 const std::string account = control_text(body, "account_id");
                 const std::string vault = control_text(body, "vault_id");
                 const auto added = s.add_vault(
                     account, vault, control_bytes(body, "totp_secret_base64"),
                     control_bytes(body, "key_share_base64"),
                     static_cast<std::uint32_t>(control_number(body, "share_version", 1)));
                 // Tests whether the flag was given, not its value: false still reaches the
                 // setter, while a body without the flag leaves the vault as add_vault made it.
                 if (const auto required = control_flag(body, "device_binding_required")) {
                   s.set_device_binding_required(account, vault, *required);
                 }
                 // Answers from the stored vault, not from the request, so a caller that left out
                 // the share or the version learns what was filled in. Secret and share travel as
                 // base64 because raw bytes need not be valid UTF-8, which JSON text requires.
                 return Json{{"account_id", added.account_id},
                             {"vault_id", added.vault_id},
                             {"totp_secret_base64", StandIn::base64_encode(added.totp_secret)},
                             {"key_share_base64", StandIn::base64_encode(added.key_share)},
                             {"share_version", added.share_version}};
               }));

  server_.Post("/devices", control_handler([&s](const Json& body, const httplib::Request&) {
                 const std::string account = control_text(body, "account_id");
                 const std::string vault = control_text(body, "vault_id");
                 // Checked before the device is built, so an unknown vault is refused by name;
                 // program_test.cpp expects status 400 for it.
                 if (!s.vault(account, vault)) throw ControlRefusal{"no such vault"};
                 StandIn::Device device;
                 device.device_id = control_text(body, "device_id");
                 device.device_public_key = control_text(body, "device_public_key");
                 device.device_name = control_text(body, "device_name", false);
                 // The contains tests keep the defaults of Device for fields the caller leaves
                 // out; assigning without them would overwrite those defaults.
                 if (body.contains("platform")) device.platform = control_text(body, "platform");
                 if (body.contains("device_model")) {
                   device.device_model = control_text(body, "device_model");
                 }
                 if (body.contains("app_version")) {
                   device.app_version = control_text(body, "app_version");
                 }
                 s.register_device(account, vault, std::move(device));
                 return Json();
               }));

  server_.Post("/revoke", control_handler([&s](const Json& body, const httplib::Request&) {
                 s.revoke_device(control_text(body, "account_id"), control_text(body, "vault_id"),
                                 control_text(body, "device_id"));
                 return Json();
               }));

  // Gives a matching and a non-matching code for the same vault, so a driver can test success and
  // refusal without computing TOTP itself.
  server_.Post("/totp-code", control_handler([&s](const Json& body, const httplib::Request&) {
                 const std::string account = control_text(body, "account_id");
                 const std::string vault = control_text(body, "vault_id");
                 if (!s.vault(account, vault)) throw ControlRefusal{"no such vault"};
                 return Json{{"code", s.current_totp_code(account, vault)},
                             {"wrong_code", s.wrong_totp_code(account, vault)}};
               }));

  // Settings are independent and are applied in the order below. If a later field is refused, the
  // earlier ones are already in force.
  server_.Post(
      "/settings", control_handler([&s](const Json& body, const httplib::Request&) {
        if (body.contains("code_attempt_limit")) {
          s.set_code_attempt_limit(static_cast<int>(control_number(body, "code_attempt_limit", 5)));
        }
        if (body.contains("client_region")) {
          s.set_client_region(control_text(body, "client_region"));
        }
        if (body.contains("recovery_delay_seconds")) {
          s.set_recovery_delay(
              std::chrono::seconds(control_number(body, "recovery_delay_seconds", 0)));
        }
        return Json();
      }));

  server_.Post(
      "/clear-code-failures", control_handler([&s](const Json& body, const httplib::Request&) {
        // Lifts the rate limit: after too many wrong codes even a right one gets 429 until the
        // count is cleared.
        s.clear_code_failures(control_text(body, "account_id"), control_text(body, "vault_id"));
        return Json();
      }));

  // Both names are resolved before anything is queued, so a refused call leaves no fault behind. A
  // queued fault serves one request: with a 502 on unlock_challenge, the first challenge gets 502
  // and the next is answered normally.
  server_.Post("/faults", control_handler([&s](const Json& body, const httplib::Request&) {
                 const auto route = StandIn::route_from_name(control_text(body, "route"));
                 if (!route) throw ControlRefusal{"unknown route"};
                 const auto kind = StandIn::fault_kind_from_name(control_text(body, "kind"));
                 if (!kind) throw ControlRefusal{"unknown fault kind"};
                 StandIn::Fault fault;
                 fault.kind = *kind;
                 fault.status = static_cast<int>(control_number(body, "status", 500));
                 fault.body = control_text(body, "body", false);
                 s.add_fault(*route, std::move(fault));
                 return Json();
               }));

  server_.Post("/release-held", control_handler([&s](const Json&, const httplib::Request&) {
                 s.release_held();
                 return Json();
               }));

  // The flag has no default, since guessing would approve or reject by accident. The test below is
  // on presence, so {"approve":false} passes it and rejects the request.
  server_.Post("/decide", control_handler([&s](const Json& body, const httplib::Request&) {
                 const auto approve = control_flag(body, "approve");
                 if (!approve) throw ControlRefusal{"approve required"};
                 // The result is passed on instead of assumed: the call returns false, for
                 // example, when the token issuer gives no tokens for an approval.
                 return Json{{"decided", s.decide_authorization_request(
                                             control_text(body, "request_id"), *approve)}};
               }));

  // Ends a request without waiting for its lifetime; afterwards its status reads "expired" and
  // decisions on it get 410.
  server_.Post("/expire", control_handler([&s](const Json& body, const httplib::Request&) {
                 s.expire_authorization_request(control_text(body, "request_id"));
                 return Json();
               }));

  server_.Post("/clear-journal", control_handler([&s](const Json&, const httplib::Request&) {
                 s.clear_journal();
                 return Json();
               }));

  server_.Get("/journal", [&s](const httplib::Request&, httplib::Response& response) {
    Json journal = Json::array();
    for (const auto& recorded : s.journal()) {
      Json headers = Json::object();
      // A JSON object holds one value per name, so if a header name is repeated the last value
      // read is the one shown.
      for (const auto& [name, value] : recorded.headers) headers[name] = value;
      // Bodies are JSON text from the client; other bytes are shown lossily.
      journal.push_back({{"method", recorded.method},
                         {"target", recorded.target},
                         {"headers", headers},
                         {"body", recorded.body}});
    }
    // The default error handler would throw on bytes that are not UTF-8; replace writes U+FFFD for
    // them, so one odd body cannot make the whole journal unreadable. The -1 gives compact output.
    response.set_content(journal.dump(-1, ' ', false, Json::error_handler_t::replace),
                         "application/json");
  });

  server_.Get("/devices", [&s, ids](const httplib::Request& request, httplib::Response& response) {
    const auto [account, vault] = ids(request);
    Json list = Json::array();
    for (const auto& device : s.devices(account, vault)) {
      // Revoked devices are listed too, with their flag set, unlike the service's own device list,
      // which leaves them out.
      list.push_back({{"device_id", device.device_id},
                      {"device_name", device.device_name},
                      {"device_public_key", device.device_public_key},
                      {"platform", device.platform},
                      {"device_model", device.device_model},
                      {"app_version", device.app_version},
                      {"last_public_ip", device.last_public_ip},
                      {"approximate_region", device.approximate_region},
                      {"last_seen_at", optional_json(device.last_seen_at)},
                      {"created_at", device.created_at},
                      {"revoked", device.revoked}});
    }
    response.set_content(list.dump(), "application/json");
  });

  server_.Get("/attempts", [&s, ids](const httplib::Request& request, httplib::Response& response) {
    const auto [account, vault] = ids(request);
    Json list = Json::array();
    for (const auto& attempt : s.attempts(account, vault)) {
      list.push_back({{"request_id", attempt.request_id},
                      {"device_id", optional_json(attempt.device_id)},
                      {"ip", attempt.ip},
                      {"success", attempt.success},
                      {"failure_reason_code", optional_json(attempt.failure_reason_code)},
                      {"created_at", attempt.created_at}});
    }
    response.set_content(list.dump(), "application/json");
  });

  server_.Get("/requests", [&s, ids](const httplib::Request& request, httplib::Response& response) {
    const auto [account, vault] = ids(request);
    Json list = Json::array();
    for (const auto& pending : s.authorization_requests(account, vault)) {
      // The matching number stands beside the choices, so a driver can play the approving device
      // and send the right number, or a wrong one on purpose.
      list.push_back({{"request_id", pending.request_id},
                      {"status", pending.status},
                      {"device_id", pending.device.device_id},
                      {"device_name", pending.device.device_name},
                      {"matching_number", pending.matching_number},
                      {"choices", pending.choices},
                      {"recovery_method", optional_json(pending.recovery_method)},
                      {"recovery_available_at", optional_json(pending.recovery_available_at)},
                      {"created_at", pending.created_at},
                      {"expires_at", pending.expires_at},
                      {"handled_at", optional_json(pending.handled_at)}});
    }
    response.set_content(list.dump(), "application/json");
  });

  // Wrapped in control_handler although it is a GET, because it can refuse. An unknown vault is a
  // refusal, while a known vault with no binding answers null for both fields.
  server_.Get("/telegram-binding",
              control_handler([&s, ids](const Json&, const httplib::Request& request) {
                const auto [account, vault] = ids(request);
                const auto held = s.vault(account, vault);
                if (!held) throw ControlRefusal{"no such vault"};
                return Json{{"bot_token", optional_json(held->telegram_bot_token)},
                            {"chat_id", optional_json(held->telegram_chat_id)}};
              }));

  server_.Get("/telegram-messages", [&s](const httplib::Request&, httplib::Response& response) {
    Json list = Json::array();
    for (const auto& message : s.telegram_messages()) {
      list.push_back(
          {{"bot_token", message.bot_token}, {"chat_id", message.chat_id}, {"text", message.text}});
    }
    response.set_content(list.dump(), "application/json");
  });

  // Comes last so that the handlers are in place before the thread starts to serve requests.
  port_ = listen_on_loopback(server_, thread_);
}

// stop() ends the listening loop and join() waits for the thread to leave it. A std::thread
// destroyed while joinable ends the process; the joinable test covers the case where no thread was
// started.
RemoteUnlockStandInControl::~RemoteUnlockStandInControl() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace quillmar::test_support
