#include "vault/login_history.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "common/ids.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/host_info.h"
#include "platform/secure_store_json.h"

namespace quillmar {
namespace {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

Err<std::string> audit_store_failed() { return fail(std::string(kLocalAuditStoreFailed)); }

// Room for the entries' compact JSON (see write_secret_json).
std::size_t login_history_json_room(const std::vector<LoginHistoryEntry>& entries) {
  std::size_t room = 2;
  for (const LoginHistoryEntry& e : entries) {
    room += secret_json_room(256, {e.id, e.vault_name, e.device_id, e.device_name, e.auth_mode,
                                   e.ip_address, e.region, e.failure_code, e.occurred_at});
  }
  return room;
}

}  // namespace

void record_local_login_attempt(VaultData& data, std::string_view auth_mode, bool success,
                                std::string_view failure_code) {
  LoginHistoryEntry entry;
  entry.id = new_uuid_v4();
  entry.vault_name = data.remote_unlock.account_id;
  entry.device_id = "local-device";
  // Unlike local_device_name, the value is used as set, even blank.
  entry.device_name = environment_text("COMPUTERNAME").value_or("当前设备");
  entry.success = success;
  entry.auth_mode = std::string(auth_mode);
  entry.ip_address = "本机";
  entry.region = "不可用";
  entry.failure_code = std::string(failure_code);
  entry.occurred_at = now_rfc3339();
  auto& history = data.login_history;
  history.insert(history.begin(), std::move(entry));
  if (history.size() > kLocalLoginHistoryLimit) history.resize(kLocalLoginHistoryLimit);
}

void sort_login_history_newest_first(std::vector<LoginHistoryEntry>& history, TimePoint latest) {
  std::vector<std::pair<TimePoint, std::size_t>> keys;
  keys.reserve(history.size());
  for (std::size_t i = 0; i < history.size(); ++i) {
    const auto when = parse_rfc3339(history[i].occurred_at);
    keys.emplace_back(when && *when <= latest ? *when : TimePoint::min(), i);
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<LoginHistoryEntry> sorted;
  sorted.reserve(history.size());
  for (const auto& key : keys) sorted.push_back(std::move(history[key.second]));
  history = std::move(sorted);
}

SecretString local_login_history_json(const std::vector<LoginHistoryEntry>& entries) {
  return write_secret_json(login_history_json_room(entries), [&entries](std::string& out) {
    out.push_back('[');
    for (const auto& entry : entries) entry.write_json(out);
    out.push_back(']');
  });
}

Status store_local_login_history_json(std::string_view vault_id, SecretString& json) {
  if (!store_secret_json_item(secure_store_key(kLocalLoginHistoryPrefix, vault_id), json)) {
    return audit_store_failed();
  }
  return {};
}

Status store_local_login_history(std::string_view vault_id,
                                 const std::vector<LoginHistoryEntry>& entries) {
  SecretString json = local_login_history_json(entries);
  return store_local_login_history_json(vault_id, json);
}

Result<std::optional<std::vector<LoginHistoryEntry>>> read_local_login_history(
    std::string_view vault_id) {
  auto stored = read_secret_json_item<std::vector<LoginHistoryEntry>>(
      secure_store_key(kLocalLoginHistoryPrefix, vault_id),
      [](json::Reader& reader) { return LoginHistoryEntry::from_json_bytes(reader); });
  if (!stored) return audit_store_failed();
  return std::move(*stored);
}

Status load_local_login_history(VaultData& data) {
  return load_local_login_history(data, read_local_login_history(data.vault_id));
}

Status load_local_login_history(VaultData& data,
                                Result<std::optional<std::vector<LoginHistoryEntry>>> stored) {
  std::vector<LoginHistoryEntry> taken = std::move(data.login_history);
  data.login_history.clear();
  if (!stored) return Err{std::move(stored).error()};
  if (*stored) {
    data.login_history = std::move(**stored);
    return {};
  }
  if (taken.empty()) return {};
  if (auto s = store_local_login_history(data.vault_id, taken); !s) return s;
  data.login_history = std::move(taken);
  return {};
}

Status clear_login_history(SessionSlot& slot) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  VaultData& data = (*session)->data;
  data.login_history.clear();
  return store_local_login_history(data.vault_id, data.login_history);
}

std::string local_device_name() {
  auto name = environment_text("COMPUTERNAME");
  if (!name) name = environment_text("HOSTNAME");
  if (name) {
    const std::string_view trimmed = trim_white_space(*name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  // HOSTNAME is a shell variable that is rarely exported: the system's own
  // name is what the user knows this computer by.
  const std::string host = platform::host_info().host_name;
  const std::string_view trimmed = trim_white_space(host);
  return trimmed.empty() ? std::string(kUnnamedDevice) : std::string(trimmed);
}

LocalDeviceInfo local_device_info() {
  const platform::HostInfo host = platform::host_info();
  return LocalDeviceInfo{local_device_name(), host.machine.empty() ? "x86_64" : host.machine,
                         host.system, std::string(kAppVersion)};
}

}  // namespace quillmar
