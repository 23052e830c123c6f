/*
 * Manages a second password that hides an already open vault, and checks the master password again
 * before sensitive changes. Configuring copies what it needs under the session lock, verifies and
 * hashes without it, then retakes the lock and sets the result only if the guard still accepts the
 * session. Unlocking reserves a throttle attempt, reads the session, tests the hash with the
 * session let go, and revalidates twice before showing the interface. Whatever was read before a
 * lock was released has to be checked again after it is retaken.
 */
#include "unlock/app_lock.h"

#include <argon2.h>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <vector>

#include "common/ids.h"
#include "common/text.h"
#include "common/unicode_text.h"
#include "storage/base64.h"
#include "storage/crypto.h"
#include "storage/save.h"
#include "storage/vault_crypt.h"
#include "unlock/throttle.h"
#include "vault/login_history.h"
#include "vault/record_view_commands.h"

namespace quillmar {
namespace {

// New hashes use these costs; 19456 KiB is 19 MiB. Verification takes its costs from the stored
// string instead, so changing them here leaves existing hashes verifiable.
constexpr std::uint32_t kHashMemoryKib = 19456;
constexpr std::uint32_t kHashPasses = 2;
constexpr std::uint32_t kHashLanes = 1;
constexpr std::size_t kHashSaltSize = 16;
// parse_phc accepts outputs of 10 to 64 bytes, so a size outside that range would make new hashes
// that never verify.
constexpr std::size_t kHashOutputSize = 32;

constexpr std::string_view kHashFailed = "无法保存应用锁密码";
constexpr std::string_view kEdgeWhiteSpace = "应用锁密码开头和结尾不能使用空格";
constexpr std::string_view kBadLength = "应用锁密码需要 6 至 64 位";
constexpr std::string_view kTooSimple = "应用锁密码过于简单，请换一个不容易猜到的密码";
constexpr std::string_view kSameAsMaster = "应用锁密码不能与主密码相同";
// Compared with a lower-cased password, so entries have to be lower case: "Admin123" is refused
// through "admin123".
constexpr std::array<std::string_view, 5> kTooSimplePasswords = {"123456", "000000", "111111",
                                                                 "password", "admin123"};

constexpr std::string_view kPasswordRequired = "请输入当前主密码";
// The credential check compares its final error with this text to decide whether the attempt stays
// counted, so no other failure there may carry the same text.
constexpr std::string_view kPasswordWrong = "当前主密码不正确";
constexpr std::string_view kCodeRequired = "高级安全保险箱需要 Google Authenticator 6 位验证码";
constexpr std::string_view kVaultUnverifiable = "无法验证当前保险箱";
constexpr std::string_view kCodeRejected = "Google 验证失败或远程授权服务不可用";

constexpr std::string_view kSessionUnavailable = "app_lock_session_unavailable";
constexpr std::string_view kInvalid = "app_lock_invalid";
// Goes into the login history as the reason for a failed attempt; the unlock itself answers
// kInvalid.
constexpr std::string_view kInvalidSecondaryPassword = "invalid_secondary_password";

// Unpadded standard Base64 as PHC strings carry it; leftover bits must be zero.
std::optional<std::vector<unsigned char>> decode_phc_base64(std::string_view text) {
  // One leftover character holds six bits, too few for a byte: 22 characters can give 16 bytes,
  // while 21 are refused.
  if (text.empty() || text.size() % 4 == 1) return std::nullopt;
  std::vector<unsigned char> out(text.size() * 3 / 4 + 1);
  std::size_t size = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder can succeed after stopping at a foreign character, so the
  // comparison with the end of the text is what refuses trailing characters.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &size, &end,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

std::optional<std::uint32_t> parse_decimal(std::string_view text) {
  // Leaves one spelling per number: "0" passes, "02" does not. A value beyond 32 bits, such as
  // 4294967296, is caught by the error code of from_chars.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "name=value" with the expected name.
std::optional<std::uint32_t> parse_parameter(std::string_view field, std::string_view name) {
  // For "m=19456" and the name "m", "19456" goes on to parse_decimal, while "m=" is refused as too
  // short. The size test also keeps field[name.size()] in range.
  if (field.size() <= name.size() + 1 || field.substr(0, name.size()) != name ||
      field[name.size()] != '=') {
    return std::nullopt;
  }
  return parse_decimal(field.substr(name.size() + 1));
}

// Keeps empty parts and returns at least one even for empty text, so parts[0] can be read. The
// parts are views, so the text has to outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t next = text.find(separator, start);
    parts.push_back(text.substr(start, next == std::string_view::npos ? text.npos : next - start));
    if (next == std::string_view::npos) return parts;
    start = next + 1;
  }
}

struct PhcHash {
  argon2_type type = Argon2_id;
  std::uint32_t version = ARGON2_VERSION_13;
  std::uint32_t memory_kib = 0;
  std::uint32_t passes = 0;
  std::uint32_t lanes = 0;
  std::vector<unsigned char> salt;
  std::vector<unsigned char> output;
};

std::optional<PhcHash> parse_phc(std::string_view text) {
  // A hash made here begins "$argon2id$v=19$m=19456,t=2,p=1$"; with its salt and output it splits
  // into six parts, the first empty because of the leading separator.
  const std::vector<std::string_view> parts = split(text, '$');
  // "", algorithm, [version], parameters, salt, output
  if ((parts.size() != 5 && parts.size() != 6) || !parts[0].empty()) return std::nullopt;
  PhcHash hash;
  if (parts[1] == "argon2id") {
    hash.type = Argon2_id;
  } else if (parts[1] == "argon2i") {
    hash.type = Argon2_i;
  } else if (parts[1] == "argon2d") {
    hash.type = Argon2_d;
  } else {
    return std::nullopt;
  }
  // Steps over the optional version: the parameters are parts[3] when there are six parts and
  // parts[2] when there are five.
  std::size_t next = 2;
  if (parts.size() == 6) {
    const auto version = parse_parameter(parts[next++], "v");
    if (!version || (*version != ARGON2_VERSION_13 && *version != ARGON2_VERSION_10)) {
      return std::nullopt;
    }
    hash.version = *version;
  }
  const std::vector<std::string_view> params = split(parts[next++], ',');
  if (params.size() != 3) return std::nullopt;
  const auto m = parse_parameter(params[0], "m");
  const auto t = parse_parameter(params[1], "t");
  const auto p = parse_parameter(params[2], "p");
  if (!m || !t || !p) return std::nullopt;
  // The vault file's parameter rule and caps: a stored hash is not vouched
  // for until it is verified, so it may not make verification run for long.
  if (!check_kdf_params({*m, *t, *p})) return std::nullopt;
  hash.memory_kib = *m;
  hash.passes = *t;
  hash.lanes = *p;
  auto salt = decode_phc_base64(parts[next++]);
  auto output = decode_phc_base64(parts[next]);
  if (!salt || !output || output->size() < 10 || output->size() > 64) return std::nullopt;
  hash.salt = std::move(*salt);
  hash.output = std::move(*output);
  return hash;
}

// The wait of a throttle now, as the app-lock answers give it.
std::string wait_text(std::uint64_t seconds) { return fmt::format("app_lock_wait:{}", seconds); }

// Notes the attempt in the open document and answers the history for the
// device-local copy, which is stored once the session is let go.
std::vector<LoginHistoryEntry> note_app_lock_attempt(UnlockedVault& session, bool success) {
  record_local_login_attempt(session.data, "app_lock", success,
                             success ? "" : kInvalidSecondaryPassword);
  return session.data.login_history;
}

// What the unlock read of the session before letting it go while it checks.
struct AppLockSeen {
  std::string vault_id;
  std::string vault_path;
  std::string password_hash;
  std::uint64_t engaged = 0;

  // Declaring the destructor also suppresses the implicit move, so assigning from a temporary
  // copies the hash and the temporary then wipes its own.
  ~AppLockSeen() { wipe(password_hash); }
};

// The open session when it is still the one `seen` was read from, with its
// app lock still up; else the answer.
Result<UnlockedVault*> still_app_locked(SessionSlot& slot, const AppLockSeen& seen) {
  if (!slot || slot->data.vault_id != seen.vault_id || slot->vault_path != seen.vault_path) {
    return fail(vault_not_unlocked_error());
  }
  // Comparing the hash catches an app lock password changed during the check, when a match with
  // the old hash proves nothing about the new one. app_lock_engaged is left to the caller, so an
  // attempt still reaches the history if the lock was raised again meanwhile.
  if (!slot->ui_locked || !app_lock_configured(slot->data.app_lock) ||
      slot->data.app_lock.password_hash != seen.password_hash) {
    return fail(std::string(kSessionUnavailable));
  }
  // Points into the slot, so it may be used only while the caller holds the session lock.
  return &*slot;
}

// The new settings, the password's rules checked and its hash made.
Result<AppLockSettings> next_app_lock_settings(bool enabled, std::string_view current_password,
                                               std::string_view new_app_password) {
  if (!enabled) return AppLockSettings{false, {}};
  if (trim_white_space(new_app_password).size() != new_app_password.size()) {
    return fail(std::string(kEdgeWhiteSpace));
  }
  // The length is in code points, so six Chinese characters of three bytes each count as 6, not
  // 18.
  const std::size_t length = code_point_count(new_app_password);
  if (length < 6 || length > 64) return fail(std::string(kBadLength));
  std::string lowered = ascii_lowercase(new_app_password);
  const bool simple = std::find(kTooSimplePasswords.begin(), kTooSimplePasswords.end(), lowered) !=
                      kTooSimplePasswords.end();
  wipe(lowered);
  if (simple) return fail(std::string(kTooSimple));
  if (new_app_password == current_password) return fail(std::string(kSameAsMaster));
  auto hash = hash_app_lock_password(new_app_password);
  if (!hash) return Err{std::move(hash).error()};
  return AppLockSettings{true, std::move(*hash)};
}

}  // namespace

bool app_lock_configured(const AppLockSettings& settings) {
  // An enabled lock with a blank hash counts as not configured, since no password could open it.
  return settings.enabled && !is_blank(settings.password_hash);
}

Result<std::string> hash_app_lock_password(std::string_view password) {
  std::array<unsigned char, kHashSaltSize> salt{};
  random_bytes(salt);
  // The length includes the terminating zero: 97 characters of text with the present costs and
  // sizes, so 98. The zero is cut off again after hashing.
  const std::size_t size = argon2_encodedlen(kHashPasses, kHashMemoryKib, kHashLanes, kHashSaltSize,
                                             kHashOutputSize, Argon2_id);
  std::string encoded(size, '\0');
  if (argon2id_hash_encoded(kHashPasses, kHashMemoryKib, kHashLanes, password.data(),
                            password.size(), salt.data(), salt.size(), kHashOutputSize,
                            encoded.data(), encoded.size()) != ARGON2_OK) {
    return fail(std::string(kHashFailed));
  }
  encoded.resize(encoded.find('\0'));
  return encoded;
}

bool verify_password_hash(std::string_view hash, std::string_view password) {
  const auto parsed = parse_phc(hash);
  if (!parsed) return false;
  // Sized from the stored output, so both sides of the comparison have equal length and hashes
  // with an output other than kHashOutputSize can be verified too.
  SecretBytes computed(parsed->output.size());
  if (argon2_hash(parsed->passes, parsed->memory_kib, parsed->lanes, password.data(),
                  password.size(), parsed->salt.data(), parsed->salt.size(), computed.data(),
                  computed.size(), nullptr, 0, parsed->type, parsed->version) != ARGON2_OK) {
    return false;
  }
  // sodium_memcmp takes the same time wherever the bytes differ, so timing does not show how much
  // of the hash matched.
  return sodium_memcmp(computed.data(), parsed->output.data(), computed.size()) == 0;
}

void disable_app_lock_if_password_matches(VaultData& data, std::string_view password) {
  if (!app_lock_configured(data.app_lock)) return;
  if (!verify_password_hash(data.app_lock.password_hash, password)) return;
  // Changes only the document passed in; nothing is saved here.
  data.app_lock.password_hash.clear();
  data.app_lock.enabled = false;
}

Status verify_sensitive_action_credentials(VaultState& state, const UnlockedVault& session,
                                           std::string_view current_password,
                                           std::string_view remote_totp_code) {
  // Passes references into the session, which therefore has to stay in place for the whole check,
  // including the wait on the remote service. The overload taking a SensitiveActionCopy has no
  // such need.
  return verify_sensitive_action_credentials(state, session.vault_file, session.data.remote_unlock,
                                             current_password, remote_totp_code);
}

Status verify_sensitive_action_credentials(VaultState& state, const VaultFile& vault_file,
                                           const RemoteUnlockSettings& remote,
                                           std::string_view current_password,
                                           std::string_view remote_totp_code) {
  if (current_password.empty()) return fail(std::string(kPasswordRequired));
  // A guess at the password of a vault left open is a guess like an unlock's.
  if (auto waiting = refuse_during_unlock_wait(state); !waiting) return waiting;
  RemoteUnlockAccess& remote_unlock = *state.remote_unlock;
  if (!remote.enabled) {
    // Reserved before the password is tried, so guesses made in parallel are each counted. Only a
    // password that opens the file gives the attempt back.
    auto reserved = reserve_unlock_attempt(state);
    if (!reserved) return Err{std::move(reserved).error()};
    if (!open_vault_file(vault_file, current_password)) return fail(std::string(kPasswordWrong));
    reserved->give_back();
    return {};
  }
  // The code's form and the salt are checked before the service is asked, so bad input causes no
  // remote request.
  if (!remote_unlock.validate_release_input(remote, remote_totp_code)) {
    return fail(std::string(kCodeRequired));
  }
  const auto salt = decode_vault_salt(vault_file.salt);
  if (!salt) return fail(std::string(kVaultUnverifiable));
  // The service's reason stays out of the answer: the user retries either way.
  auto share_text = remote_unlock.release_key_share(remote, trim_white_space(remote_totp_code));
  if (!share_text) return fail(std::string(kCodeRejected));
  auto share = base64_decode_exact<32>(*share_text);
  wipe(*share_text);
  if (!share) return fail(std::string(kVaultUnverifiable));
  // Comes after the service has released the share, so a rejected code is not counted as a
  // password guess. From here on each way out has to zero the share first.
  auto reserved = reserve_unlock_attempt(state);
  if (!reserved) {
    secure_zero(share->data(), share->size());
    return Err{std::move(reserved).error()};
  }
  Status checked;
  // A version 2 file is opened from the password and share directly; for others the final key is
  // derived first. A failed derivation says the vault cannot be verified, and only a failed
  // opening says the password is wrong.
  if (vault_file.version == 2) {
    if (!open_remote_assisted_vault_file(vault_file, current_password, *share)) {
      checked = fail(std::string(kPasswordWrong));
    }
  } else if (auto key =
                 derive_remote_assisted_final_key(current_password, *salt, vault_file.kdf_params,
                                                  *share, trim_white_space(remote.vault_id));
             !key) {
    checked = fail(std::string(kVaultUnverifiable));
  } else if (!decrypt_vault_file(vault_file, *key)) {
    checked = fail(std::string(kPasswordWrong));
  }
  secure_zero(share->data(), share->size());
  // Only a wrong password stays counted. Success gives the attempt back, and so does a failed key
  // derivation, which says nothing about the guess.
  if (checked || checked.error() != kPasswordWrong) reserved->give_back();
  return checked;
}

Result<SensitiveActionCopy> copy_for_sensitive_action(VaultState& state) {
  auto slot = state.session.lock();
  if (!slot) return fail(vault_not_unlocked_error());
  auto session = visible_session(**slot);
  if (!session) return Err{std::move(session).error()};
  const UnlockedVault& open = **session;
  auto guard = VaultGuard::read(state, open, {.changed = kVaultNotUnlocked});
  if (!guard) return Err{std::move(guard).error()};
  // The session lock ends with this function, so the caller gets its own file and settings to
  // check at leisure, and the guard to test later whether the session is still the one they came
  // from.
  return SensitiveActionCopy{std::move(*guard), open.vault_file, open.data.remote_unlock};
}

Status verify_sensitive_action_credentials(VaultState& state, const SensitiveActionCopy& copy,
                                           std::string_view current_password,
                                           std::string_view remote_totp_code) {
  return verify_sensitive_action_credentials(state, copy.vault_file, copy.remote_unlock,
                                             current_password, remote_totp_code);
}

Result<AppLockSettings> configure_app_lock(VaultState& state, bool enabled,
                                           SecretString current_password,
                                           SecretString new_app_password,
                                           std::string_view remote_totp_code) {
  // The check reads a copy: its remote half waits on the service, which
  // must not keep the session from the record commands or the lock.
  auto copy = copy_for_sensitive_action(state);
  if (!copy) return Err{std::move(copy).error()};
  if (auto confirmed = verify_sensitive_action_credentials(state, *copy, current_password.view(),
                                                           remote_totp_code);
      !confirmed) {
    return Err{std::move(confirmed).error()};
  }
  // Hashing is slow and memory-hungry, so it is finished before the session lock is taken again.
  auto next = next_app_lock_settings(enabled, current_password.view(), new_app_password.view());
  if (!next) return Err{std::move(next).error()};
  auto slot = state.session.lock();
  if (!slot) return fail(vault_not_unlocked_error());
  // Another vault opened, or this one locked, meanwhile: the user confirmed
  // nothing for it.
  auto session = copy->guard.again(**slot);
  if (!session) return Err{std::move(session).error()};
  // Set on the document as it is now, so a record saved meanwhile is kept.
  AppLockSettings& settings = (*session)->data.app_lock;
  settings = std::move(*next);
  // A failed save leaves the change in the session for the next save.
  if (auto saved = save_session(**session); !saved) return Err{std::move(saved).error()};
  // The answer leaves the hash out and tells only whether the lock is on.
  return AppLockSettings{settings.enabled, {}};
}

Status unlock_app_lock(VaultState& state, SecretString app_password, std::string& answer) {
  // Counted before the hash is tested, so that guesses sent at once meet the
  // wait the earlier ones started.
  auto reserved = reserve_attempt(state.app_lock_throttle);
  if (!reserved) {
    // A wait of zero marks throttle state that could not be used, not a wait that is over; a wait
    // of 30 seconds is answered as "app_lock_wait:30".
    const std::uint64_t wait = reserved.error().wait_seconds;
    return fail(wait == 0 ? std::string(kAppLockStateUnavailable) : wait_text(wait));
  }
  AppLockSeen seen;
  {
    auto slot = state.session.lock();
    if (!slot || !**slot) {
      // No password has been tested yet, so leaving here must not cost the user an attempt.
      reserved->give_back();
      return fail(vault_not_unlocked_error());
    }
    const UnlockedVault& session = ***slot;
    if (!session.ui_locked || !app_lock_configured(session.data.app_lock)) {
      reserved->give_back();
      return fail(std::string(kSessionUnavailable));
    }
    seen = {session.data.vault_id, session.vault_path, session.data.app_lock.password_hash,
            session.app_lock_engaged};
  }
  // The hash and the secure store take their time; the vault and every lock
  // go on meanwhile.
  const bool match = verify_password_hash(seen.password_hash, app_password.view());
  // A mismatch keeps the reservation, so it counts towards the next wait.
  if (match) reserved->give_back();
  std::vector<LoginHistoryEntry> history;
  {
    auto slot = state.session.lock();
    if (!slot) return fail(vault_not_unlocked_error());
    auto session = still_app_locked(**slot, seen);
    if (!session) return Err{std::move(session).error()};
    // Both outcomes are noted, but only for the session the hash was read from. The history is
    // taken out so that storing it needs no session lock.
    history = note_app_lock_attempt(**session, match);
  }
  // The device-local copy is a convenience here: its failure is not the answer.
  (void)store_local_login_history(seen.vault_id, history);
  if (!match) return fail(std::string(kInvalid));

  // The session was free while the history was stored, so it may have been closed, replaced or
  // given another password; the earlier check no longer holds.
  auto slot = state.session.lock();
  if (!slot) return fail(vault_not_unlocked_error());
  auto session = still_app_locked(**slot, seen);
  if (!session) return Err{std::move(session).error()};
  // A lock while the unlock checked wins: the interface stays hidden.
  if ((*session)->app_lock_engaged != seen.engaged) {
    // error() is taken untested, which relies on visible_session refusing a session with ui_locked
    // set; still_app_locked has just required that flag.
    return Err{visible_session(**slot).error()};
  }
  // Settled before the interface opens, so a failure never leaves it open.
  {
    // Giving the attempt back undid only this one; a fresh throttle also drops the failures before
    // it. This lock is taken while the session's is held, so code that waits for the session while
    // holding the throttle could deadlock.
    auto throttle = state.app_lock_throttle.lock();
    if (!throttle) return fail(std::string(kAppLockStateUnavailable));
    **throttle = AttemptThrottle{};
  }
  (*session)->ui_locked = false;
  // Runs under the same session lock that cleared ui_locked, so the answer comes from the session
  // just checked.
  return write_vault_data(**slot, answer);
}

Result<std::uint64_t> app_lock_delay_remaining(VaultState& state) {
  auto throttle = state.app_lock_throttle.lock();
  if (!throttle) return fail(std::string(kAppLockStateUnavailable));
  // Measured against the present time without reserving an attempt, so asking for the delay does
  // not lengthen it.
  return remaining_wait_seconds(**throttle, utc_now());
}

}  // namespace quillmar
