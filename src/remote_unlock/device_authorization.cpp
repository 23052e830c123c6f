/*
 * Carries a computer's request to be approved as a device of a vault, from the first post to the
 * final state. begin_device_authorization sends the device's details and keeps the returned
 * request id and secret in the secure store as a pending item, one per vault.
 * device_authorization_status loads that item, asks the service how the request stands, and on
 * approval stores the tokens, raises the sync prompt and removes the item. Without a successful
 * start there is no pending item, and the status call fails as not found.
 * pending_authorization_exchange sends further actions on the same request, proved by the same
 * secret.
 */
#include "remote_unlock/device_authorization.h"

#include <utility>

#include "common/json/codec.h"
#include "common/json/object_codecs.h"
#include "common/json/secret_text_codec.h"
#include "common/json/value.h"
#include "common/json/writer.h"
#include "common/text.h"
#include "platform/secure_store.h"
#include "platform/secure_store_json.h"
#include "remote_unlock/device_credentials.h"
#include "remote_unlock/service_frame.h"
#include "remote_unlock/signed_requests.h"
#include "server_sync/device_sync_credentials.h"
#include "server_sync/device_sync_state.h"
#include "server_sync/sync_requests.h"
#include "server_sync/sync_settings.h"
#include "vault/login_history.h"

namespace quillmar {
namespace device_authorization_codec {

// The status keys and the two tokens as one flat object: the service puts
// them side by side.
struct StatusEnvelopeFields {
  std::string request_id;
  std::string status;
  std::optional<std::string> recovery_method;
  std::optional<std::string> recovery_available_at;
  std::string expires_at;
  std::optional<std::string> handled_at;
  // Both tokens are empty strings unless the answer carries them.
  std::string device_sync_token;
  std::string backup_upload_token;

  // Declaring a destructor suppresses the implicit move, so passing this struct on copies it, and
  // each copy wipes its own tokens when it ends.
  ~StatusEnvelopeFields() {
    wipe(device_sync_token);
    wipe(backup_upload_token);
  }
};

}  // namespace device_authorization_codec

namespace json {

// One table for both directions: write_json and the loader go through it, so a key renamed here no
// longer matches items already stored.
template <>
struct Describe<DeviceAuthorizationPendingSecret> {
  using T = DeviceAuthorizationPendingSecret;
  static constexpr std::string_view name = "struct DeviceAuthorizationPendingSecret";
  static constexpr auto fields = std::make_tuple(
      required("request_id", &T::request_id),
      objects_only::required_with<SecretTextCodec>("request_secret", &T::request_secret),
      required("server_url", &T::server_url), required("account_id", &T::account_id),
      required("vault_id", &T::vault_id));
};

// Used here for reading. The write side is done by hand in write_json, because this table includes
// the request secret.
template <>
struct Describe<DeviceAuthorizationStart> {
  using T = DeviceAuthorizationStart;
  static constexpr std::string_view name = "struct StartEnvelope";
  static constexpr auto fields = std::make_tuple(
      required("request_id", &T::request_id),
      objects_only::required_with<SecretTextCodec>("request_secret", &T::request_secret),
      required("matching_number", &T::matching_number), required("expires_at", &T::expires_at));
};

// Has no token keys, so writing a status through it cannot put a token in the output.
template <>
struct Describe<DeviceAuthorizationStatus> {
  using T = DeviceAuthorizationStatus;
  static constexpr std::string_view name = "struct DeviceAuthorizationStatus";
  static constexpr auto fields =
      std::make_tuple(required("request_id", &T::request_id), required("status", &T::status),
                      field("recovery_method", &T::recovery_method),
                      field("recovery_available_at", &T::recovery_available_at),
                      required("expires_at", &T::expires_at), field("handled_at", &T::handled_at));
};

// The status keys again plus the two tokens, which are not marked required. A key added to the
// status table has to be added here and moved across in read_device_authorization_status_envelope
// as well.
template <>
struct Describe<device_authorization_codec::StatusEnvelopeFields> {
  using T = device_authorization_codec::StatusEnvelopeFields;
  static constexpr std::string_view name = "struct DeviceAuthorizationStatus";
  static constexpr auto fields =
      std::make_tuple(required("request_id", &T::request_id), required("status", &T::status),
                      field("recovery_method", &T::recovery_method),
                      field("recovery_available_at", &T::recovery_available_at),
                      required("expires_at", &T::expires_at), field("handled_at", &T::handled_at),
                      field("device_sync_token", &T::device_sync_token),
                      field("backup_upload_token", &T::backup_upload_token));
};

}  // namespace json

namespace {

constexpr std::string_view kStartPath = "/v1/device-authorization/requests";
// Ends in a slash, so what is appended must not begin with one; pending_authorization_exchange
// strips leading slashes for that reason.
constexpr std::string_view kActionPrefix = "/v1/device-authorization/";
constexpr std::string_view kEnablePromptStatus = "automatic_enable_prompt";

// One whole value of T (object or array form).
template <class T>
Result<T> read_whole_struct(std::string_view bytes) {
  json::Reader reader(bytes);
  T value{};
  if (auto s = json::read_struct<T>(reader, value); !s) return Err{std::move(s).error()};
  // The value is handed out only if the input also ends properly after it.
  if (auto s = reader.finish(); !s) return Err{std::move(s).error()};
  return value;
}

void write_start_member(std::string& out, std::string_view key, std::string_view value) {
  json::write_key(out, key);
  json::write_string(out, value);
}

// The members in ascending key order.
std::string start_request_body(std::string_view account_id, std::string_view vault_id,
                               const LocalDeviceCredential& credential,
                               const LocalDeviceInfo& info) {
  // The order is kept by hand, nothing sorts it: "account_id" precedes "app_version" because 'c'
  // is below 'p'. Put a new member at its sorted place. The private key is not among the members.
  const std::pair<std::string_view, std::string_view> members[] = {
      {"account_id", account_id},
      {"app_version", info.app_version},
      {"device_id", credential.device_id},
      {"device_model", info.device_model},
      {"device_name", credential.device_name},
      {"device_public_key", credential.device_public_key},
      {"platform", info.platform},
      {"vault_id", vault_id},
  };
  std::string body = "{";
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) body += ',';
    first = false;
    write_start_member(body, key, value);
  }
  body += '}';
  return body;
}

// Refuses control bytes, which could break a header line, except tab: 0x0a and 0x7f are refused,
// while 0x09, 0x20 and 0x80 pass. The parameter is unsigned so that bytes from 0x80 up do not
// compare as negative.
bool is_refused_header_byte(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

}  // namespace

SecretString DeviceAuthorizationPendingSecret::write_json() const {
  // The room is worked out from the same five values that are written below; a new member belongs
  // in this list as well as in the key table.
  const std::size_t room =
      secret_json_room(96, {request_id, request_secret.view(), server_url, account_id, vault_id});
  return write_secret_json(room, [&](std::string& out) {
    json::write_struct<DeviceAuthorizationPendingSecret>(out, *this);
  });
}

Result<DeviceAuthorizationPendingSecret> DeviceAuthorizationPendingSecret::from_json_bytes(
    std::string_view bytes) {
  return read_whole_struct<DeviceAuthorizationPendingSecret>(bytes);
}

Result<DeviceAuthorizationStart> DeviceAuthorizationStart::from_json_bytes(std::string_view bytes) {
  return read_whole_struct<DeviceAuthorizationStart>(bytes);
}

// Written by hand to leave request_secret out: the result holds just the request id, the matching
// number and the expiry time.
void DeviceAuthorizationStart::write_json(std::string& out) const {
  out += '{';
  write_start_member(out, "request_id", request_id);
  out += ',';
  write_start_member(out, "matching_number", matching_number);
  out += ',';
  write_start_member(out, "expires_at", expires_at);
  out += '}';
}

Result<DeviceAuthorizationStatus> DeviceAuthorizationStatus::from_json_bytes(
    std::string_view bytes) {
  return read_whole_struct<DeviceAuthorizationStatus>(bytes);
}

void DeviceAuthorizationStatus::write_json(std::string& out) const {
  json::write_struct<DeviceAuthorizationStatus>(out, *this);
}

// The name depends on the vault id alone, so save, load and delete must be given the same text.
// The begin and status calls both trim the id first for this reason.
std::string device_authorization_pending_item_name(std::string_view vault_id) {
  return secure_store_key(kDeviceAuthorizationPendingItemPrefix, vault_id);
}

Status save_device_authorization_pending_secret(const DeviceAuthorizationPendingSecret& secret) {
  SecretString text = secret.write_json();
  if (auto s =
          store_secret_json_item(device_authorization_pending_item_name(secret.vault_id), text);
      !s) {
    // The store's own error is dropped for one fixed code.
    return fail(std::string(kDeviceAuthorizationSecureStoreFailed));
  }
  return {};
}

Result<DeviceAuthorizationPendingSecret> load_device_authorization_pending_secret(
    std::string_view vault_id) {
  // The result has two layers: a failed outer result means the item could not be read, an empty
  // inner one that there is no such item. The two get different codes below, so a caller can tell
  // a store problem from a request that was never started.
  auto item = read_secret_json_item<DeviceAuthorizationPendingSecret>(
      device_authorization_pending_item_name(vault_id), [](json::Reader& reader) {
        DeviceAuthorizationPendingSecret value;
        auto s = json::read_struct<DeviceAuthorizationPendingSecret>(reader, value);
        return s ? Result<DeviceAuthorizationPendingSecret>(std::move(value))
                 : Result<DeviceAuthorizationPendingSecret>(Err{std::move(s).error()});
      });
  if (!item) return fail(std::string(kDeviceAuthorizationSecureStoreFailed));
  if (!*item) return fail(std::string(kDeviceAuthorizationRequestNotFound));
  return std::move(**item);
}

Status delete_device_authorization_pending_secret(std::string_view vault_id) {
  // Passes the store's error on unchanged, unlike save and load, which replace it.
  return secure_store_delete(device_authorization_pending_item_name(vault_id));
}

// Checks the whole secret before adding anything, so on false `headers` is unchanged. An empty
// secret passes the check and is added as an empty value.
bool with_device_request_secret(std::vector<std::pair<std::string, SecretString>>& headers,
                                std::string_view request_secret) {
  for (const char c : request_secret) {
    if (is_refused_header_byte(static_cast<unsigned char>(c))) return false;
  }
  headers.emplace_back(std::string(kDeviceRequestSecretHeader), SecretString(request_secret));
  return true;
}

Result<DeviceAuthorizationStatusEnvelope> read_device_authorization_status_envelope(
    std::string_view body) {
  auto fields =
      json::objects_only::read_answer<device_authorization_codec::StatusEnvelopeFields>(body);
  if (!fields) return Err{std::move(fields).error()};
  DeviceAuthorizationStatusEnvelope out;
  // The flat object is split again here into status and tokens, which lets callers hand on the
  // status by itself.
  out.status.request_id = std::move(fields->request_id);
  out.status.status = std::move(fields->status);
  out.status.recovery_method = std::move(fields->recovery_method);
  out.status.recovery_available_at = std::move(fields->recovery_available_at);
  out.status.expires_at = std::move(fields->expires_at);
  out.status.handled_at = std::move(fields->handled_at);
  // Copied rather than moved: the originals stay in `fields`, whose destructor wipes them.
  out.tokens.device_sync_token = fields->device_sync_token;
  out.tokens.backup_upload_token = fields->backup_upload_token;
  return out;
}

std::string device_request_path(std::string_view request_id, std::string_view action) {
  // For an id that needs no encoding, such as "r1", and the action "status" this gives
  // "requests/r1/status", with no leading slash as kActionPrefix expects.
  return "requests/" + encoded_vault_path_segment(request_id) + "/" + std::string(action);
}

Result<std::string> pending_authorization_exchange(const DeviceAuthorizationPendingSecret& pending,
                                                   std::string_view path,
                                                   const nlohmann::json& body) {
  // Uses the server address saved with the request, so the secret goes to the service recorded
  // when the request began.
  auto api = remote_api_base_url(pending.server_url);
  if (!api) return Err{std::move(api).error()};
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::pair<std::string, SecretString>> headers;
  // Both checks come before anything is sent. A secret that cannot be a header value gets the same
  // code as a missing HTTP client.
  if (!with_device_request_secret(headers, pending.request_secret.view()) ||
      !platform::http_client_available()) {
    return fail(std::string(kDeviceAuthorizationUnavailable));
  }
  std::string text;
  json::write_value(text, body);
  RemoteServiceCall call(kRemoteServiceTimeout, kRemoteServiceTimeout);
  // A path of "/requests/r1/x" has lost its slash by now and is posted to
  // "/v1/device-authorization/requests/r1/x".
  RemoteAnswer answer = call.answer(call.post(*api, std::string(kActionPrefix) + std::string(path),
                                              std::move(text), std::move(headers)));
  const long status = answer.status;
  // Status 0 stands for no HTTP answer at all, so it is handled before the real status codes.
  if (status == 0) return fail(std::string(kDeviceAuthorizationUnavailable));
  if (answer.success()) {
    // A success without a body counts as invalid, since callers need the JSON.
    if (!answer.body) return fail(std::string(kDeviceAuthorizationInvalid));
    std::string received = std::move(*answer.body);
    return received;
  }
  // From here on the status picks the code: 401 and 403 mean the secret was not accepted, 410 that
  // the request has run out, 423 that a waiting period still holds. Others, for example 500, end
  // as rejected.
  if (status == 401 || status == 403) {
    return fail(std::string(kDeviceAuthorizationVerificationFailed));
  }
  if (status == 410) return fail(std::string(kDeviceAuthorizationExpired));
  if (status == 423) return fail(std::string(kDeviceAuthorizationWaitingPeriod));
  return fail(std::string(kDeviceAuthorizationRejected));
}

Result<DeviceAuthorizationStatusEnvelope> post_pending_authorization_action(
    const DeviceAuthorizationPendingSecret& pending, std::string_view path,
    const nlohmann::json& body) {
  auto received = pending_authorization_exchange(pending, path, body);
  if (!received) return Err{std::move(received).error()};
  auto envelope = read_device_authorization_status_envelope(*received);
  // The body can hold the tokens in plain text. It is wiped before the parse result is checked, so
  // a malformed answer is wiped too.
  wipe(*received);
  if (!envelope) return fail(std::string(kDeviceAuthorizationInvalid));
  return envelope;
}

Status mark_device_sync_enable_prompt(std::string_view vault_id, std::string_view server_url,
                                      std::string_view account_id) {
  auto loaded = load_device_sync_state(vault_id);
  if (!loaded) return Err{std::move(loaded).error()};
  // A user who turned automatic sync off is not prompted again: the stored state stays as it is
  // and the call still succeeds.
  if (*loaded && (*loaded)->automatic_user_disabled) return {};
  // Starts from the stored state when there is one, so fields not set below keep their values.
  LocalDeviceSyncState state = loaded->value_or(LocalDeviceSyncState{});
  state.vault_id = std::string(vault_id);
  state.server_url = std::string(server_url);
  state.account_id = std::string(account_id);
  state.status = std::string(kEnablePromptStatus);
  // Only the prompt flag is raised; automatic sync itself stays off, with nothing pending.
  state.automatic = false;
  state.pending = false;
  state.automatic_user_disabled = false;
  state.automatic_enable_pending = false;
  state.automatic_enable_prompt = true;
  return store_device_sync_state(state);
}

Status complete_device_authorization_approval(std::string_view vault_id,
                                              const DeviceAuthorizationPendingSecret& pending,
                                              const ServerSyncCredentialEnvelope& tokens) {
  // The tokens must name this device's id for the vault.
  auto credential = load_local_device_credential(vault_id);
  if (!credential) return Err{std::move(credential).error()};
  // Stays empty when this computer has no credential for the vault; the store call below is given
  // that absence as it is.
  std::optional<std::string> device_id;
  if (*credential) {
    device_id = (*credential)->device_id;
    (*credential)->device_private_key.clear();
  }
  // The order matters: tokens first, then the prompt, and the pending item last. If an earlier
  // step fails the item is still there, and the next status call can go through the approval
  // again.
  if (auto s = store_device_sync_credentials(vault_id, device_id, tokens); !s) return s;
  if (auto s = mark_device_sync_enable_prompt(vault_id, pending.server_url, pending.account_id);
      !s) {
    return s;
  }
  return delete_device_authorization_pending_secret(vault_id);
}

Result<DeviceAuthorizationStart> begin_device_authorization(std::string_view /*server_url*/,
                                                            std::string_view account_id_arg,
                                                            std::string_view vault_id_arg) {
  // The trimmed ids are used both in the request and in the stored items, so the status call,
  // which trims too, finds the same names.
  const std::string account_id(trim_white_space(account_id_arg));
  const std::string vault_id(trim_white_space(vault_id_arg));
  const LocalDeviceInfo info = local_device_info();
  auto loaded = load_local_device_credential(vault_id);
  if (!loaded) return Err{std::move(loaded).error()};
  // An existing credential is reused, so a repeated request keeps the device id and key pair; a
  // new one is generated only when none is stored.
  LocalDeviceCredential credential =
      *loaded ? std::move(**loaded) : generate_local_device_credential();
  if (*loaded) (*loaded)->device_private_key.clear();
  // Takes the computer's current name, even for a credential that was stored under an older one.
  credential.device_name = info.device_name;

  // Run at once as a lambda so that every early return inside it still passes the line below that
  // clears the private key.
  auto started = [&]() -> Result<DeviceAuthorizationStart> {
    auto api = remote_api_base_url(remote_unlock_service_base());
    if (!api) return Err{std::move(api).error()};
    if (!platform::http_client_available()) {
      return fail(std::string(kDeviceAuthorizationUnavailable));
    }
    RemoteServiceCall call(kRemoteServiceTimeout, kRemoteServiceTimeout);
    RemoteAnswer answer = call.answer(
        call.post(*api, kStartPath, start_request_body(account_id, vault_id, credential, info)));
    if (answer.status == 0) return fail(std::string(kDeviceAuthorizationUnavailable));
    if (!answer.success()) return fail(std::string(kDeviceAuthorizationRejected));
    if (!answer.body) return fail(std::string(kDeviceAuthorizationInvalid));
    // Parsed before anything is stored, so an unreadable answer leaves neither a new credential
    // nor a pending item.
    auto start = DeviceAuthorizationStart::from_json_bytes(*answer.body);
    if (!start) return fail(std::string(kDeviceAuthorizationInvalid));

    // Saved only once the service took the request.
    if (auto s = save_local_device_credential(vault_id, credential); !s) {
      return Err{std::move(s).error()};
    }
    // The normalized address is stored with the request, and later calls build their API address
    // from it.
    auto server_url = normalize_remote_server_url(remote_unlock_service_base());
    if (!server_url) return Err{std::move(server_url).error()};
    DeviceAuthorizationPendingSecret pending{
        .request_id = start->request_id,
        .request_secret = start->request_secret,
        .server_url = std::move(*server_url),
        .account_id = account_id,
        .vault_id = vault_id,
    };
    // If this fails the credential is already saved, so another attempt loads it and asks under
    // the same device id.
    if (auto s = save_device_authorization_pending_secret(pending); !s) {
      return Err{std::move(s).error()};
    }
    return start;
  }();
  credential.device_private_key.clear();
  return started;
}

Result<DeviceAuthorizationStatus> device_authorization_status(std::string_view vault_id_arg) {
  const std::string vault_id(trim_white_space(vault_id_arg));
  // Needed for the request id, the secret and the server address; without the item nothing is
  // sent.
  auto pending = load_device_authorization_pending_secret(vault_id);
  if (!pending) return Err{std::move(pending).error()};
  auto api = remote_api_base_url(pending->server_url);
  if (!api) return Err{std::move(api).error()};
  std::vector<std::pair<std::string, SecretString>> headers;
  if (!with_device_request_secret(headers, pending->request_secret.view()) ||
      !platform::http_client_available()) {
    return fail(std::string(kDeviceAuthorizationUnavailable));
  }
  RemoteServiceCall call(kRemoteServiceTimeout, kRemoteServiceTimeout);
  RemoteAnswer answer = call.answer(call.get(
      *api, std::string(kActionPrefix) + device_request_path(pending->request_id, "status"),
      std::move(headers)));
  if (answer.status == 0) return fail(std::string(kDeviceAuthorizationUnavailable));
  // Unlike pending_authorization_exchange, this does not tell the HTTP codes apart: 401, 410 and
  // 500 all give the one status code.
  if (!answer.success()) return fail(std::string(kDeviceAuthorizationStatusRejected));
  if (!answer.body) return fail(std::string(kDeviceAuthorizationInvalid));
  auto envelope = read_device_authorization_status_envelope(*answer.body);
  if (!envelope) return fail(std::string(kDeviceAuthorizationInvalid));

  // A reference into the envelope, so it must not be read after the move in the return.
  const std::string& status = envelope->status.status;
  if (status == "approved") {
    // If completing the approval fails, the caller gets that error and not "approved", so a
    // reported approval means the tokens are stored.
    if (auto s = complete_device_authorization_approval(vault_id, *pending, envelope->tokens); !s) {
      return Err{std::move(s).error()};
    }
  } else if (status == "rejected" || status == "expired") {
    // The request is over, so its secret has no further use. With other states the item stays for
    // the next query.
    if (auto s = delete_device_authorization_pending_secret(vault_id); !s) {
      return Err{std::move(s).error()};
    }
  }
  // Only the status leaves this function; the tokens stay behind in the envelope.
  return std::move(envelope->status);
}

}  // namespace quillmar
