// A loopback stand-in of the hosted sync service for tests: the service's
// routes under "/api" on 127.0.0.1, its state per account and vault, the
// checks it makes (sync token, authenticator codes by RFC 6238, device and
// backup tokens, generations, schema, frozen writes, rollout) and one-shot
// faults per route. Every request is journalled.
//
// Service rules the stand-in adds where the client offers little proof:
// - Binding an authenticator to a vault that already has one needs proof of
//   the bound one: either the body's secret is the bound secret (its code
//   proves it), or the header x-totp-code carries a current code of the
//   bound secret. Otherwise 403 {"error":"totp_already_bound"}.
// - Wrong codes are counted per account (code-mode requests, the account
//   vault list, binding); a right code resets the count. Once it reaches
//   `code_attempt_limit` (5 unless set), every request of the account that
//   carries a code answers 429 {"error":"rate_limited"}, right codes too,
//   until clear_code_failures.
//
// Requests and answers:
// - A wrong or missing x-sync-token: 401 {"error":"sync_token_invalid"}.
// - No credential header the route accepts: 401 {"error":"verification_required"}.
// - An unknown or revoked device/backup token, a wrong code, or a vault
//   without a bound authenticator in code mode: 403 {"error":"verification_failed"}.
// - A body that is not the upload body: 400 {"error":"invalid_request"}; a
//   ciphertext whose SHA-256 differs from sha256_hash (lowercase, exact):
//   400 {"error":"sha256_mismatch"}.
// - Uploads: 423 frozen, 426 schema 1 before the rollout, 409
//   "sync_schema_upgrade_required" with current_schema for a lower schema, then
//   (vault upload only) 409 "sync_conflict" when expected_previous_generation
//   is a number other than the current generation (null skips the check; any
//   number conflicts when there is no current copy).
// - No current copy or no such history version: 404 {"error":"not_found"}.
// - Unknown paths 404 {"error":"route_not_found"}, other methods 405.
// - History versions are listed newest first; their ids are "backup-<n>".
// - Tokens are "v2.<device id>.<32 hex>". Tokens obtained with a code (the
//   binding and the two credential routes) carry `code_device_id()`.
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

class HostedSyncStandIn {
 public:
  enum class Route {
    kGetVault,              // GET V
    kPostVault,             // POST V
    kPostBackup,            // POST V/backups
    kListBackups,           // GET V/backups
    kGetBackup,             // GET V/backups/{id}
    kDeleteOldBackups,      // DELETE V/backups/old
    kBindTotp,              // POST V/totp
    kBackupCredential,      // POST V/backup-credential
    kDeviceSyncCredential,  // POST V/device-sync-credential
    kListAccountVaults,     // GET accounts/{account}/vaults
  };

  struct Fault {
    enum class Kind {
      kStatus,               // answer `status` and `body`, the request is not served
      kDuplicateKey,         // the answer's first key given twice
      kSizeAsFloat,          // every size_bytes (and deleted) written as "<n>.0"
      kUppercaseHash,        // every sha256_hash in capitals
      kStaleBackupReceipt,   // backup.sha256_hash of other bytes
      kStaleVaultReceipt,    // vault.sha256_hash of other bytes
      kMissingVaultReceipt,  // no "vault" in the answer
      kPadded,               // the answer followed by `padding` bytes of white space
      kHold,                 // served, then answered after `hold` (or when the stand-in stops)
      kDrop,                 // the connection closed without an answer, nothing served
    };
    Kind kind = Kind::kStatus;
    int status = 500;
    std::string body;
    std::chrono::milliseconds hold{0};
    std::size_t padding = 0;
  };

  // One journalled request as it arrived.
  struct Recorded {
    std::string method;
    std::string target;  // path and query as sent
    httplib::Headers headers;
    std::string body;
  };

  struct Version {
    std::string id;  // history versions only
    std::string bytes;
    std::string sha256_hash;
    std::int64_t size_bytes = 0;
    std::string version_tag;
    std::string updated_at;  // created_at for a history version
    std::uint64_t generation = 0;
    std::uint32_t schema = 0;
  };

  struct TokenPair {
    std::string backup_upload_token;
    std::string device_sync_token;
  };

  explicit HostedSyncStandIn(std::string sync_token = "stand-in-sync-token");
  ~HostedSyncStandIn();
  HostedSyncStandIn(const HostedSyncStandIn&) = delete;
  HostedSyncStandIn& operator=(const HostedSyncStandIn&) = delete;

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  // The service URL the client is pointed at: "http://127.0.0.1:<port>/api".
  std::string endpoint() const;

  void set_sync_token(std::string token);
  void set_code_device_id(std::string device_id);
  std::string code_device_id() const;
  void set_code_attempt_limit(int limit);
  void clear_code_failures(std::string_view account);

  // The service's own clock, in seconds since the epoch, for the times it
  // writes into its answers (the version times); the system's by default.
  // Codes keep the system's clock.
  void set_clock(std::function<std::int64_t()> unix_seconds);

  // A current copy (a new vault when none exists); version_tag and
  // updated_at default to the current time.
  void seed_vault(std::string_view account, std::string_view vault, std::string_view bytes,
                  std::uint64_t generation, std::uint32_t schema = 0, std::string version_tag = {});
  // A vault without a current copy (to bind or to upload to).
  void add_vault(std::string_view account, std::string_view vault);
  // Binds an authenticator secret. Secrets here are the standard base64 of
  // the key bytes, as the client sends them (a text that is not base64 is
  // taken as the key bytes themselves).
  void bind_totp_secret(std::string_view account, std::string_view vault,
                        std::string_view secret_base64);
  std::optional<std::string> bound_totp_secret(std::string_view account,
                                               std::string_view vault) const;
  // A code the service accepts now, and one it refuses now.
  static std::string current_code(std::string_view secret_base64);
  static std::string wrong_code(std::string_view secret_base64);

  TokenPair issue_device_tokens(std::string_view account, std::string_view vault,
                                std::string_view device_id);
  void revoke_device(std::string_view account, std::string_view vault, std::string_view device_id);
  // Revokes the device once `requests` further requests for the vault have
  // arrived: the one after them is refused.
  void revoke_device_after(std::string_view account, std::string_view vault,
                           std::string_view device_id, std::size_t requests);

  void set_writes_frozen(std::string_view account, std::string_view vault, bool frozen);
  void set_rollout_enabled(std::string_view account, std::string_view vault, bool enabled);
  void set_current_schema(std::string_view account, std::string_view vault, std::uint32_t schema);
  // On the next upload to the vault, another device's version (generation
  // `generation`) becomes the current copy first.
  void write_by_another_device_before_next_upload(std::string_view account, std::string_view vault,
                                                  std::string_view bytes, std::uint64_t generation);

  // Faults of a route fire in the order added, each once. Shape faults wait
  // for a 2xx answer of the route; a held answer is served first (its
  // changes are made), a dropped one is not.
  void add_fault(Route route, Fault fault);
  static Fault status_fault(int status, std::string body);
  static Fault shape_fault(Fault::Kind kind);
  static Fault hold_fault(std::chrono::milliseconds hold);
  static Fault drop_fault();
  // A 2xx answer of the route as served, made `padding` bytes longer: still
  // the same JSON.
  static Fault padding_fault(std::size_t padding);

  // Offline: the listening socket is closed, so connections are refused, but
  // the port stays bound, so no other program can take it; back online the
  // service listens on the same port again. False when the port could not be
  // held or bound again.
  bool set_offline(bool offline);

  // Waits until a held answer is waiting to be sent (false when none came
  // within `limit`), and lets every held answer go at once.
  bool wait_until_holding(std::chrono::milliseconds limit);
  void release_holds();

  std::optional<Version> current(std::string_view account, std::string_view vault) const;
  // Newest first, as the service lists them.
  std::vector<Version> history(std::string_view account, std::string_view vault) const;
  std::vector<Recorded> requests() const;
  void clear_requests();

  // Route names of the control path ("get_vault", "post_vault", ...).
  static std::optional<Route> route_from_name(std::string_view name);
  static std::optional<Fault::Kind> fault_kind_from_name(std::string_view name);

 private:
  struct VaultRecord;
  struct TokenRecord;
  struct Answer;

  void serve(const httplib::Request& request, httplib::Response& response);
  Answer answer_locked(const httplib::Request& request, Route route,
                       const std::vector<std::string>& ids);
  VaultRecord& vault_locked(std::string_view account, std::string_view vault);
  const VaultRecord* find_vault_locked(std::string_view account, std::string_view vault) const;
  TokenPair issue_locked(VaultRecord& record, std::string_view device_id);
  // The service's now as its answers write it.
  std::string now_locked() const;
  bool code_locked(std::string_view account, const std::string& secret, std::string_view code,
                   Answer& refusal);

  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex listener_mutex_;  // taken for going off- and online
  bool offline_ = false;
  int offline_hold_ = -1;  // the port's socket while offline

  mutable std::mutex mutex_;
  std::function<std::int64_t()> clock_;
  std::string sync_token_;
  std::string code_device_id_ = "authenticator";
  int code_attempt_limit_ = 5;
  std::map<std::string, int, std::less<>> code_failures_;
  std::vector<std::unique_ptr<VaultRecord>> vaults_;  // creation order
  std::map<std::string, std::unique_ptr<TokenRecord>, std::less<>> tokens_;
  std::map<Route, std::deque<Fault>> faults_;
  std::vector<Recorded> requests_;
  std::uint64_t next_backup_id_ = 1;

  std::mutex hold_mutex_;
  std::condition_variable hold_released_;
  bool stopping_ = false;
  int holding_ = 0;
  std::uint64_t releases_ = 0;
};

// The loopback control path of the stand-in program: a second server on
// 127.0.0.1 taking JSON bodies (POST) and answering JSON:
//   POST /sync-token     {"sync_token"}
//   POST /vaults         {"account_id", "vault_id", "ciphertext_base64"?, "generation"?,
//                         "schema"?, "version_tag"?, "totp_secret_base64"?}
//   POST /device-tokens  {"account_id", "vault_id", "device_id"}
//                        -> {"backup_upload_token", "device_sync_token"}
//   POST /totp-code      {"totp_secret_base64"} -> {"code", "wrong_code"}
//   POST /flags          {"account_id", "vault_id", "frozen"?, "rollout_enabled"?,
//                         "current_schema"?}
//   POST /revoke         {"account_id", "vault_id", "device_id", "after_requests"?}
//   POST /faults         {"route", "kind", "status"?, "body"?, "hold_ms"?}
//                        route: get_vault, post_vault, post_backup, list_backups,
//                        get_backup, delete_old_backups, bind_totp, backup_credential,
//                        device_sync_credential, list_account_vaults; kind: status,
//                        duplicate_key, size_as_float, uppercase_hash,
//                        stale_backup_receipt, stale_vault_receipt,
//                        missing_vault_receipt, hold, drop
//   POST /another-device {"account_id", "vault_id", "ciphertext_base64", "generation"}
//   POST /network        {"offline"}: refuse connections, or listen again
//   GET  /journal        -> [{"method", "target", "headers": {name: value}, "body"}]
//   GET  /vault?account_id=..&vault_id=.. -> {"current": {...} or null, "history": [...]}
// A refused control body answers 400 {"error": "..."}.
class HostedSyncStandInControl {
 public:
  explicit HostedSyncStandInControl(HostedSyncStandIn& stand_in);
  ~HostedSyncStandInControl();
  HostedSyncStandInControl(const HostedSyncStandInControl&) = delete;
  HostedSyncStandInControl& operator=(const HostedSyncStandInControl&) = delete;

  bool started() const { return port_ > 0; }
  int port() const { return port_; }

 private:
  HostedSyncStandIn& stand_in_;
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
};

}  // namespace quillmar::test_support
