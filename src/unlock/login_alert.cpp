/*
 * Builds the text of a login alert from values made fit to show. Free text goes through
 * sanitize_notification_text, and addresses through canonical_ip_address, whether they come from
 * the client-context endpoint or from the login history. login_alert_public_address asks the
 * endpoint first and turns to the history when that gives nothing, so a failed request costs the
 * alert its fresh address but not the message. login_alert_text then joins fields the caller has
 * already prepared.
 */
#include "unlock/login_alert.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <utility>

#include "common/json/codec.h"
#include "common/text.h"
#include "platform/http_client.h"
#include "storage/code_points.h"
#include "unlock/notification_endpoints.h"

namespace quillmar {

namespace {
// The client-context endpoint's answer.
struct QuillmarClientContext {
  std::string public_ip;
};
}  // namespace

namespace json {
// The specialization cannot sit in an unnamed namespace, so that one is closed before it and
// reopened after; it must also come before read_client_context, which reads through it.
template <>
struct Describe<QuillmarClientContext> {
  using T = QuillmarClientContext;
  static constexpr std::string_view name = "struct QuillmarClientContext";
  static constexpr auto fields = std::make_tuple(required("public_ip", &T::public_ip));
};
}  // namespace json

namespace {

// Counted in code points, not bytes: 120 Chinese characters of three bytes each keep all their 360
// bytes.
constexpr std::size_t kMaxAlertFieldChars = 120;

Result<QuillmarClientContext> read_client_context(std::string_view body) {
  json::Reader reader(body);
  QuillmarClientContext context;
  if (auto s = json::read_struct(reader, context); !s) return Err{std::move(s).error()};
  if (auto s = reader.finish(); !s) return Err{std::move(s).error()};
  return context;
}

// glibc writes addresses whose first 96 bits are zero in the deprecated
// "::a.b.c.d" form; RFC 5952 keeps hexadecimal for all but IPv4-mapped ones.
std::string ipv6_text(const std::array<unsigned char, 16>& bytes) {
  bool compatible = true;
  for (std::size_t i = 0; i < 12; ++i) compatible = compatible && bytes[i] == 0;
  if (compatible) {
    const unsigned high = (bytes[12] << 8) | bytes[13];
    const unsigned low = (bytes[14] << 8) | bytes[15];
    if (high != 0) return fmt::format("::{:x}:{:x}", high, low);
    if (low != 0) return fmt::format("::{:x}", low);
    return "::";
  }
  char out[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, bytes.data(), out, sizeof out) == nullptr) return {};
  return out;
}

}  // namespace

std::string sanitize_notification_text(std::string_view value, std::string_view fallback) {
  std::string kept;
  kept.reserve(value.size());
  for_each_code_point(value, [&](std::int32_t c, std::string_view bytes) {
    if (c < 0) {
      kept += "\xEF\xBF\xBD";  // U+FFFD: no invalid UTF-8 reaches a message
    } else if (!is_control_code_point(c)) {
      kept.append(bytes);
    }
  });
  // Trimming follows the removal of controls, because a control at the edge can hide a space
  // behind it: U+0001, space, "Mac" ends as "Mac". The fallback is returned as given, neither
  // trimmed nor cut.
  const std::string_view trimmed = trim_white_space(kept);
  if (trimmed.empty()) return std::string(fallback);
  std::string out;
  std::size_t count = 0;
  for_each_code_point(trimmed, [&](std::int32_t, std::string_view bytes) {
    if (count++ < kMaxAlertFieldChars) out.append(bytes);
  });
  return out;
}

// IPv4 is tried first and fills only the first four bytes of the buffer; a successful IPv6 parse
// writes all sixteen. The trimmed copy gives inet_pton the terminated string it needs.
std::optional<std::string> canonical_ip_address(std::string_view text) {
  const std::string trimmed(trim_white_space(text));
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET, trimmed.c_str(), bytes.data()) == 1) {
    char out[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, bytes.data(), out, sizeof out) == nullptr) return std::nullopt;
    return std::string(out);
  }
  if (inet_pton(AF_INET6, trimmed.c_str(), bytes.data()) == 1) {
    std::string out = ipv6_text(bytes);
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> fetch_public_address() {
  const EndpointTarget target = notification_endpoint(NotificationEndpoint::kClientContext);
  platform::HttpRequest request;
  request.method = platform::HttpMethod::kGet;
  request.url = target.base_url + "/client-context";
  request.timeout = target.timeout;
  auto response = platform::http_send(request);
  if (!response || response->status < 200 || response->status > 299) return std::nullopt;
  auto context = read_client_context(response->body);
  if (!context) return std::nullopt;
  // The reported text is parsed and written anew, so a 2xx answer holding something other than an
  // address counts as a failure too.
  return canonical_ip_address(context->public_ip);
}

std::string format_alert_time(TimePoint instant) {
  // floor rounds down before the epoch as well, where a cast would round toward zero: half a
  // second before it is second -1, not 0.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(instant.time_since_epoch());
  const auto t = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return {};
  const long offset = local.tm_gmtoff;
  // The sign is written apart from the digits, so both divisions work on a positive number. An
  // offset of -12600 gives 3 hours and 1800 seconds left, "-03:30"; -1800 still keeps its minus as
  // "-00:30".
  const long magnitude = offset < 0 ? -offset : offset;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} {}{:02}:{:02}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     offset < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
}

// Fields go in unchanged, so a line feed inside one would add a line; sanitize_notification_text
// drops such controls.
std::string login_alert_text(const LoginAlertFields& fields) {
  return fmt::format(
      "Quillmar 登录提醒\n保险箱：{}\n平台：macOS\n设备：{}\n公网 IP：{}\n解锁方式：{}\n时间：{}",
      fields.vault_label, fields.device_name, fields.public_address, fields.unlock_method,
      fields.local_time);
}

std::string login_alert_vault_label(const VaultData& data, const LoginAlertSource& source) {
  // Named so that the view of it in the list below stays valid through the loop.
  const std::string stem = std::filesystem::path(source.vault_path).stem().string();
  for (std::string_view candidate :
       {source.display_name, std::string_view(data.remote_unlock.account_id),
        std::string_view(stem)}) {
    // The first candidate that is not blank settles the label: if sanitizing leaves nothing of it,
    // the fallback is used and later candidates are not tried.
    if (!is_blank(candidate)) return sanitize_notification_text(candidate, kAlertVaultFallback);
  }
  return std::string(kAlertVaultFallback);
}

std::string login_alert_public_address(const VaultData& data) {
  if (auto address = fetch_public_address()) return std::move(*address);
  return login_alert_address_fallback(data);
}

std::string login_alert_address_fallback(const VaultData& data) {
  for (const LoginHistoryEntry& entry : data.login_history) {
    if (!entry.success) continue;
    // A successful entry whose address does not parse is passed over, and the search goes on with
    // the next one.
    if (auto address = canonical_ip_address(entry.ip_address)) return std::move(*address);
  }
  return std::string(kAlertAddressFallback);
}

}  // namespace quillmar
