/*
 * Turns the sync section of a vault document into the settings that hosted-sync requests use, and
 * moves the sync status between steps. resolve_server_sync_settings copies the section, fills gaps
 * from the remote-unlock ids and passes the copy to hosted_server_sync_settings, which replaces
 * the server URL and token; server_sync_work_snapshot keeps that result beside a copy of the
 * session. The mark functions change the object they are given, while resolving leaves the
 * document as it was. The read-only status kept in the document is what refuse_sync_read_only_save
 * turns into a refused save.
 */
#include "server_sync/sync_settings.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "common/secret.h"
#include "common/text.h"
#include "common/time.h"

namespace quillmar {
namespace {

#ifdef QUILLMAR_TEST_HOOKS
// Guards g_endpoint_override; the endpoint is returned as a copy made under this lock, so a later
// override cannot change a string already handed out.
std::mutex g_endpoint_mutex;
std::optional<std::string> g_endpoint_override;
#endif

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "0.0.0.0" || host == "::1" ||
         host == "[::1]";
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Scheme and host of an absolute URL, or none when it does not parse.
struct SchemeAndHost {
  std::string scheme;
  std::string host;
};

std::optional<SchemeAndHost> parse_url(const std::string& text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  // The flag makes libcurl parse schemes its build has no support for, so the answer depends on
  // the text and not on how libcurl was built.
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  SchemeAndHost out;
  for (auto [part, target] :
       {std::pair{CURLUPART_SCHEME, &out.scheme}, std::pair{CURLUPART_HOST, &out.host}}) {
    // libcurl allocates the part it returns and the caller must release it with curl_free, so it
    // is copied into the result first.
    char* value = nullptr;
    if (curl_url_get(url.get(), part, &value, 0) != CURLUE_OK) return std::nullopt;
    *target = value;
    curl_free(value);
  }
  out.scheme = ascii_lowercase(out.scheme);
  out.host = ascii_lowercase(out.host);
  return out;
}

// The scheme of an absolute URL as WHATWG reads it: an ASCII letter, then
// letters, digits, "+", "-" or ".", up to the first ":". None when the text
// does not start that way. libcurl alone would take "localhost:8080" for a
// host without a scheme; WHATWG reads "localhost" as its scheme.
std::optional<std::string_view> whatwg_scheme(std::string_view text) {
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !is_alpha(text.front())) return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return text.substr(0, i);
    // Any other character before the first ":" ends the search: "example.com/a:b" stops at "/" and
    // has no scheme, while "localhost:8080" yields "localhost".
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') break;
  }
  return std::nullopt;
}

}  // namespace

std::string hosted_sync_endpoint() {
#ifdef QUILLMAR_TEST_HOOKS
  {
    std::lock_guard lock(g_endpoint_mutex);
    if (g_endpoint_override) return *g_endpoint_override;
  }
  // The application under a window test is reached only through its
  // environment.
  if (const char* url = std::getenv(kHostedSyncEndpointVariable); url != nullptr && *url != '\0') {
    return url;
  }
#endif
  return QUILLMAR_HOSTED_SYNC_ENDPOINT;
}

#ifdef QUILLMAR_TEST_HOOKS
void set_hosted_sync_endpoint_for_testing(std::string url) {
  std::lock_guard lock(g_endpoint_mutex);
  g_endpoint_override = std::move(url);
}

void clear_hosted_sync_endpoint_for_testing() {
  std::lock_guard lock(g_endpoint_mutex);
  g_endpoint_override.reset();
}
#endif

Result<std::string> normalize_remote_server_url(std::string_view url) {
  std::string_view trimmed = trim_white_space(url);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  // Checked after the slashes are gone, so "///" counts as a missing URL, not an invalid one.
  if (trimmed.empty()) return fail("remote_unlock_server_url_required");
  // Runs before libcurl parses the text: "localhost:8080" has the scheme "localhost" here and is
  // answered with the https error, instead of passing as a host without a scheme.
  const auto scheme = whatwg_scheme(trimmed);
  if (!scheme) return fail("remote_unlock_server_url_invalid");
  const std::string lower_scheme = ascii_lowercase(*scheme);
  if (lower_scheme != "https" && lower_scheme != "http") {
    return fail("remote_unlock_server_url_must_use_https");
  }
  std::string normalized(trimmed);
  auto parsed = parse_url(normalized);
  if (!parsed) return fail("remote_unlock_server_url_invalid");
  if (parsed->scheme == "https") return normalized;
  if (parsed->scheme == "http" && is_loopback_host(parsed->host)) return normalized;
  return fail("remote_unlock_server_url_must_use_https");
}

std::string effective_sync_token(std::string_view token) {
  const std::string_view trimmed = trim_white_space(token);
  if (trimmed.empty()) return QUILLMAR_DEFAULT_SYNC_TOKEN;
  return std::string(trimmed);
}

Result<ServerSyncSettings> hosted_server_sync_settings(ServerSyncSettings settings) {
  // The stored server URL must be present although it is replaced below: here it only shows that
  // sync was set up.
  if (!settings.enabled || is_blank(settings.server_url) || is_blank(settings.account_id) ||
      is_blank(settings.vault_id)) {
    return fail(std::string(kServerSyncNotConfigured));
  }
  auto url = normalize_remote_server_url(hosted_sync_endpoint());
  if (!url) return Err{std::move(url).error()};
  settings.server_url = std::move(*url);
  // The effective token is a separate string, taken before the wipe clears the one it is derived
  // from. Wiping before the assignment keeps the old token from being left behind in released
  // memory.
  std::string token = effective_sync_token(settings.sync_token);
  wipe(settings.sync_token);
  settings.sync_token = std::move(token);
  settings.enabled = true;
  return settings;
}

Result<ServerSyncSettings> resolve_server_sync_settings(const VaultData& data) {
  ServerSyncSettings settings = data.server_sync;
  const bool configured =
      settings.enabled && !is_blank(settings.account_id) && !is_blank(settings.vault_id);
  // The ids of the document's own sync configuration win; remote unlock supplies them only when
  // sync is off or one of them is blank. The server URL is filled in as well, because
  // hosted_server_sync_settings refuses a blank one.
  if (!configured && data.remote_unlock.enabled) {
    settings.enabled = true;
    auto url = normalize_remote_server_url(hosted_sync_endpoint());
    if (!url) return Err{std::move(url).error()};
    settings.server_url = std::move(*url);
    settings.account_id = data.remote_unlock.account_id;
    settings.vault_id = data.remote_unlock.vault_id;
    // Only a status that says nothing yet is replaced, so "pending" or
    // "upgrade_required_read_only" survives the fallback.
    if (is_blank(settings.status) || settings.status == sync_status::kNotConfigured) {
      settings.status = sync_status::kRemoteUnlockTotp;
    }
  }
  return hosted_server_sync_settings(std::move(settings));
}

void mark_synced(ServerSyncSettings& settings, std::string_view remote_version,
                 std::string_view remote_hash, std::string_view last_sync_hash,
                 std::string_view status) {
  settings.enabled = true;
  settings.remote_version = remote_version;
  settings.remote_hash = remote_hash;
  settings.last_sync_hash = last_sync_hash;
  settings.status = status;
  settings.last_sync_at = now_rfc3339();
}

ServerSyncSettings server_sync_settings_view(const ServerSyncSettings& settings) {
  // The tokens are wiped and the times capped in the copy; the caller's settings keep theirs.
  ServerSyncSettings view = settings;
  for (std::string* token :
       {&view.sync_token, &view.backup_upload_token, &view.device_sync_token}) {
    wipe(*token);
  }
  cap_shown_sync_times(view);
  return view;
}

Result<UnlockedVault*> snapshot_vault_again(SessionSlot& slot,
                                            const ServerSyncWorkSnapshot& snapshot,
                                            std::string_view changed) {
  // Without a guard there is no way to tell whether the session still holds the same vault, so
  // this is answered like a changed one.
  if (!snapshot.read_from) return fail(std::string(changed));
  return snapshot.read_from->answering(changed).same_vault(slot);
}

void mark_automatic_sync_pending(UnlockedVault& session) {
  VaultData& data = session.data;
  if (!data.server_sync.automatic) return;
  // A failed run proves nothing about the schema: the read-only protection
  // stays until an exchange completes, or the next save would fork the vault.
  const std::string& status = data.server_sync.status;
  if (status != sync_status::kRekeyPending && status != sync_status::kUpgradeRequiredReadOnly) {
    data.server_sync.status = sync_status::kPending;
  }
  // Set even when the status was kept above, so the owed backup is still recorded for a vault that
  // waits for a rekey or is read-only.
  data.backup_settings.remote.pending = true;
}

// Unlike mark_automatic_sync_pending, this does not look at the automatic setting: the backup is
// owed either way. The two protected statuses are kept here too.
void mark_sync_write_pending(VaultData& data) {
  data.backup_settings.remote.pending = true;
  const std::string& status = data.server_sync.status;
  if (status != sync_status::kUpgradeRequiredReadOnly && status != sync_status::kRekeyPending) {
    data.server_sync.status = sync_status::kPending;
  }
}

Status refuse_sync_read_only_save(const VaultData& data) {
  if (data.server_sync.status == sync_status::kUpgradeRequiredReadOnly) {
    return fail(std::string(kSyncReadOnlyRefusal));
  }
  return {};
}

Result<ServerSyncWorkSnapshot> server_sync_work_snapshot(const UnlockedVault& session) {
  // Resolved first, so an unconfigured vault fails before its data and key are copied. The copied
  // document keeps its own sync section; the effective values are in `settings` only.
  auto settings = resolve_server_sync_settings(session.data);
  if (!settings) return Err{std::move(settings).error()};
  return ServerSyncWorkSnapshot{
      .vault_path = session.vault_path,
      .vault_file = session.vault_file,
      .data = session.data,
      .settings = std::move(*settings),
      .vault_key = session.vault_key,
      .ui_locked = session.ui_locked,
  };
}

}  // namespace quillmar
