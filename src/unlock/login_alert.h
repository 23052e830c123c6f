// The login alert's fields: the display-safe texts, the public address and
// the local time, and the seven-line message they make.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/time.h"
#include "document/vault_data.h"

namespace quillmar {

inline constexpr std::string_view kAlertVaultFallback = "当前保险箱";
inline constexpr std::string_view kAlertDeviceFallback = "当前 Mac";
inline constexpr std::string_view kAlertAddressFallback = "不可用";
inline constexpr std::string_view kUnlockMethodLocal = "本地主密码";
inline constexpr std::string_view kUnlockMethodRemote = "高级安全模式";

// Drops C0/C1 controls and DEL, trims White_Space, keeps the first 120
// characters; `fallback` when nothing is left.
std::string sanitize_notification_text(std::string_view value, std::string_view fallback);

// The address's canonical text (dotted IPv4; RFC 5952 IPv6, IPv4-mapped as
// "::ffff:a.b.c.d") after trimming; nothing when it is not an address.
std::optional<std::string> canonical_ip_address(std::string_view text);

// The public address the client-context endpoint reports, canonical; nothing
// on any failure.
std::optional<std::string> fetch_public_address();

// "%Y-%m-%d %H:%M:%S %:z" in the local time zone.
std::string format_alert_time(TimePoint instant);

struct LoginAlertFields {
  std::string vault_label;
  std::string device_name;
  std::string public_address;
  std::string unlock_method;
  std::string local_time;
};

// The seven lines, joined by line feeds, without one at the end.
std::string login_alert_text(const LoginAlertFields& fields);

// What the alert needs from the open session besides its document.
struct LoginAlertSource {
  std::string_view display_name;  // of the vault file's header
  std::string_view vault_path;
  std::string_view device_name;  // local_device_name
};

// The vault label: the first candidate that is not blank (display name,
// remote-unlock account id, file stem), sanitized.
std::string login_alert_vault_label(const VaultData& data, const LoginAlertSource& source);

// The client-context endpoint's address, else that of the first successful
// login-history entry holding one, else "不可用".
std::string login_alert_public_address(const VaultData& data);
// The same without the endpoint: the login history's address, else "不可用".
std::string login_alert_address_fallback(const VaultData& data);

}  // namespace quillmar
