// A loopback stand-in of the remote-unlock service for tests: its routes
// under "/api" on 127.0.0.1, its state per vault (account id, vault id,
// authenticator secret, 32-byte key share and its version, registered
// devices, the attempt log, device-authorisation requests) and the checks it
// makes (RFC 6238 codes, Ed25519 signatures over single-use challenges, the
// request secret of a pending request). Every request is journalled, and
// one-shot faults can be queued per route.
//
// How the stand-in decides where the client leaves it open:
// - Ids in paths arrive percent-encoded; each segment is decoded.
// - Codes: the step before, the current and the next 30-second step pass.
//   Wrong codes are counted per vault; a right code resets the count. Once
//   the count reaches `code_attempt_limit` (5 unless set), every request of
//   the vault that carries a code answers 429 {"error":"rate_limited"},
//   right codes too, until clear_code_failures.
// - Challenges are single use: the first request that names one consumes it,
//   whatever its outcome. An unlock challenge only serves a release, a
//   device challenge only a signed device request, each for the device and
//   vault it was issued to.
// - A release without a device signature is refused (401
//   "device_signature_required") while the vault requires device binding (the
//   default, see set_device_binding_required).
// - Bootstrap: 409 "existing_devices_require_approval" when another device
//   than the caller's is registered and not revoked.
// - A new device request starts in "waiting_for_trusted_device" for ten
//   minutes, with a two-digit matching number among three choices.
//
// Error answers are {"error": "<code>"}:
//   400 invalid_request (a body or proof the route cannot use),
//       matching_number_mismatch, telegram_not_bound, unknown_recovery_method
//   401 verification_failed (wrong code), device_verification_failed (bad,
//       unknown or used challenge, bad signature, revoked signer),
//       device_signature_required, request_secret_invalid
//   404 vault_not_found, device_not_found, request_not_found, route_not_found
//   405 method_not_allowed
//   409 already_sealed, existing_devices_require_approval, already_handled,
//       device_already_authorized
//   410 request_expired
//   423 waiting_period
//   429 rate_limited
//   502 token_issue_failed (the token issuer gave nothing; nothing changed)
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "totp_code.h"

namespace quillmar::test_support {

class RemoteUnlockStandIn {
 public:
  // The service's routes (paths after "/api"); names are those of the
  // control path.
  enum class Route {
    kHealth,           // GET  /health                                      "health"
    kNameCheck,        // POST /v1/vaults/name/check                        "name_check"
    kInit,             // POST /v1/vaults/init                              "init"
    kTotpReplace,      // POST /v1/vaults/totp/replace                      "totp_replace"
    kUnlockChallenge,  // POST /v1/vaults/unlock/challenge                  "unlock_challenge"
    kUnlockRelease,    // POST /v1/vaults/unlock/release                    "unlock_release"
    kStartRequest,     // POST /v1/device-authorization/requests            "start_request"
    kRequestStatus,    // GET  .../requests/{request_id}/status             "request_status"
    kLostDevice,       // POST .../requests/{request_id}/lost-device        "lost_device"
    kTelegramVerify,   // POST .../requests/{request_id}/telegram/verify    "telegram_verify"
    kDelayedFinalize,  // POST .../requests/{request_id}/delayed/finalize   "delayed_finalize"
    kBootstrap,        // POST /v1/device-authorization/devices/bootstrap   "bootstrap"
    kDeviceChallenge,  // POST .../vaults/{account_id}/{vault_id}/challenge "device_challenge"
    kCredentials,      // POST .../vaults/{a}/{v}/credentials               "credentials"
    kDevices,          // POST .../vaults/{a}/{v}/devices                   "devices"
    kPending,          // POST .../vaults/{a}/{v}/pending                   "pending"
    kDecision,         // POST .../vaults/{a}/{v}/requests/{r}/decision     "decision"
    kTelegram,         // POST .../vaults/{a}/{v}/telegram                  "telegram"
    kRevoke,           // POST .../vaults/{a}/{v}/devices/revoke            "revoke"
  };

  struct Fault {
    enum class Kind {
      kStatus,  // answers `status` with `body` as it is; the request is not served
      kHold,    // served, answered once release_held() is called or the stand-in stops
      kDrop,    // the connection is closed without an answer; nothing served
    };
    Kind kind = Kind::kStatus;
    int status = 500;
    std::string body;
  };

  // One journalled request as it arrived.
  struct Recorded {
    std::string method;
    std::string target;  // path and query as sent, not decoded
    httplib::Headers headers;
    std::string body;
  };

  struct Device {
    std::string device_id;
    std::string device_name;
    std::string device_public_key;  // standard base64 of the 32-byte key
    std::string platform = "macOS";
    std::string device_model = "x86_64";
    std::string app_version = "0.1.89";
    std::string last_public_ip = "127.0.0.1";
    std::string approximate_region;  // the stand-in's client region when empty
    std::optional<std::string> last_seen_at;
    std::string created_at;  // now when empty
    bool revoked = false;
  };

  struct Attempt {
    std::string request_id;
    std::optional<std::string> device_id;
    std::string ip;
    std::int64_t success = 0;
    std::optional<std::string> failure_reason_code;
    std::string created_at;
  };

  struct Vault {
    std::string account_id;
    std::string vault_id;
    std::string totp_secret;  // key bytes
    std::string key_share;    // 32 bytes
    std::uint32_t share_version = 1;
    bool device_binding_required = true;
    std::optional<std::string> telegram_bot_token;
    std::optional<std::string> telegram_chat_id;
  };

  struct TokenPair {
    std::string backup_upload_token;
    std::string device_sync_token;
  };

  // A device-authorisation request of a new device.
  struct AuthorizationRequest {
    std::string request_id;
    std::string request_secret;
    std::string account_id;
    std::string vault_id;
    Device device;  // as the request described it
    std::string matching_number;
    std::vector<std::string> choices;
    std::string status;  // waiting_for_trusted_device, waiting_for_telegram, cooling_down,
                         // approved, rejected, expired
    std::optional<std::string> recovery_method;
    std::optional<std::string> recovery_available_at;
    std::string created_at;
    std::string expires_at;
    std::optional<std::string> handled_at;
    std::optional<std::string> telegram_code;
    std::optional<TokenPair> tokens;  // once approved
  };

  struct TelegramMessage {
    std::string bot_token;
    std::string chat_id;
    std::string text;  // holds the recovery code
  };

  // An Ed25519 key pair as the client keeps it: both standard base64.
  struct DeviceKeys {
    std::string seed;        // 32-byte seed
    std::string public_key;  // 32-byte public key
  };

  RemoteUnlockStandIn();
  ~RemoteUnlockStandIn();
  RemoteUnlockStandIn(const RemoteUnlockStandIn&) = delete;
  RemoteUnlockStandIn& operator=(const RemoteUnlockStandIn&) = delete;

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  // The service base the client is pointed at: "http://127.0.0.1:<port>/api".
  std::string base_url() const;

  // Adds (or replaces) a vault. An empty secret or share is made up (20 and
  // 32 random bytes); the answer holds what the vault got.
  Vault add_vault(std::string_view account, std::string_view vault, std::string totp_secret = {},
                  std::string key_share = {}, std::uint32_t share_version = 1);
  std::optional<Vault> vault(std::string_view account, std::string_view vault) const;
  void set_device_binding_required(std::string_view account, std::string_view vault, bool required);
  void set_key_share(std::string_view account, std::string_view vault, std::string key_share,
                     std::uint32_t share_version);

  // Registers a device (replacing one with the same id) for an existing vault.
  void register_device(std::string_view account, std::string_view vault, Device device);
  void revoke_device(std::string_view account, std::string_view vault, std::string_view device_id);
  // Registered devices in registration order, revoked ones included.
  std::vector<Device> devices(std::string_view account, std::string_view vault) const;

  // A code the vault accepts now, and one it refuses now ("" for no vault).
  std::string current_totp_code(std::string_view account, std::string_view vault) const;
  std::string wrong_totp_code(std::string_view account, std::string_view vault) const;
  void set_code_attempt_limit(int limit);
  void clear_code_failures(std::string_view account, std::string_view vault);
  int code_failures(std::string_view account, std::string_view vault) const;

  // The attempt log of the vault, newest first (as recent_attempts lists it).
  std::vector<Attempt> attempts(std::string_view account, std::string_view vault) const;
  // Adds an attempt to the log as if the service had seen it.
  void add_attempt(std::string_view account, std::string_view vault, Attempt attempt);
  // The region the service gives for every client address ("Loopback").
  void set_client_region(std::string region);

  // Device sync tokens issued for the vault, in issue order.
  std::vector<TokenPair> issued_tokens(std::string_view account, std::string_view vault) const;

  // Where the tokens of a registered, approved or signed-in device come
  // from: by default "v2.<device id>.<32 hex>" made here; a hosted sync
  // service that must accept them can issue them instead. Called with the
  // stand-in's lock held; nothing answered fails the route (502).
  using TokenIssuer = std::function<std::optional<TokenPair>(
      std::string_view account, std::string_view vault, std::string_view device_id)>;
  void set_token_issuer(TokenIssuer issuer);

  std::optional<AuthorizationRequest> authorization_request(std::string_view request_id) const;
  std::vector<AuthorizationRequest> authorization_requests(std::string_view account,
                                                           std::string_view vault) const;
  // What a trusted device's decision would do: approve (registers the device
  // and issues its tokens) or reject. False for an unknown or handled request.
  bool decide_authorization_request(std::string_view request_id, bool approve);
  // The request lapses now.
  void expire_authorization_request(std::string_view request_id);
  // The wait of a delayed recovery (48 hours unless set).
  void set_recovery_delay(std::chrono::seconds delay);
  std::vector<TelegramMessage> telegram_messages() const;

  // Faults of a route fire in the order added, each once.
  void add_fault(Route route, Fault fault);
  static Fault status_fault(int status, std::string body);
  static Fault hold_fault();
  static Fault drop_fault();
  // Answers every held request.
  void release_held();

  std::vector<Recorded> journal() const;
  void clear_journal();

  // A route by its control name or by its path as the route table writes it
  // (for example "/v1/device-authorization/vaults/{account_id}/{vault_id}/challenge").
  static std::optional<Route> route_from_name(std::string_view name);
  static std::optional<Fault::Kind> fault_kind_from_name(std::string_view name);

  // Ed25519 (RFC 8032) helpers speaking standard base64 as the client does.
  static DeviceKeys generate_device_keys();
  static DeviceKeys device_keys_from_seed(std::string_view seed_bytes);
  static std::string sign_challenge(std::string_view seed_base64,
                                    std::string_view challenge_base64);
  static bool verify_signature(std::string_view public_key_base64, std::string_view message,
                               std::string_view signature_base64);
  // Strict standard base64 (padding required, nothing around it).
  static std::string base64_encode(std::string_view bytes);
  static std::optional<std::string> base64_decode(std::string_view text);

 private:
  struct VaultRecord;
  struct Challenge;
  struct Answer;
  struct Call;

  void serve(const httplib::Request& request, httplib::Response& response);
  Answer answer_locked(Route route, const Call& call);
  VaultRecord* find_vault_locked(std::string_view account, std::string_view vault) const;
  bool code_locked(VaultRecord& record, std::string_view code, Answer& refusal);
  std::optional<std::string> check_proof_locked(VaultRecord& record, const Call& call,
                                                Answer& refusal);
  std::optional<TokenPair> issue_locked(VaultRecord& record, std::string_view device_id);
  bool approve_locked(AuthorizationRequest& request);
  AuthorizationRequest* find_request_locked(std::string_view request_id) const;
  void expire_if_due_locked(AuthorizationRequest& request) const;
  void record_attempt_locked(VaultRecord& record, const Call& call,
                             const std::optional<std::string>& device_id,
                             std::optional<std::string> failure);

  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;

  mutable std::mutex mutex_;
  int code_attempt_limit_ = 5;
  std::string client_region_ = "Loopback";
  std::chrono::seconds recovery_delay_{48 * 3600};
  TokenIssuer token_issuer_;                          // empty: made here
  std::vector<std::unique_ptr<VaultRecord>> vaults_;  // creation order
  std::map<std::string, std::unique_ptr<Challenge>, std::less<>> challenges_;
  std::vector<std::unique_ptr<AuthorizationRequest>> requests_;
  std::vector<TelegramMessage> telegram_messages_;
  std::map<Route, std::deque<Fault>> faults_;
  std::vector<Recorded> journal_;

  std::mutex hold_mutex_;
  std::condition_variable hold_released_;
  std::uint64_t hold_generation_ = 0;
  bool stopping_ = false;
};

// The loopback control path of the stand-in program: a second server on
// 127.0.0.1 taking JSON bodies and answering JSON (secrets and shares in
// standard base64):
//   POST /vaults          {"account_id", "vault_id", "totp_secret_base64"?, "key_share_base64"?,
//                          "share_version"?, "device_binding_required"?}
//                         -> {"account_id", "vault_id", "totp_secret_base64",
//                             "key_share_base64", "share_version"}
//   POST /devices         {"account_id", "vault_id", "device_id", "device_public_key",
//                          "device_name"?, "platform"?, "device_model"?, "app_version"?}
//   POST /revoke          {"account_id", "vault_id", "device_id"}
//   POST /totp-code       {"account_id", "vault_id"} -> {"code", "wrong_code"}
//   POST /settings        {"code_attempt_limit"?, "client_region"?, "recovery_delay_seconds"?}
//   POST /clear-code-failures {"account_id", "vault_id"}
//   POST /faults          {"route", "kind", "status"?, "body"?}; route: a name of
//                         RemoteUnlockStandIn::Route or its path; kind: status, hold, drop
//   POST /release-held    {}
//   POST /decide          {"request_id", "approve": bool} -> {"decided": bool}
//   POST /expire          {"request_id"}
//   GET  /journal         -> [{"method", "target", "headers": {name: value}, "body"}]
//   POST /clear-journal   {}
//   GET  /devices?account_id=..&vault_id=..   -> [{"device_id", ..., "revoked"}]
//   GET  /attempts?account_id=..&vault_id=..  -> [{"request_id", ...}] newest first
//   GET  /requests?account_id=..&vault_id=..  -> [{"request_id", "status",
//                                                  "matching_number", "choices", ...}]
//   GET  /telegram-binding?account_id=..&vault_id=..  -> {"bot_token", "chat_id"} (null
//                                                        while unbound)
//   GET  /telegram-messages -> [{"bot_token", "chat_id", "text"}]
// A refused control body answers 400 {"error": "..."}.
class RemoteUnlockStandInControl {
 public:
  explicit RemoteUnlockStandInControl(RemoteUnlockStandIn& stand_in);
  ~RemoteUnlockStandInControl();
  RemoteUnlockStandInControl(const RemoteUnlockStandInControl&) = delete;
  RemoteUnlockStandInControl& operator=(const RemoteUnlockStandInControl&) = delete;

  bool started() const { return port_ > 0; }
  int port() const { return port_; }

 private:
  RemoteUnlockStandIn& stand_in_;
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
};

}  // namespace quillmar::test_support
