#include <sodium.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "hosted_sync_stand_in/hosted_sync_stand_in.h"
#include "loopback_server.h"
#include "stand_in_control_support.h"

namespace quillmar::test_support {
namespace {

using Json = nlohmann::json;

// Takes padded standard base64 only: with no ignore list and no end pointer given, libsodium fails
// on any stray character, a line break included, and that becomes a refusal.
std::string decoded_ciphertext(const Json& body) {
  const std::string text = control_text(body, "ciphertext_base64");
  // An upper bound for the decoder, not the real size: 8 characters give a 9-byte buffer although
  // they decode to at most 6 bytes. The resize below cuts it to the length the decoder reports.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    throw ControlRefusal{"ciphertext_base64 is not base64"};
  }
  out.resize(length);
  return out;
}

// ENCODED_LEN counts the terminating NUL that libsodium writes, so the last byte is dropped at the
// end: 3 bytes need a buffer of 5 and give 4 characters, and empty input gives an empty string.
std::string encoded(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Shared by the current copy and the history entries. Only history versions have an id, so the key
// is left out for the current copy instead of being sent empty.
Json version_json(const HostedSyncStandIn::Version& version) {
  Json json = Json::object();
  if (!version.id.empty()) json["id"] = version.id;
  json["ciphertext_base64"] = encoded(version.bytes);
  json["sha256_hash"] = version.sha256_hash;
  json["size_bytes"] = version.size_bytes;
  json["version_tag"] = version.version_tag;
  json["updated_at"] = version.updated_at;
  json["generation"] = version.generation;
  json["schema"] = version.schema;
  return json;
}

}  // namespace

HostedSyncStandInControl::HostedSyncStandInControl(HostedSyncStandIn& stand_in)
    : stand_in_(stand_in) {
  using Fault = HostedSyncStandIn::Fault;
  HostedSyncStandIn& s = stand_in_;

  server_.Post("/sync-token", control_handler([&s](const Json& body, const httplib::Request&) {
                 s.set_sync_token(control_text(body, "sync_token"));
                 return Json();
               }));

  server_.Post("/vaults", control_handler([&s](const Json& body, const httplib::Request&) {
                 const std::string account = control_text(body, "account_id");
                 const std::string vault = control_text(body, "vault_id");
                 // The presence of the key decides, not its content: with it the vault gets a
                 // current copy, without it the vault exists but has none, ready for a first
                 // upload.
                 if (body.contains("ciphertext_base64")) {
                   s.seed_vault(account, vault, decoded_ciphertext(body),
                                control_number(body, "generation", 0),
                                static_cast<std::uint32_t>(control_number(body, "schema", 0)),
                                control_text(body, "version_tag", false));
                 } else {
                   s.add_vault(account, vault);
                 }
                 // Comes after the vault has been seeded or added, so the secret is bound to a
                 // vault that already exists. An absent or empty secret leaves the binding alone.
                 const std::string secret = control_text(body, "totp_secret_base64", false);
                 if (!secret.empty()) s.bind_totp_secret(account, vault, secret);
                 return Json();
               }));

  server_.Post("/device-tokens", control_handler([&s](const Json& body, const httplib::Request&) {
                 const auto pair = s.issue_device_tokens(control_text(body, "account_id"),
                                                         control_text(body, "vault_id"),
                                                         control_text(body, "device_id"));
                 return Json{{"backup_upload_token", pair.backup_upload_token},
                             {"device_sync_token", pair.device_sync_token}};
               }));

  server_.Post("/totp-code", control_handler([](const Json& body, const httplib::Request&) {
                 const std::string secret = control_text(body, "totp_secret_base64");
                 return Json{{"code", HostedSyncStandIn::current_code(secret)},
                             {"wrong_code", HostedSyncStandIn::wrong_code(secret)}};
               }));

  server_.Post("/flags", control_handler([&s](const Json& body, const httplib::Request&) {
                 const std::string account = control_text(body, "account_id");
                 const std::string vault = control_text(body, "vault_id");
                 // Tells an absent flag from a false one, so {"frozen": false} lifts the freeze
                 // while a body without the key changes nothing. The contains check must come
                 // first, because operator[] on a const Json requires the key to exist.
                 const auto flag = [&](const char* key) -> std::optional<bool> {
                   if (!body.contains(key)) return std::nullopt;
                   if (!body[key].is_boolean())
                     throw ControlRefusal{std::string(key) + " must be true or false"};
                   return body[key].get<bool>();
                 };
                 // Tests whether the optional holds a value; the flag's own value is the
                 // dereferenced one passed on.
                 if (const auto frozen = flag("frozen"))
                   s.set_writes_frozen(account, vault, *frozen);
                 if (const auto rollout = flag("rollout_enabled")) {
                   s.set_rollout_enabled(account, vault, *rollout);
                 }
                 if (body.contains("current_schema")) {
                   s.set_current_schema(
                       account, vault,
                       static_cast<std::uint32_t>(control_number(body, "current_schema", 0)));
                 }
                 return Json();
               }));

  server_.Post("/revoke", control_handler([&s](const Json& body, const httplib::Request&) {
                 const std::string account = control_text(body, "account_id");
                 const std::string vault = control_text(body, "vault_id");
                 const std::string device = control_text(body, "device_id");
                 // With after_requests 2, the vault's next two requests still find the device
                 // valid and the third is refused. Without the key the device is revoked at once.
                 if (body.contains("after_requests")) {
                   s.revoke_device_after(account, vault, device,
                                         control_number(body, "after_requests", 0));
                 } else {
                   s.revoke_device(account, vault, device);
                 }
                 return Json();
               }));

  // Both names are resolved before anything is queued, so an unknown one adds no fault. Posting
  // twice for one route queues two faults, which fire in that order.
  server_.Post("/faults", control_handler([&s](const Json& body, const httplib::Request&) {
                 const auto route = HostedSyncStandIn::route_from_name(control_text(body, "route"));
                 if (!route) throw ControlRefusal{"unknown route"};
                 const auto kind =
                     HostedSyncStandIn::fault_kind_from_name(control_text(body, "kind"));
                 if (!kind) throw ControlRefusal{"unknown fault kind"};
                 Fault fault;
                 fault.kind = *kind;
                 // Status, body and hold are filled in whatever the kind, with defaults for absent
                 // keys, so a bare status fault answers 500.
                 fault.status = static_cast<int>(control_number(body, "status", 500));
                 fault.body = control_text(body, "body", false);
                 fault.hold = std::chrono::milliseconds(control_number(body, "hold_ms", 0));
                 s.add_fault(*route, std::move(fault));
                 return Json();
               }));

  // Nothing is written at this point: the version is kept until the next upload to the vault and
  // becomes the current copy just before that upload is judged, which lets a test provoke a
  // generation conflict.
  server_.Post("/another-device", control_handler([&s](const Json& body, const httplib::Request&) {
                 s.write_by_another_device_before_next_upload(
                     control_text(body, "account_id"), control_text(body, "vault_id"),
                     decoded_ciphertext(body), control_number(body, "generation", 0));
                 return Json();
               }));

  server_.Post("/network", control_handler([&s](const Json& body, const httplib::Request&) {
                 const auto offline = body.find("offline");
                 if (offline == body.end() || !offline->is_boolean()) {
                   throw ControlRefusal{"offline must be true or false"};
                 }
                 if (!s.set_offline(offline->get<bool>())) throw ControlRefusal{"port taken"};
                 return Json();
               }));

  server_.Get("/journal", [&s](const httplib::Request&, httplib::Response& response) {
    Json journal = Json::array();
    // requests() returns a copy, so requests arriving meanwhile do not disturb the loop.
    for (const auto& recorded : s.requests()) {
      Json headers = Json::object();
      // The headers are a multimap but a JSON object holds one value per name, so of a header
      // repeated under the same spelling only the last value is reported.
      for (const auto& [name, value] : recorded.headers) headers[name] = value;
      journal.push_back({{"method", recorded.method},
                         {"target", recorded.target},
                         {"headers", headers},
                         {"body", recorded.body}});
    }
    response.set_content(journal.dump(), "application/json");
  });

  server_.Get("/vault", [&s](const httplib::Request& request, httplib::Response& response) {
    const std::string account = request.get_param_value("account_id");
    const std::string vault = request.get_param_value("vault_id");
    Json answer = Json::object();
    const auto current = s.current(account, vault);
    // A default-constructed Json is null, which is how a vault without a current copy is shown.
    answer["current"] = current ? version_json(*current) : Json();
    // Set to an array up front so that an empty history is written as [] and not left out.
    answer["history"] = Json::array();
    for (const auto& version : s.history(account, vault)) {
      answer["history"].push_back(version_json(version));
    }
    response.set_content(answer.dump(), "application/json");
  });

  // Done last, so every route is registered before the server thread can take a request.
  port_ = listen_on_loopback(server_, thread_);
}

// The stop has to come before the join, since the thread stays in its listen loop until then. The
// joinable check covers a server whose thread never started; destroying a thread that is still
// joinable would end the program.
HostedSyncStandInControl::~HostedSyncStandInControl() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace quillmar::test_support
