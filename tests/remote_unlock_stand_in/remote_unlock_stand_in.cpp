/*
 * Plays the remote-unlock service on a loopback port, keeping vaults, devices, challenges and
 * authorisation requests in memory. A request enters serve(), is journalled and matched against
 * the route table, may meet a queued fault, and is otherwise worked out by answer_locked(). Tests
 * reach the same state through the public accessors, which take mutex_ themselves; helpers ending
 * in _locked expect the caller to hold it. Held answers wait on a separate hold_mutex_, so the
 * state stays readable meanwhile. Signed routes need a challenge fetched first, and a challenge
 * serves one attempt.
 */
#include "remote_unlock_stand_in/remote_unlock_stand_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <utility>

#include "loopback_server.h"

namespace quillmar::test_support {

using OrderedJson = nlohmann::ordered_json;

// What the service knows of one vault. Records are held through unique_ptr, so a pointer from
// find_vault_locked() survives growth of the vector, but it may be used only while mutex_ is held.
struct RemoteUnlockStandIn::VaultRecord {
  Vault vault;
  std::vector<Device> devices;    // registration order
  std::vector<Attempt> attempts;  // oldest first
  std::vector<TokenPair> tokens;
  // Wrong codes since the last right one. The routes that call code_locked() share this one count,
  // so failures on one route can block another.
  int code_failures = 0;
};

// A random text waiting for a device's signature. Looking it up for a proof removes it from the
// map, so a second try needs a new one.
struct RemoteUnlockStandIn::Challenge {
  // Keeps the two uses apart: a challenge from the unlock route is refused as proof for a device
  // route, and the other way round.
  bool for_unlock = false;  // else a device challenge
  std::string account_id;
  std::string vault_id;
  std::string device_id;
  // The raw bytes. The client receives them as base64 but has to sign the decoded form.
  std::string bytes;
};

// Status and body worked out under the lock and written to the response after it is released, so a
// held request can keep its finished answer.
struct RemoteUnlockStandIn::Answer {
  int status = 200;
  std::string body;

  // Ordered JSON keeps the keys in the order they are written in the route code, which makes the
  // body text predictable.
  static Answer json(const OrderedJson& value) { return {200, value.dump()}; }
  static Answer error(int status, std::string_view code) {
    return {status, OrderedJson{{"error", std::string(code)}}.dump()};
  }
};

// One request as the routes see it: the decoded path ids in the order of
// the route's placeholders and the body when it is a JSON object.
struct RemoteUnlockStandIn::Call {
  // Borrowed from the server, so a Call must not outlive the serve() run that built it.
  const httplib::Request& request;
  std::vector<std::string> ids;
  nlohmann::json body;  // an object, or discarded when the body is none
};

namespace {

using Json = nlohmann::json;
using Route = RemoteUnlockStandIn::Route;

// One row joins a route to the short name used by route_from_name() and to its method and path
// pattern.
struct RouteRow {
  Route route;
  std::string_view name;
  std::string_view method;
  std::string_view path;
};

// A new route needs a row here and a case in answer_locked(). Placeholders are filled from left to
// right, so {account_id}/{vault_id}/{request_id} arrive as ids 0, 1 and 2. A path without at least
// an account and a vault placeholder must be handled in the first switch there, since the code
// after it reads ids 0 and 1.
constexpr RouteRow kRouteTable[] = {
    {Route::kHealth, "health", "GET", "/health"},
    {Route::kNameCheck, "name_check", "POST", "/v1/vaults/name/check"},
    {Route::kInit, "init", "POST", "/v1/vaults/init"},
    {Route::kTotpReplace, "totp_replace", "POST", "/v1/vaults/totp/replace"},
    {Route::kUnlockChallenge, "unlock_challenge", "POST", "/v1/vaults/unlock/challenge"},
    {Route::kUnlockRelease, "unlock_release", "POST", "/v1/vaults/unlock/release"},
    {Route::kStartRequest, "start_request", "POST", "/v1/device-authorization/requests"},
    {Route::kRequestStatus, "request_status", "GET",
     "/v1/device-authorization/requests/{request_id}/status"},
    {Route::kLostDevice, "lost_device", "POST",
     "/v1/device-authorization/requests/{request_id}/lost-device"},
    {Route::kTelegramVerify, "telegram_verify", "POST",
     "/v1/device-authorization/requests/{request_id}/telegram/verify"},
    {Route::kDelayedFinalize, "delayed_finalize", "POST",
     "/v1/device-authorization/requests/{request_id}/delayed/finalize"},
    {Route::kBootstrap, "bootstrap", "POST", "/v1/device-authorization/devices/bootstrap"},
    {Route::kDeviceChallenge, "device_challenge", "POST",
     "/v1/device-authorization/vaults/{account_id}/{vault_id}/challenge"},
    {Route::kCredentials, "credentials", "POST",
     "/v1/device-authorization/vaults/{account_id}/{vault_id}/credentials"},
    {Route::kDevices, "devices", "POST",
     "/v1/device-authorization/vaults/{account_id}/{vault_id}/devices"},
    {Route::kPending, "pending", "POST",
     "/v1/device-authorization/vaults/{account_id}/{vault_id}/pending"},
    {Route::kDecision, "decision", "POST",
     "/v1/device-authorization/vaults/{account_id}/{vault_id}/requests/{request_id}/decision"},
    {Route::kTelegram, "telegram", "POST",
     "/v1/device-authorization/vaults/{account_id}/{vault_id}/telegram"},
    {Route::kRevoke, "revoke", "POST",
     "/v1/device-authorization/vaults/{account_id}/{vault_id}/devices/revoke"},
};

// Cuts at slashes after dropping one leading slash. Empty segments are kept: "/health" gives one
// segment, "/health/" gives "health" and "", so a trailing slash does not match. The views point
// into the caller's text.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    const std::size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// Runs on a segment already cut out, so an encoded slash (%2F) becomes part of the id and does not
// split the path. A malformed escape gives nullopt, and the route then does not match.
std::optional<std::string> percent_decode_segment(std::string_view segment) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out.push_back(segment[i]);
      continue;
    }
    // Two more characters must follow the percent sign. In "a%4" the sign is at 1 and 1 + 2
    // reaches the size 3, so it is refused; in "%41" 0 + 2 is below 3.
    if (i + 2 >= segment.size()) return std::nullopt;
    const int high = hex(segment[i + 1]);
    const int low = hex(segment[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    // Skips the two digits; the loop's own step passes the percent sign.
    i += 2;
  }
  return out;
}

// The row points into the constant table, so it stays valid after the match is copied or moved.
struct PathMatch {
  const RouteRow* row = nullptr;  // the route whose path matched
  bool method_allowed = false;
  std::vector<std::string> ids;
};

// Matches the raw path below "/api" against the route table, segment by
// segment; placeholders take the percent-decoded segment.
std::optional<PathMatch> match_path(std::string_view method, std::string_view target) {
  // A query string takes no part in matching. Without a question mark find() gives npos and the
  // whole target is kept.
  target = target.substr(0, target.find('?'));
  constexpr std::string_view kBase = "/api";
  if (!target.starts_with(kBase)) return std::nullopt;
  target.remove_prefix(kBase.size());
  const auto segments = split_path(target);
  // Remembers a path that fitted with the wrong method, so that serve() can answer 405 instead of
  // 404. The search goes on, because a later row may have the same path with the right method.
  std::optional<PathMatch> found;
  for (const RouteRow& row : kRouteTable) {
    const auto pattern = split_path(row.path);
    if (pattern.size() != segments.size()) continue;
    PathMatch match;
    match.row = &row;
    bool same = true;
    for (std::size_t i = 0; i < pattern.size() && same; ++i) {
      if (pattern[i].starts_with('{')) {
        auto id = percent_decode_segment(segments[i]);
        // An empty id, as in ".../requests//status", counts as no match, so the routes can rely on
        // ids that are not empty.
        if (!id || id->empty()) {
          same = false;
        } else {
          match.ids.push_back(std::move(*id));
        }
      } else {
        same = pattern[i] == segments[i];
      }
    }
    if (!same) continue;
    match.method_allowed = row.method == method;
    if (match.method_allowed) return match;
    found = std::move(match);
  }
  return found;
}

// UTC text of fixed width, 20 characters such as 2025-02-01T00:00:00Z. The expiry and
// waiting-period checks compare such texts as strings, so the format must not vary.
std::string rfc3339_at(std::time_t when) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }
std::string now_text() { return rfc3339_at(std::time(nullptr)); }

// Draws from libsodium's generator, so sodium_init() must have run; the constructor and
// generate_device_keys() see to that.
std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  randombytes_buf(out.data(), out.size());
  return out;
}

std::string hex_text(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    // A plain char may be negative, and shifting it would index outside the digit table. Through
    // unsigned char, byte 0xAF gives indexes 10 and 15, so "af".
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0f]);
  }
  return out;
}

// A random version 4 UUID: the high half of byte 6 is set to 4 and the top two bits of byte 8 to
// 10. The 32 hex digits are then cut into groups of 8, 4, 4, 4 and 12.
std::string random_uuid() {
  std::string bytes = random_bytes(16);
  bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);
  const std::string hex = hex_text(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

// Codes of the current step and the steps either side are accepted.
bool totp_matches(std::string_view secret, std::string_view code) {
  // A vault without a secret accepts no code at all.
  if (secret.empty()) return false;
  const std::int64_t now = unix_now();
  // Shifting the time by one 30-second period gives the neighbouring steps, so a code that has
  // just run out, or one from a slightly fast clock, still passes.
  for (const std::int64_t offset : {-30, 0, 30}) {
    if (totp_code_at(secret, now + offset) == code) return true;
  }
  return false;
}

// Tests for an object first, so a route can hand over a discarded body and simply get false.
bool has_text(const Json& body, const char* key) {
  return body.is_object() && body.contains(key) && body[key].is_string();
}

// A missing key, a value that is not text and an empty string all come back as "". Routes that
// must tell them apart call all_text() beforehand.
std::string text_of(const Json& body, const char* key) {
  return has_text(body, key) ? body[key].get<std::string>() : std::string();
}

// Checks presence and type but not content: an empty string passes, so routes that need a value
// test for emptiness themselves.
bool all_text(const Json& body, std::initializer_list<const char*> keys) {
  return std::all_of(keys.begin(), keys.end(),
                     [&](const char* key) { return has_text(body, key); });
}

// Three outcomes: text gives the value, a missing key or null gives nullopt, and another type
// gives nullopt with valid set to false. The flag is not set back to true here, so one flag can
// gather several reads.
std::optional<std::string> text_or_null(const Json& body, const char* key, bool& valid) {
  if (!body.contains(key) || body[key].is_null()) return std::nullopt;
  if (!body[key].is_string()) {
    valid = false;
    return std::nullopt;
  }
  return body[key].get<std::string>();
}

// An absent value is written as JSON null, so the key stays in the answer.
OrderedJson optional_text(const std::optional<std::string>& value) {
  return value ? OrderedJson(*value) : OrderedJson();
}

// The success field goes out as the stored number, 1 or 0, not as a JSON boolean.
OrderedJson attempt_json(const RemoteUnlockStandIn::Attempt& attempt) {
  return OrderedJson{{"request_id", attempt.request_id},
                     {"device_id", optional_text(attempt.device_id)},
                     {"ip", attempt.ip},
                     {"success", attempt.success},
                     {"failure_reason_code", optional_text(attempt.failure_reason_code)},
                     {"created_at", attempt.created_at}};
}

// The state of a request without its secret, its matching number or any tokens. Routes that have
// approved nothing answer with this form.
OrderedJson status_json(const RemoteUnlockStandIn::AuthorizationRequest& request) {
  return OrderedJson{{"request_id", request.request_id},
                     {"status", request.status},
                     {"recovery_method", optional_text(request.recovery_method)},
                     {"recovery_available_at", optional_text(request.recovery_available_at)},
                     {"expires_at", request.expires_at},
                     {"handled_at", optional_text(request.handled_at)}};
}

// Adds the tokens once the request is approved and holds some. An approval whose vault is unknown
// has none, and the answer then looks like the plain status.
OrderedJson envelope_json(const RemoteUnlockStandIn::AuthorizationRequest& request) {
  OrderedJson out = status_json(request);
  if (request.status == "approved" && request.tokens) {
    out["device_sync_token"] = request.tokens->device_sync_token;
    out["backup_upload_token"] = request.tokens->backup_upload_token;
  }
  return out;
}

// The open states. From these a request can expire or be decided; "approved", "rejected" and
// "expired" are final.
bool is_waiting(const std::string& status) {
  return status == "waiting_for_trusted_device" || status == "waiting_for_telegram" ||
         status == "cooling_down";
}

}  // namespace

// ---- statics ---------------------------------------------------------------

std::string RemoteUnlockStandIn::base64_encode(std::string_view bytes) {
  // The length macro counts the terminating NUL. 20 bytes need 28 characters, so 29 are reserved
  // and the last is cut off below.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> RemoteUnlockStandIn::base64_decode(std::string_view text) {
  // Three bytes for each four characters, plus three for an incomplete last group, so the decoder
  // cannot run out of room: 28 characters reserve 24 bytes for at most 21.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Because an end pointer is passed, libsodium reports success even when it stops early at a
  // foreign character. Comparing end with the text's end is what refuses trailing characters.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  // Has to come before the check below, which encodes the result again and would otherwise include
  // the unused rest of the buffer.
  out.resize(length);
  // Canonical only: unused bits zero, padding where it belongs.
  if (base64_encode(out) != text) return std::nullopt;
  return out;
}

RemoteUnlockStandIn::DeviceKeys RemoteUnlockStandIn::device_keys_from_seed(
    std::string_view seed_bytes) {
  // A seed of another size gives two empty strings, not an error. libsodium reads a fixed number
  // of bytes, so the size must be checked first.
  if (sodium_init() < 0 || seed_bytes.size() != crypto_sign_SEEDBYTES) return {};
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(public_key, secret_key,
                           reinterpret_cast<const unsigned char*>(seed_bytes.data()));
  // The expanded key is not handed out. The seed is returned instead, and sign_challenge() derives
  // the key from it again.
  sodium_memzero(secret_key, sizeof secret_key);
  return {base64_encode(seed_bytes),
          base64_encode({reinterpret_cast<const char*>(public_key), sizeof public_key})};
}

RemoteUnlockStandIn::DeviceKeys RemoteUnlockStandIn::generate_device_keys() {
  if (sodium_init() < 0) return {};
  return device_keys_from_seed(random_bytes(crypto_sign_SEEDBYTES));
}

// The client's half of a device proof: decodes the challenge text and signs the raw bytes, which
// is what verify_signature() is given. Bad base64 or a seed of the wrong size gives an empty
// string.
std::string RemoteUnlockStandIn::sign_challenge(std::string_view seed_base64,
                                                std::string_view challenge_base64) {
  const auto seed = base64_decode(seed_base64);
  const auto challenge = base64_decode(challenge_base64);
  if (sodium_init() < 0 || !seed || seed->size() != crypto_sign_SEEDBYTES || !challenge) return {};
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(public_key, secret_key,
                           reinterpret_cast<const unsigned char*>(seed->data()));
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr,
                       reinterpret_cast<const unsigned char*>(challenge->data()), challenge->size(),
                       secret_key);
  sodium_memzero(secret_key, sizeof secret_key);
  return base64_encode({reinterpret_cast<const char*>(signature), sizeof signature});
}

// The key and signature come as base64 but the message as raw bytes, as kept in Challenge::bytes.
// Passing the challenge's base64 text would fail the check.
bool RemoteUnlockStandIn::verify_signature(std::string_view public_key_base64,
                                           std::string_view message,
                                           std::string_view signature_base64) {
  const auto key = base64_decode(public_key_base64);
  const auto signature = base64_decode(signature_base64);
  // The verify call reads fixed lengths from both buffers, so texts that decode to another size
  // must be turned away first.
  if (sodium_init() < 0 || !key || key->size() != crypto_sign_PUBLICKEYBYTES || !signature ||
      signature->size() != crypto_sign_BYTES) {
    return false;
  }
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(),
                                     reinterpret_cast<const unsigned char*>(key->data())) == 0;
}

// Takes either the short name or the path pattern, so "health" and "/health" both find the health
// route. A pattern must be given with its placeholders, not with real ids.
std::optional<RemoteUnlockStandIn::Route> RemoteUnlockStandIn::route_from_name(
    std::string_view name) {
  for (const RouteRow& row : kRouteTable) {
    if (row.name == name || row.path == name) return row.route;
  }
  return std::nullopt;
}

// An unknown word gives nullopt, so the caller has to report it.
std::optional<RemoteUnlockStandIn::Fault::Kind> RemoteUnlockStandIn::fault_kind_from_name(
    std::string_view name) {
  if (name == "status") return Fault::Kind::kStatus;
  if (name == "hold") return Fault::Kind::kHold;
  if (name == "drop") return Fault::Kind::kDrop;
  return std::nullopt;
}

// The given status and body replace the route's own answer. The route does not run, so the state
// stays as it was.
RemoteUnlockStandIn::Fault RemoteUnlockStandIn::status_fault(int status, std::string body) {
  return {Fault::Kind::kStatus, status, std::move(body)};
}

// Status and body stay unused: a held request gets the route's real answer, just later.
RemoteUnlockStandIn::Fault RemoteUnlockStandIn::hold_fault() { return {Fault::Kind::kHold, 0, {}}; }

// The route does not run and the client sees the connection break instead of an HTTP answer.
RemoteUnlockStandIn::Fault RemoteUnlockStandIn::drop_fault() { return {Fault::Kind::kDrop, 0, {}}; }

// ---- life and state --------------------------------------------------------

RemoteUnlockStandIn::RemoteUnlockStandIn() {
  // Without libsodium there are no ids, keys or challenges, so no server is started.
  if (sodium_init() < 0) return;
  // The handler keeps a pointer to this object, and httplib may run it on several threads at once,
  // which is why serve() locks.
  serve_every_method(server_, [this](const httplib::Request& request, httplib::Response& response) {
    serve(request, response);
  });
  port_ = listen_on_loopback(server_, thread_);
}

// The order matters: held requests are woken first, then the server is stopped and its thread
// joined. A handler still waiting in serve() would otherwise keep the join from finishing.
RemoteUnlockStandIn::~RemoteUnlockStandIn() {
  {
    std::lock_guard lock(hold_mutex_);
    // Set under hold_mutex_ so that a handler about to wait cannot miss it between testing the
    // condition and going to sleep.
    stopping_ = true;
  }
  hold_released_.notify_all();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string RemoteUnlockStandIn::base_url() const {
  // Ends in "/api", the prefix that match_path() takes off again before it looks at the table.
  return "http://127.0.0.1:" + std::to_string(port_) + "/api";
}

// The caller must hold mutex_ for the call and for as long as it uses the pointer. Both ids have
// to match, and nullptr means no such vault.
RemoteUnlockStandIn::VaultRecord* RemoteUnlockStandIn::find_vault_locked(
    std::string_view account, std::string_view vault) const {
  for (const auto& record : vaults_) {
    if (record->vault.account_id == account && record->vault.vault_id == vault) {
      return record.get();
    }
  }
  return nullptr;
}

// Puts a vault in place without the checks of the init route and registers no device. The returned
// copy is how the caller learns secrets that were drawn at random.
RemoteUnlockStandIn::Vault RemoteUnlockStandIn::add_vault(std::string_view account,
                                                          std::string_view vault,
                                                          std::string totp_secret,
                                                          std::string key_share,
                                                          std::uint32_t share_version) {
  Vault added;
  added.account_id = std::string(account);
  added.vault_id = std::string(vault);
  // An empty argument asks for a random value: 20 bytes for the secret, 32 for the share. Both are
  // raw bytes, not base64.
  added.totp_secret = totp_secret.empty() ? random_bytes(20) : std::move(totp_secret);
  added.key_share = key_share.empty() ? random_bytes(32) : std::move(key_share);
  added.share_version = share_version;
  std::lock_guard lock(mutex_);
  if (VaultRecord* record = find_vault_locked(account, vault)) {
    // Adding the same pair again replaces the vault's own data but keeps its devices, attempts,
    // tokens and failure count.
    record->vault = added;
    return added;
  }
  auto record = std::make_unique<VaultRecord>();
  record->vault = added;
  vaults_.push_back(std::move(record));
  return added;
}

// Returns a copy, so later requests do not change what the caller holds; ask again to see their
// effect.
std::optional<RemoteUnlockStandIn::Vault> RemoteUnlockStandIn::vault(std::string_view account,
                                                                     std::string_view vault) const {
  std::lock_guard lock(mutex_);
  const VaultRecord* record = find_vault_locked(account, vault);
  if (!record) return std::nullopt;
  return record->vault;
}

void RemoteUnlockStandIn::set_device_binding_required(std::string_view account,
                                                      std::string_view vault, bool required) {
  std::lock_guard lock(mutex_);
  // An unknown vault is passed over silently, as in the other setters below.
  if (VaultRecord* record = find_vault_locked(account, vault)) {
    record->vault.device_binding_required = required;
  }
}

// Changes the share and its version together under one lock, so no release can pair a new share
// with an old version.
void RemoteUnlockStandIn::set_key_share(std::string_view account, std::string_view vault,
                                        std::string key_share, std::uint32_t share_version) {
  std::lock_guard lock(mutex_);
  if (VaultRecord* record = find_vault_locked(account, vault)) {
    record->vault.key_share = std::move(key_share);
    record->vault.share_version = share_version;
  }
}

void RemoteUnlockStandIn::register_device(std::string_view account, std::string_view vault,
                                          Device device) {
  std::lock_guard lock(mutex_);
  VaultRecord* record = find_vault_locked(account, vault);
  if (!record) return;
  // Gaps are filled with the present time and the current region; values given by the caller are
  // kept.
  if (device.created_at.empty()) device.created_at = now_text();
  if (device.approximate_region.empty()) device.approximate_region = client_region_;
  for (Device& existing : record->devices) {
    // Ids stay unique within a vault. The same id takes over the old entry's place, and with it a
    // revoked device can become trusted again.
    if (existing.device_id == device.device_id) {
      existing = std::move(device);
      return;
    }
  }
  record->devices.push_back(std::move(device));
}

// Does what the revoke route does, without a proof or a code. The entry stays in the list, marked,
// so devices() still shows it.
void RemoteUnlockStandIn::revoke_device(std::string_view account, std::string_view vault,
                                        std::string_view device_id) {
  std::lock_guard lock(mutex_);
  VaultRecord* record = find_vault_locked(account, vault);
  if (!record) return;
  for (Device& device : record->devices) {
    if (device.device_id == device_id) device.revoked = true;
  }
}

std::vector<RemoteUnlockStandIn::Device> RemoteUnlockStandIn::devices(
    std::string_view account, std::string_view vault) const {
  std::lock_guard lock(mutex_);
  const VaultRecord* record = find_vault_locked(account, vault);
  return record ? record->devices : std::vector<Device>();
}

// The code for this moment, or an empty string when the vault is unknown. It ages like a real one
// and is best fetched right before use.
std::string RemoteUnlockStandIn::current_totp_code(std::string_view account,
                                                   std::string_view vault) const {
  std::lock_guard lock(mutex_);
  const VaultRecord* record = find_vault_locked(account, vault);
  return record ? totp_code_at(record->vault.totp_secret, unix_now()) : std::string();
}

std::string RemoteUnlockStandIn::wrong_totp_code(std::string_view account,
                                                 std::string_view vault) const {
  std::lock_guard lock(mutex_);
  const VaultRecord* record = find_vault_locked(account, vault);
  if (!record) return {};
  // Six digits that none of the accepted steps gives.
  for (int candidate = 0;; ++candidate) {
    char text[8];
    // Gives 000000, 007919, 015838 and so on. The accepted steps yield at most three codes, so the
    // fourth candidate at the latest is a wrong one.
    std::snprintf(text, sizeof text, "%06d", (candidate * 7919) % 1000000);
    if (!totp_matches(record->vault.totp_secret, text)) return text;
  }
}

// One limit for all vaults, read at the next check. The failure counts so far are kept, so
// lowering it can block a vault at once.
void RemoteUnlockStandIn::set_code_attempt_limit(int limit) {
  std::lock_guard lock(mutex_);
  code_attempt_limit_ = limit;
}

// Lifts a block without a right code. Once the limit is reached code_locked() no longer looks at
// the code, so a right one cannot do this by itself.
void RemoteUnlockStandIn::clear_code_failures(std::string_view account, std::string_view vault) {
  std::lock_guard lock(mutex_);
  if (VaultRecord* record = find_vault_locked(account, vault)) record->code_failures = 0;
}

int RemoteUnlockStandIn::code_failures(std::string_view account, std::string_view vault) const {
  std::lock_guard lock(mutex_);
  const VaultRecord* record = find_vault_locked(account, vault);
  return record ? record->code_failures : 0;
}

std::vector<RemoteUnlockStandIn::Attempt> RemoteUnlockStandIn::attempts(
    std::string_view account, std::string_view vault) const {
  std::lock_guard lock(mutex_);
  const VaultRecord* record = find_vault_locked(account, vault);
  if (!record) return {};
  // Stored oldest first and returned newest first, the order in which the release route reports
  // them.
  return {record->attempts.rbegin(), record->attempts.rend()};
}

// Counts as the newest attempt whatever its created_at says, because the order comes from the
// position in the list.
void RemoteUnlockStandIn::add_attempt(std::string_view account, std::string_view vault,
                                      Attempt attempt) {
  std::lock_guard lock(mutex_);
  if (VaultRecord* record = find_vault_locked(account, vault)) {
    record->attempts.push_back(std::move(attempt));
  }
}

// Applies to what happens from now on: devices and requests already stored keep the region they
// were given.
void RemoteUnlockStandIn::set_client_region(std::string region) {
  std::lock_guard lock(mutex_);
  client_region_ = std::move(region);
}

// Pairs in the order of issue, whichever route or approval caused them.
std::vector<RemoteUnlockStandIn::TokenPair> RemoteUnlockStandIn::issued_tokens(
    std::string_view account, std::string_view vault) const {
  std::lock_guard lock(mutex_);
  const VaultRecord* record = find_vault_locked(account, vault);
  return record ? record->tokens : std::vector<TokenPair>();
}

// Searches all vaults, since a request id stands alone in some paths. A caller that works for one
// vault must compare the account and vault ids itself.
RemoteUnlockStandIn::AuthorizationRequest* RemoteUnlockStandIn::find_request_locked(
    std::string_view request_id) const {
  for (const auto& request : requests_) {
    if (request->request_id == request_id) return request.get();
  }
  return nullptr;
}

// There is no timer: a request expires when somebody looks at it. Code that reads a status must
// therefore call this first, or it may take an overdue request for an open one.
void RemoteUnlockStandIn::expire_if_due_locked(AuthorizationRequest& request) const {
  // Texts of one format compare in time order.
  if (is_waiting(request.status) && now_text() >= request.expires_at) request.status = "expired";
}

std::optional<RemoteUnlockStandIn::AuthorizationRequest> RemoteUnlockStandIn::authorization_request(
    std::string_view request_id) const {
  std::lock_guard lock(mutex_);
  AuthorizationRequest* request = find_request_locked(request_id);
  if (!request) return std::nullopt;
  // Done before the copy, so the caller sees "expired" as a client would.
  expire_if_due_locked(*request);
  return *request;
}

std::vector<RemoteUnlockStandIn::AuthorizationRequest> RemoteUnlockStandIn::authorization_requests(
    std::string_view account, std::string_view vault) const {
  std::lock_guard lock(mutex_);
  std::vector<AuthorizationRequest> out;
  for (const auto& request : requests_) {
    if (request->account_id == account && request->vault_id == vault) {
      expire_if_due_locked(*request);
      out.push_back(*request);
    }
  }
  return out;
}

// The issuer is called with mutex_ held, so a slow one keeps the other requests and accessors
// waiting. Without an issuer, issue_locked() makes up tokens itself.
void RemoteUnlockStandIn::set_token_issuer(TokenIssuer issuer) {
  std::lock_guard lock(mutex_);
  token_issuer_ = std::move(issuer);
}

// Stands for a person's decision at a trusted device, but without proof or matching number, and it
// can also approve a request that is cooling down. False means the request is unknown, no longer
// open, or no tokens could be issued.
bool RemoteUnlockStandIn::decide_authorization_request(std::string_view request_id, bool approve) {
  std::lock_guard lock(mutex_);
  AuthorizationRequest* request = find_request_locked(request_id);
  if (!request) return false;
  expire_if_due_locked(*request);
  if (!is_waiting(request->status)) return false;
  if (approve) {
    if (!approve_locked(*request)) return false;
  } else {
    request->status = "rejected";
    request->handled_at = now_text();
  }
  return true;
}

// Moves the expiry one second into the past so that the ordinary check takes effect. A request
// already decided keeps its status.
void RemoteUnlockStandIn::expire_authorization_request(std::string_view request_id) {
  std::lock_guard lock(mutex_);
  if (AuthorizationRequest* request = find_request_locked(request_id)) {
    request->expires_at = rfc3339_at(std::time(nullptr) - 1);
    expire_if_due_locked(*request);
  }
}

// Read when a delayed recovery is begun, so requests already cooling down keep the time they were
// given.
void RemoteUnlockStandIn::set_recovery_delay(std::chrono::seconds delay) {
  std::lock_guard lock(mutex_);
  recovery_delay_ = delay;
}

std::vector<RemoteUnlockStandIn::TelegramMessage> RemoteUnlockStandIn::telegram_messages() const {
  std::lock_guard lock(mutex_);
  return telegram_messages_;
}

// Faults queue up per route in order of arrival, and one request uses up one. Two status faults
// therefore hit the next two requests, and the third is answered normally.
void RemoteUnlockStandIn::add_fault(Route route, Fault fault) {
  std::lock_guard lock(mutex_);
  faults_[route].push_back(std::move(fault));
}

void RemoteUnlockStandIn::release_held() {
  {
    std::lock_guard lock(hold_mutex_);
    // A counter and not a flag: it frees the requests held so far, while one that arrives later
    // notes the new value and waits for the next release.
    ++hold_generation_;
  }
  hold_released_.notify_all();
}

std::vector<RemoteUnlockStandIn::Recorded> RemoteUnlockStandIn::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

// Forgets the recorded requests but leaves vaults, faults and failure counts alone.
void RemoteUnlockStandIn::clear_journal() {
  std::lock_guard lock(mutex_);
  journal_.clear();
}

// ---- serving ---------------------------------------------------------------

void RemoteUnlockStandIn::serve(const httplib::Request& request, httplib::Response& response) {
  std::optional<Fault> fault;
  Answer answer;
  std::uint64_t held_since = 0;
  {
    // One lock covers the journal, the fault queue and the route's work, so requests take effect
    // one after another. It ends before any waiting, which lets a test read the state while an
    // answer is held.
    std::lock_guard lock(mutex_);
    // Recorded before matching, so unknown paths, wrong methods and requests that meet a fault
    // show up too.
    journal_.push_back({request.method, request.target, request.headers, request.body});
    const auto match = match_path(request.method, request.target);
    if (!match) {
      answer = Answer::error(404, "route_not_found");
    } else if (!match->method_allowed) {
      answer = Answer::error(405, "method_not_allowed");
    } else {
      const Route route = match->row->route;
      // A route without faults gets an empty queue here, which does no harm. Unmatched requests do
      // not reach this point and so use up no fault.
      auto& queue = faults_[route];
      if (!queue.empty()) {
        fault = queue.front();
        queue.pop_front();
      }
      if (fault && fault->kind == Fault::Kind::kHold) {
        // Taken with the fault, so a release that follows what this request
        // changed always lets it go.
        std::lock_guard hold_lock(hold_mutex_);
        held_since = hold_generation_;
      }
      // The route is skipped, so a queued 500, for example, leaves no trace in the vaults.
      if (fault && fault->kind == Fault::Kind::kStatus) {
        answer = {fault->status, fault->body};
      } else if (!fault || fault->kind == Fault::Kind::kHold) {
        // A held request does its work now and just has its answer kept back. An empty body and
        // broken JSON both become a discarded value, as the false argument turns off parse
        // exceptions.
        Json body = request.body.empty() ? Json(Json::value_t::discarded)
                                         : Json::parse(request.body, nullptr, false);
        // Arrays, numbers and texts are treated like no body, so the routes have just two cases to
        // deal with.
        if (!body.is_object()) body = Json(Json::value_t::discarded);
        const Call call{request, match->ids, std::move(body)};
        answer = answer_locked(route, call);
      }
    }
  }
  // Outside the lock: neither cutting the connection nor waiting needs the shared state.
  if (fault && fault->kind == Fault::Kind::kDrop) {
    const int socket = accepted_socket(request.local_port, request.remote_port);
    // Ends both directions but leaves the descriptor open, since the server still owns it and
    // closes it itself. The 500 below is for the library, not for the client.
    if (socket >= 0) shutdown(socket, SHUT_RDWR);
    response.status = 500;
    return;
  }
  if (fault && fault->kind == Fault::Kind::kHold) {
    std::unique_lock lock(hold_mutex_);
    // Compares with the value noted under the state lock, so a release that came in between has
    // already ended the wait. The stopping flag lets the destructor through.
    hold_released_.wait(lock, [&] { return stopping_ || hold_generation_ != held_since; });
  }
  response.status = answer.status;
  response.set_content(answer.body, "application/json");
}

bool RemoteUnlockStandIn::code_locked(VaultRecord& record, std::string_view code, Answer& refusal) {
  // Tested before the code itself. With a limit of 3, three wrong codes get 401 and the fourth
  // request gets 429 even if its code is right. The count does not grow any further here.
  if (record.code_failures >= code_attempt_limit_) {
    refusal = Answer::error(429, "rate_limited");
    return false;
  }
  if (totp_matches(record.vault.totp_secret, code)) {
    // A right code wipes the earlier failures, so the limit applies to wrong codes in a row.
    record.code_failures = 0;
    return true;
  }
  ++record.code_failures;
  refusal = Answer::error(401, "verification_failed");
  return false;
}

// Makes or fetches one token pair and notes it in the record. Nullopt means the issuer declined;
// nothing is noted, and callers must then leave their own state alone.
std::optional<RemoteUnlockStandIn::TokenPair> RemoteUnlockStandIn::issue_locked(
    VaultRecord& record, std::string_view device_id) {
  std::optional<TokenPair> pair;
  if (token_issuer_) {
    pair = token_issuer_(record.vault.account_id, record.vault.vault_id, device_id);
  } else {
    // The made-up tokens carry the device id between "v2." and 32 random hex digits, so a reader
    // can tell which device a token belongs to.
    const std::string prefix = "v2." + std::string(device_id) + ".";
    pair = TokenPair{prefix + hex_text(random_bytes(16)), prefix + hex_text(random_bytes(16))};
  }
  if (pair) record.tokens.push_back(*pair);
  return pair;
}

// False when no tokens could be issued: the request stays as it was.
bool RemoteUnlockStandIn::approve_locked(AuthorizationRequest& request) {
  VaultRecord* record = find_vault_locked(request.account_id, request.vault_id);
  // With the vault gone there is nobody to issue tokens for, so the request is approved without
  // any.
  if (!record) {
    request.status = "approved";
    request.handled_at = now_text();
    return true;
  }
  // Tokens come first because this is the step that can fail: the status and the device list
  // change only after it.
  auto tokens = issue_locked(*record, request.device.device_id);
  if (!tokens) return false;
  request.status = "approved";
  request.handled_at = now_text();
  Device device = request.device;
  // The device counts as created at the approval and not when it asked.
  device.created_at = now_text();
  device.revoked = false;
  bool replaced = false;
  for (Device& existing : record->devices) {
    // A device that was revoked earlier returns under the same id with the key it sent now, in its
    // old place in the list.
    if (existing.device_id == device.device_id) {
      existing = device;
      replaced = true;
    }
  }
  if (!replaced) record->devices.push_back(device);
  // Kept on the request so that later status calls hand out the same pair again.
  request.tokens = std::move(tokens);
  return true;
}

// Adds one line to the unlock history, the newest at the end. A failure text marks it as failed;
// nullopt marks success.
void RemoteUnlockStandIn::record_attempt_locked(VaultRecord& record, const Call& call,
                                                const std::optional<std::string>& device_id,
                                                std::optional<std::string> failure) {
  Attempt attempt;
  attempt.request_id = random_uuid();
  // As claimed by the client: on a failed attempt this id may belong to no registered device.
  attempt.device_id = device_id;
  attempt.ip = call.request.remote_addr;
  attempt.success = failure ? 0 : 1;
  attempt.failure_reason_code = std::move(failure);
  attempt.created_at = now_text();
  record.attempts.push_back(std::move(attempt));
}

// Checks the key proof of a signed device request: a device challenge of
// this vault, issued to the proof's device (registered, not revoked), signed
// with its key. The challenge is used up either way. Answers the device id.
std::optional<std::string> RemoteUnlockStandIn::check_proof_locked(VaultRecord& record,
                                                                   const Call& call,
                                                                   Answer& refusal) {
  const Json& body = call.body;
  // Errors of form answer 400 and leave the challenge unused, since it has not been looked up yet.
  if (!body.is_object() || !body.contains("proof") || !body["proof"].is_object()) {
    refusal = Answer::error(400, "invalid_request");
    return std::nullopt;
  }
  const Json& proof = body["proof"];
  if (!all_text(proof, {"app_version", "challenge_id", "device_id", "device_signature"}) ||
      !proof.contains("protocol_capabilities") || !proof["protocol_capabilities"].is_array()) {
    refusal = Answer::error(400, "invalid_request");
    return std::nullopt;
  }
  const std::string device_id = proof["device_id"].get<std::string>();
  const auto it = challenges_.find(proof["challenge_id"].get<std::string>());
  std::optional<Challenge> challenge;
  if (it != challenges_.end()) {
    // Taken out of the map before anything is verified, so a wrong signature costs the challenge
    // and the client must fetch another.
    challenge = std::move(*it->second);
    challenges_.erase(it);
  }
  const Device* device = nullptr;
  for (const Device& candidate : record.devices) {
    // A revoked device is treated like an unknown one, even if its signature would fit.
    if (candidate.device_id == device_id && !candidate.revoked) device = &candidate;
  }
  // The tests for a missing challenge and a missing device come before the parts that use them.
  // Whichever fails, the client gets the same code and does not learn which it was.
  if (!challenge || challenge->for_unlock || challenge->account_id != record.vault.account_id ||
      challenge->vault_id != record.vault.vault_id || challenge->device_id != device_id ||
      !device ||
      !verify_signature(device->device_public_key, challenge->bytes,
                        proof["device_signature"].get<std::string>())) {
    refusal = Answer::error(401, "device_verification_failed");
    return std::nullopt;
  }
  return device_id;
}

// Runs with mutex_ held. The first switch answers the routes that need no device proof; the others
// fall through to the vault lookup, then the proof, then the second switch.
RemoteUnlockStandIn::Answer RemoteUnlockStandIn::answer_locked(Route route, const Call& call) {
  const Json& body = call.body;
  Answer refusal;
  // Stores the raw bytes under a new id and sends them as base64. Existing challenges stay valid,
  // so a device may have several open.
  const auto new_challenge = [&](bool for_unlock, const VaultRecord& record,
                                 const std::string& device_id) {
    auto challenge = std::make_unique<Challenge>();
    challenge->for_unlock = for_unlock;
    challenge->account_id = record.vault.account_id;
    challenge->vault_id = record.vault.vault_id;
    challenge->device_id = device_id;
    challenge->bytes = random_bytes(32);
    const std::string id = random_uuid();
    const std::string text = base64_encode(challenge->bytes);
    challenges_[id] = std::move(challenge);
    return Answer::json(OrderedJson{{"challenge_id", id}, {"challenge", text}});
  };
  // Registered and not revoked. A revoked device therefore gets no challenge but may ask for
  // authorisation again.
  const auto active_device = [](const VaultRecord& record, const std::string& device_id) {
    return std::any_of(record.devices.begin(), record.devices.end(), [&](const Device& device) {
      return device.device_id == device_id && !device.revoked;
    });
  };
  // Fills the device step by step and may leave it half filled when it answers false, so callers
  // must drop it then.
  const auto device_from_body = [&](Device& device) {
    if (!all_text(body, {"device_id", "device_name", "device_public_key", "platform",
                         "device_model", "app_version"})) {
      return false;
    }
    device.device_id = text_of(body, "device_id");
    device.device_name = text_of(body, "device_name");
    device.device_public_key = text_of(body, "device_public_key");
    device.platform = text_of(body, "platform");
    device.device_model = text_of(body, "device_model");
    device.app_version = text_of(body, "app_version");
    device.last_public_ip = call.request.remote_addr;
    device.approximate_region = client_region_;
    const auto key = base64_decode(device.device_public_key);
    return !device.device_id.empty() && key && key->size() == crypto_sign_PUBLICKEYBYTES;
  };

  switch (route) {
    case Route::kHealth:
      return Answer::json(OrderedJson{{"status", "ok"},
                                      {"service", "remote-unlock-stand-in"},
                                      {"kms_provider", "local"},
                                      {"kms_configured", true},
                                      {"server_storage_configured", true},
                                      {"remote_unlock", "enabled"}});

    case Route::kNameCheck: {
      const std::string account = text_of(body, "account_id");
      // An empty name and a missing one are refused alike, since text_of() gives "" for both.
      if (account.empty()) return Answer::error(400, "invalid_request");
      // Just the account name counts here, whichever vault id belongs to it.
      const bool occupied = std::any_of(vaults_.begin(), vaults_.end(), [&](const auto& record) {
        return record->vault.account_id == account;
      });
      return Answer::json(OrderedJson{{"available", !occupied}, {"occupied", occupied}});
    }

    case Route::kInit: {
      // The presence of "device" is tested before it is read, because indexing a constant JSON
      // object with a missing key is not allowed.
      if (!all_text(body,
                    {"account_id", "vault_id", "server_key_share", "totp_secret", "totp_code"}) ||
          !body.contains("device") ||
          !all_text(body["device"], {"device_id", "device_name", "device_public_key"})) {
        return Answer::error(400, "invalid_request");
      }
      const std::string account = text_of(body, "account_id");
      const std::string vault_id = text_of(body, "vault_id");
      const auto share = base64_decode(text_of(body, "server_key_share"));
      const auto secret = base64_decode(text_of(body, "totp_secret"));
      const Json& device_body = body["device"];
      const auto key = base64_decode(text_of(device_body, "device_public_key"));
      // The share must be exactly 32 bytes and the authenticator secret at least 16, measured
      // after decoding.
      if (account.empty() || vault_id.empty() || !share || share->size() != 32 || !secret ||
          secret->size() < 16 || !key || key->size() != crypto_sign_PUBLICKEYBYTES) {
        return Answer::error(400, "invalid_request");
      }
      // Either name being taken is enough, so this route creates at most one vault per account,
      // while add_vault() can make more.
      const bool taken = std::any_of(vaults_.begin(), vaults_.end(), [&](const auto& record) {
        return record->vault.account_id == account || record->vault.vault_id == vault_id;
      });
      if (taken) return Answer::error(409, "already_sealed");
      // Checked directly and not through code_locked(): there is no record yet to count failures
      // on.
      if (!totp_matches(*secret, text_of(body, "totp_code"))) {
        return Answer::error(401, "verification_failed");
      }
      auto record = std::make_unique<VaultRecord>();
      // By position: share version 1, device binding required and no Telegram binding. A new field
      // in the middle of Vault would shift these values.
      record->vault = {account, vault_id, *secret, *share, 1, true, std::nullopt, std::nullopt};
      Device device;
      // The first device is trusted at once, without an approval, as there is nobody yet who could
      // give one.
      device.device_id = text_of(device_body, "device_id");
      device.device_name = text_of(device_body, "device_name");
      device.device_public_key = text_of(device_body, "device_public_key");
      device.last_public_ip = call.request.remote_addr;
      device.approximate_region = client_region_;
      device.created_at = now_text();
      record->devices.push_back(std::move(device));
      vaults_.push_back(std::move(record));
      return Answer::json(OrderedJson{{"account_id", account},
                                      {"vault_id", vault_id},
                                      {"server_share_version", 1},
                                      {"status", "sealed"}});
    }

    case Route::kTotpReplace: {
      if (!all_text(body, {"account_id", "current_totp_code", "new_totp_code", "new_totp_secret",
                           "vault_id"})) {
        return Answer::error(400, "invalid_request");
      }
      VaultRecord* record =
          find_vault_locked(text_of(body, "account_id"), text_of(body, "vault_id"));
      if (!record) return Answer::error(404, "vault_not_found");
      // The current code is checked before the new secret is looked at, so a wrong one counts as a
      // failure and a right one clears the count even if the new secret is then refused.
      if (!code_locked(*record, text_of(body, "current_totp_code"), refusal)) return refusal;
      const auto secret = base64_decode(text_of(body, "new_totp_secret"));
      if (!secret || secret->size() < 16) return Answer::error(400, "invalid_request");
      // Proves that the new authenticator works. A wrong code here answers 401 as well but does
      // not count towards the limit.
      if (!totp_matches(*secret, text_of(body, "new_totp_code"))) {
        return Answer::error(401, "verification_failed");
      }
      // The single change, made after all checks, so a refusal leaves the old secret in force.
      record->vault.totp_secret = *secret;
      return Answer::json(OrderedJson{{"status", "totp_replaced"}});
    }

    case Route::kUnlockChallenge: {
      if (!all_text(body, {"account_id", "device_id", "vault_id"})) {
        return Answer::error(400, "invalid_request");
      }
      VaultRecord* record =
          find_vault_locked(text_of(body, "account_id"), text_of(body, "vault_id"));
      if (!record) return Answer::error(404, "vault_not_found");
      const std::string device_id = text_of(body, "device_id");
      // A signature from an unregistered or revoked device would be refused at the release anyway,
      // so it gets no challenge.
      if (!active_device(*record, device_id)) return Answer::error(404, "device_not_found");
      return new_challenge(true, *record, device_id);
    }

    case Route::kUnlockRelease: {
      // The flag also guards the reads below: after a first error the remaining fields are not
      // looked at.
      bool valid = all_text(body, {"account_id", "vault_id", "totp_code"});
      const auto device_id = valid ? text_or_null(body, "device_id", valid) : std::nullopt;
      const auto challenge_id = valid ? text_or_null(body, "challenge_id", valid) : std::nullopt;
      const auto signature = valid ? text_or_null(body, "device_signature", valid) : std::nullopt;
      // The key must be there, but its value is not read; null will do.
      if (!valid || !body.contains("recovery_device")) return Answer::error(400, "invalid_request");
      VaultRecord* record =
          find_vault_locked(text_of(body, "account_id"), text_of(body, "vault_id"));
      if (!record) return Answer::error(404, "vault_not_found");
      // Tested here as well as in code_locked(), so that a blocked vault answers 429 before the
      // challenge is used up, and the attempt is still recorded.
      if (record->code_failures >= code_attempt_limit_) {
        record_attempt_locked(*record, call, device_id, "rate_limited");
        return Answer::error(429, "rate_limited");
      }
      // One of the three fields is enough to choose the device path, where all three are needed. A
      // half-filled proof is thus refused and not treated as a request without a device.
      if (device_id || challenge_id || signature) {
        std::optional<Challenge> challenge;
        if (challenge_id) {
          if (const auto it = challenges_.find(*challenge_id); it != challenges_.end()) {
            // Used up even if the signature or the code then fails, so a second try begins with a
            // new challenge.
            challenge = std::move(*it->second);
            challenges_.erase(it);
          }
        }
        const Device* device = nullptr;
        for (const Device& candidate : record->devices) {
          if (device_id && candidate.device_id == *device_id && !candidate.revoked) {
            device = &candidate;
          }
        }
        // Refused before the code is checked, so a bad signature does not add to the count of
        // wrong codes.
        if (!device_id || !signature || !challenge || !challenge->for_unlock ||
            challenge->account_id != record->vault.account_id ||
            challenge->vault_id != record->vault.vault_id || challenge->device_id != *device_id ||
            !device || !verify_signature(device->device_public_key, challenge->bytes, *signature)) {
          record_attempt_locked(*record, call, device_id, "device_signature_invalid");
          return Answer::error(401, "device_verification_failed");
        }
      } else if (record->vault.device_binding_required) {
        record_attempt_locked(*record, call, std::nullopt, "device_signature_required");
        return Answer::error(401, "device_signature_required");
      }
      if (!code_locked(*record, text_of(body, "totp_code"), refusal)) {
        record_attempt_locked(*record, call, device_id, "totp_invalid");
        return refusal;
      }
      // Recorded before the list below is built, so the client finds its own successful unlock as
      // the first entry.
      record_attempt_locked(*record, call, device_id, std::nullopt);
      if (device_id) {
        for (Device& device : record->devices) {
          if (device.device_id == *device_id) {
            // Feeds the last-seen time and address that the device list reports later.
            device.last_seen_at = now_text();
            device.last_public_ip = call.request.remote_addr;
          }
        }
      }
      // The whole history goes out, newest first, with no upper limit.
      OrderedJson recent = OrderedJson::array();
      for (auto it = record->attempts.rbegin(); it != record->attempts.rend(); ++it) {
        recent.push_back(attempt_json(*it));
      }
      return Answer::json(OrderedJson{{"server_key_share", base64_encode(record->vault.key_share)},
                                      {"server_share_version", record->vault.share_version},
                                      {"client_ip", call.request.remote_addr},
                                      {"client_region", client_region_},
                                      {"recent_attempts", std::move(recent)}});
    }

    case Route::kStartRequest: {
      Device device;
      if (!all_text(body, {"account_id", "vault_id"}) || !device_from_body(device)) {
        return Answer::error(400, "invalid_request");
      }
      VaultRecord* record =
          find_vault_locked(text_of(body, "account_id"), text_of(body, "vault_id"));
      if (!record) return Answer::error(404, "vault_not_found");
      // A trusted device has nothing to ask for. A revoked one passes and takes the same way as a
      // new one.
      if (active_device(*record, device.device_id)) {
        return Answer::error(409, "device_already_authorized");
      }
      auto request = std::make_unique<AuthorizationRequest>();
      request->request_id = random_uuid();
      // 24 random bytes as 48 hex digits. The starting device sends this in a header later to show
      // that the request is its own.
      request->request_secret = hex_text(random_bytes(24));
      request->account_id = record->vault.account_id;
      request->vault_id = record->vault.vault_id;
      request->device = device;
      // Three distinct two-digit numbers; the first drawn is the one shown.
      const std::string draw = random_bytes(16);
      for (const char c : draw) {
        // Maps a byte to 10 to 99: byte 200 leaves 20 after division by 90 and becomes 30. Numbers
        // already drawn are skipped.
        const std::string number = std::to_string(10 + static_cast<unsigned char>(c) % 90);
        if (std::find(request->choices.begin(), request->choices.end(), number) ==
            request->choices.end()) {
          request->choices.push_back(number);
        }
        if (request->choices.size() == 3) break;
      }
      // Reached when 16 bytes gave fewer than three different numbers. With one number found it
      // adds 10 + 11 = 21, then 10 + 22 = 32.
      while (request->choices.size() < 3) {
        request->choices.push_back(std::to_string(10 + 11 * request->choices.size()));
      }
      // Taken before the sort; afterwards the position in the list no longer tells which number
      // was drawn first.
      request->matching_number = request->choices.front();
      std::sort(request->choices.begin(), request->choices.end());
      request->status = "waiting_for_trusted_device";
      request->created_at = now_text();
      // Ten minutes from now. The recovery routes do not extend it.
      request->expires_at = rfc3339_at(std::time(nullptr) + 600);
      // Built before the request is moved into the list, since the pointer is empty after that.
      OrderedJson answer{{"request_id", request->request_id},
                         {"request_secret", request->request_secret},
                         {"matching_number", request->matching_number},
                         {"expires_at", request->expires_at}};
      requests_.push_back(std::move(request));
      return Answer::json(answer);
    }

    case Route::kRequestStatus:
    case Route::kLostDevice:
    case Route::kTelegramVerify:
    case Route::kDelayedFinalize: {
      // Each of these four paths has the request id as its one placeholder, so index 0 exists.
      AuthorizationRequest* request = find_request_locked(call.ids[0]);
      if (!request) return Answer::error(404, "request_not_found");
      const std::string secret = call.request.get_header_value("x-device-request-secret");
      // A missing header reads as an empty string and is refused like a wrong secret.
      if (secret.empty() || secret != request->request_secret) {
        return Answer::error(401, "request_secret_invalid");
      }
      // Must precede the status checks below, so that an overdue request is not approved.
      expire_if_due_locked(*request);
      // Answered before the body check, because this is a GET without a body. An expired request
      // is reported here with status 200 and the word "expired", while the other three routes
      // answer 410.
      if (route == Route::kRequestStatus) return Answer::json(envelope_json(*request));
      if (request->status == "expired") return Answer::error(410, "request_expired");
      if (!body.is_object()) return Answer::error(400, "invalid_request");
      VaultRecord* record = find_vault_locked(request->account_id, request->vault_id);
      if (!record) return Answer::error(404, "vault_not_found");

      if (route == Route::kLostDevice) {
        if (!all_text(body, {"method", "totp_code"})) return Answer::error(400, "invalid_request");
        // A recovery can be begun once, from the first state. After that the method can no longer
        // be changed.
        if (request->status != "waiting_for_trusted_device") {
          return Answer::error(409, "already_handled");
        }
        const std::string method = text_of(body, "method");
        if (method != "telegram" && method != "delayed_48h") {
          return Answer::error(400, "unknown_recovery_method");
        }
        // Checked before the code, so a missing binding does not touch the failure count.
        if (method == "telegram" && !record->vault.telegram_bot_token) {
          return Answer::error(400, "telegram_not_bound");
        }
        if (!code_locked(*record, text_of(body, "totp_code"), refusal)) return refusal;
        request->recovery_method = method;
        if (method == "telegram") {
          char code[8];
          // Six digits with leading zeros: a draw of 42 becomes 000042.
          std::snprintf(code, sizeof code, "%06u",
                        static_cast<unsigned>(randombytes_uniform(1000000)));
          request->telegram_code = code;
          request->status = "waiting_for_telegram";
          // Nothing is sent. The message is kept for telegram_messages(), where a test can read
          // the code.
          telegram_messages_.push_back({*record->vault.telegram_bot_token,
                                        *record->vault.telegram_chat_id,
                                        std::string("Quillmar recovery code: ") + code});
        } else {
          request->status = "cooling_down";
          // The moment is fixed now, from the delay in force at this time; the finalize route just
          // compares with it.
          request->recovery_available_at =
              rfc3339_at(std::time(nullptr) + static_cast<std::time_t>(recovery_delay_.count()));
        }
        return Answer::json(status_json(*request));
      }

      if (route == Route::kTelegramVerify) {
        if (!has_text(body, "code")) return Answer::error(400, "invalid_request");
        if (request->status != "waiting_for_telegram") {
          return Answer::error(409, "already_handled");
        }
        // A wrong recovery code changes nothing: the request keeps waiting, and the vault's
        // failure count is not touched.
        if (!request->telegram_code || text_of(body, "code") != *request->telegram_code) {
          return Answer::error(401, "verification_failed");
        }
        // On failure the status stays "waiting_for_telegram", so the same code can be sent again.
        if (!approve_locked(*request)) return Answer::error(502, "token_issue_failed");
        return Answer::json(envelope_json(*request));
      }

      // Delayed finalize.
      if (!has_text(body, "totp_code")) return Answer::error(400, "invalid_request");
      if (request->status != "cooling_down") return Answer::error(409, "already_handled");
      // Both texts have the same fixed format, so comparing them as strings compares the times.
      // Coming too early costs no code attempt, since the code is checked afterwards.
      if (now_text() < request->recovery_available_at.value_or(std::string())) {
        return Answer::error(423, "waiting_period");
      }
      // A second authenticator code, besides the one that began the recovery.
      if (!code_locked(*record, text_of(body, "totp_code"), refusal)) return refusal;
      if (!approve_locked(*request)) return Answer::error(502, "token_issue_failed");
      return Answer::json(envelope_json(*request));
    }

    case Route::kBootstrap: {
      Device device;
      if (!all_text(body, {"account_id", "vault_id", "totp_code"}) || !device_from_body(device)) {
        return Answer::error(400, "invalid_request");
      }
      VaultRecord* record =
          find_vault_locked(text_of(body, "account_id"), text_of(body, "vault_id"));
      if (!record) return Answer::error(404, "vault_not_found");
      if (!code_locked(*record, text_of(body, "totp_code"), refusal)) return refusal;
      for (const Device& existing : record->devices) {
        // Revoked entries do not stand in the way: a vault whose devices are all revoked can be
        // bootstrapped again.
        if (existing.revoked) continue;
        // Another device, or this id with another key, needs a trusted
        // device's approval.
        if (existing.device_id != device.device_id ||
            existing.device_public_key != device.device_public_key) {
          return Answer::error(409, "existing_devices_require_approval");
        }
      }
      // Issued before the device list changes, so a refusal by the issuer leaves the devices as
      // they were.
      const auto pair = issue_locked(*record, device.device_id);
      if (!pair) return Answer::error(502, "token_issue_failed");
      device.created_at = now_text();
      // Removes a revoked or identical entry with this id, so that the id appears once after the
      // new one is added.
      std::erase_if(record->devices,
                    [&](const Device& existing) { return existing.device_id == device.device_id; });
      record->devices.push_back(device);
      return Answer::json(OrderedJson{{"backup_upload_token", pair->backup_upload_token},
                                      {"device_sync_token", pair->device_sync_token}});
    }

    default:
      break;
  }

  // Routes below a vault: /v1/device-authorization/vaults/{account}/{vault}/...
  VaultRecord* record = find_vault_locked(call.ids[0], call.ids[1]);
  // Comes before the proof, so an unknown vault answers 404 whatever the body holds.
  if (!record) return Answer::error(404, "vault_not_found");

  // The one route below a vault that asks for no proof, because it hands out the challenge a proof
  // needs.
  if (route == Route::kDeviceChallenge) {
    if (!has_text(body, "device_id")) return Answer::error(400, "invalid_request");
    const std::string device_id = text_of(body, "device_id");
    if (!active_device(*record, device_id)) return Answer::error(404, "device_not_found");
    return new_challenge(false, *record, device_id);
  }

  // From here on each request costs a challenge, also when the route refuses it later. The result
  // is the verified device id, not merely a claimed one.
  const auto signer = check_proof_locked(*record, call, refusal);
  if (!signer) return refusal;

  switch (route) {
    case Route::kCredentials: {
      // Tokens are issued for the device that signed. The body has no say in whose they are.
      const auto pair = issue_locked(*record, *signer);
      if (!pair) return Answer::error(502, "token_issue_failed");
      return Answer::json(OrderedJson{{"backup_upload_token", pair->backup_upload_token},
                                      {"device_sync_token", pair->device_sync_token}});
    }

    case Route::kDevices: {
      OrderedJson list = OrderedJson::array();
      for (const Device& device : record->devices) {
        if (device.revoked) continue;
        // Public keys are left out of the list. The is_current field marks the device that signed
        // this request.
        list.push_back(OrderedJson{{"device_id", device.device_id},
                                   {"device_name", device.device_name},
                                   {"platform", device.platform},
                                   {"device_model", device.device_model},
                                   {"app_version", device.app_version},
                                   {"last_public_ip", device.last_public_ip},
                                   {"approximate_region", device.approximate_region},
                                   {"last_seen_at", optional_text(device.last_seen_at)},
                                   {"created_at", device.created_at},
                                   {"is_current", device.device_id == *signer}});
      }
      return Answer::json(list);
    }

    case Route::kPending: {
      OrderedJson list = OrderedJson::array();
      for (const auto& request : requests_) {
        if (request->account_id != record->vault.account_id ||
            request->vault_id != record->vault.vault_id) {
          continue;
        }
        expire_if_due_locked(*request);
        // A request waiting for a Telegram code is not listed. One that is cooling down is, so
        // that a trusted device can still reject it.
        if (request->status != "waiting_for_trusted_device" && request->status != "cooling_down") {
          continue;
        }
        // All three choices are sent but not which one is right, so the person has to read the
        // number off the new device.
        list.push_back(OrderedJson{{"request_id", request->request_id},
                                   {"status", request->status},
                                   {"device_name", request->device.device_name},
                                   {"platform", request->device.platform},
                                   {"device_model", request->device.device_model},
                                   {"app_version", request->device.app_version},
                                   {"public_ip", request->device.last_public_ip},
                                   {"approximate_region", request->device.approximate_region},
                                   {"choices", request->choices},
                                   {"created_at", request->created_at},
                                   {"expires_at", request->expires_at}});
      }
      return Answer::json(list);
    }

    case Route::kDecision: {
      if (!all_text(body, {"decision", "selected_number"})) {
        return Answer::error(400, "invalid_request");
      }
      AuthorizationRequest* request = find_request_locked(call.ids[2]);
      // A request of another vault answers the same 404 as an unknown id.
      if (!request || request->account_id != record->vault.account_id ||
          request->vault_id != record->vault.vault_id) {
        return Answer::error(404, "request_not_found");
      }
      expire_if_due_locked(*request);
      if (request->status == "expired") return Answer::error(410, "request_expired");
      if (!is_waiting(request->status)) return Answer::error(409, "already_handled");
      const std::string decision = text_of(body, "decision");
      if (decision == "approve") {
        // A delayed recovery can still be refused, not approved early.
        if (request->status != "waiting_for_trusted_device") {
          return Answer::error(409, "already_handled");
        }
        // A wrong number leaves the request open, so the right one can still be chosen. On a
        // rejection the number must be present as text but is not compared.
        if (text_of(body, "selected_number") != request->matching_number) {
          return Answer::error(400, "matching_number_mismatch");
        }
        if (!approve_locked(*request)) return Answer::error(502, "token_issue_failed");
      } else if (decision == "reject" || decision == "not_me") {
        request->status = "rejected";
        request->handled_at = now_text();
      } else {
        return Answer::error(400, "invalid_request");
      }
      return Answer::json(
          OrderedJson{{"request_id", request->request_id}, {"status", request->status}});
    }

    case Route::kTelegram: {
      if (!all_text(body, {"bot_token", "chat_id", "totp_code"})) {
        return Answer::error(400, "invalid_request");
      }
      // Runs before the test for empty values, so even a request refused there clears the failure
      // count with a right code.
      if (!code_locked(*record, text_of(body, "totp_code"), refusal)) return refusal;
      if (text_of(body, "bot_token").empty() || text_of(body, "chat_id").empty()) {
        return Answer::error(400, "invalid_request");
      }
      // Replaces an earlier binding. The lost-device route can use the Telegram method from now
      // on.
      record->vault.telegram_bot_token = text_of(body, "bot_token");
      record->vault.telegram_chat_id = text_of(body, "chat_id");
      return Answer::json(OrderedJson{{"status", "bound"}});
    }

    case Route::kRevoke: {
      if (!all_text(body, {"target_device_id", "totp_code"})) {
        return Answer::error(400, "invalid_request");
      }
      if (!code_locked(*record, text_of(body, "totp_code"), refusal)) return refusal;
      const std::string target = text_of(body, "target_device_id");
      for (Device& device : record->devices) {
        // A device already revoked answers 404 like an unknown one. The signing device may name
        // itself, as nothing here excludes it.
        if (device.device_id == target && !device.revoked) {
          // Takes effect with the next challenge, proof or unlock of that device. The entry and
          // the record of issued tokens remain.
          device.revoked = true;
          return Answer::json(OrderedJson{{"device_id", target}, {"revoked", true}});
        }
      }
      return Answer::error(404, "device_not_found");
    }

    default:
      break;
  }
  // Reached by a route that has a row in the table but no case in either switch.
  return Answer::error(404, "route_not_found");
}

}  // namespace quillmar::test_support
