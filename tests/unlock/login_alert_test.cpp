#include "unlock/login_alert.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/time.h"
#include "notification_support.h"

namespace quillmar {
namespace {

using test_support::kShortTimeout;
using test_support::NotificationStandIns;
using test_support::ScopedTimeZone;

// Repeats whole strings, so a character of several bytes is never split and `times` counts
// characters when `part` holds one.
std::string repeat(std::string_view part, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

TEST(NotificationText, Sanitizer) {
  struct Case {
    const char* name;
    std::string value;
    std::string expected;
  };
  // Controls are removed first, then the ends are trimmed, then the text is cut to 120 characters,
  // and an empty result becomes the fallback. Two spaces and 130 letters thus give 120 letters,
  // not 118. Octal escapes are used before a letter such as b because a \x escape would take it as
  // another hex digit.
  const Case cases[] = {
      {"plain", "Family", "Family"},
      {"tab removed inside", "studio\tmac", "studiomac"},
      {"line breaks removed", "a\r\nb\nc", "abc"},
      {"DEL and C1 removed", "a\177b\u0080c\u0085d\u009Fe", "abcde"},
      {"U+00A0 kept inside", "a\u00A0b", "a\u00A0b"},
      {"trimmed", "  Family \u3000", "Family"},
      {"controls then spaces trimmed", "\t  名字  \n", "名字"},
      {"only controls", "\x01\x02\x1b", "FALLBACK"},
      {"only white space", " \u2003 ", "FALLBACK"},
      {"empty", "", "FALLBACK"},
      {"120 characters kept", repeat("保", 120), repeat("保", 120)},
      {"cut to 120 characters, not bytes", repeat("保", 200), repeat("保", 120)},
      {"cut after trimming", "  " + repeat("a", 130), repeat("a", 120)},
      {"emoji count once", repeat("\xF0\x9F\x94\x91", 121), repeat("\xF0\x9F\x94\x91", 120)},
      {"invalid UTF-8 replaced", "a\377b", "a\uFFFDb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_notification_text(c.value, "FALLBACK"), c.expected) << c.name;
  }
}

TEST(NotificationText, CanonicalAddress) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  // The longest run of zero groups is shortened, the first one on a tie: 1:0:0:2:0:0:3:4 becomes
  // 1::2:0:0:3:4. A single zero group stays, as in 2001:db8:0:1:1:1:1:1. Mapped addresses end in
  // dotted form, where c000:0201 reads as 192.0.2.1. Leading zeros in an IPv4 part, zone names and
  // brackets are refused.
  const Case cases[] = {
      {" 2001:DB8:0:0:0:0:0:1 ", "2001:db8::1"},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"::1", "::1"},
      {"::FFFF:192.0.2.1", "::ffff:192.0.2.1"},
      {"::ffff:c000:0201", "::ffff:192.0.2.1"},
      // The deprecated IPv4-compatible form stays hexadecimal.
      {"::2:3", "::2:3"},
      {"::192.0.2.1", "::c000:201"},
      {"::0.0.0.2", "::2"},
      {"203.0.113.7", "203.0.113.7"},
      {"\t198.51.100.2\n", "198.51.100.2"},
      {"0.0.0.0", "0.0.0.0"},
      {"203.0.113.07", std::nullopt},
      {"203.0.113", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"[::1]", std::nullopt},
      {"2001:db8::1::2", std::nullopt},
      {"本机", std::nullopt},
      {"not an address", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_ip_address(c.text), c.expected) << c.text;
  }
}

TEST(NotificationText, LocalTimeCarriesTheOffset) {
  // The fraction .999 is dropped and not rounded, so the expected times all end in second 12.
  const TimePoint instant = *parse_rfc3339("2024-05-01T05:45:12.999Z");
  struct Case {
    const char* tz;
    const char* expected;
  };
  // POSIX zone strings count hours west of UTC as positive, so "UTC-8" is shown as +08:00. "XST10"
  // lies ten hours behind, which moves 05:45 back to 19:45 on the previous day.
  const Case cases[] = {
      {"UTC0", "2024-05-01 05:45:12 +00:00"},  {"UTC-8", "2024-05-01 13:45:12 +08:00"},
      {"EST5", "2024-05-01 00:45:12 -05:00"},  {"XST-5:30", "2024-05-01 11:15:12 +05:30"},
      {"XST10", "2024-04-30 19:45:12 -10:00"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(format_alert_time(instant), c.expected) << c.tz;
  }
}

TEST(NotificationText, AlertHasSevenLinesAndNoFinalLineFeed) {
  // The arguments are vault, device, address, unlock method and time. The title and the platform
  // line are fixed, which makes seven lines from five values.
  const std::string text = login_alert_text({"V", "D", "A", "M", "T"});
  EXPECT_EQ(text,
            "Quillmar 登录提醒\n保险箱：V\n平台：macOS\n设备：D\n公网 IP：A\n解锁方式：M\n时间：T");
}

TEST(NotificationText, VaultLabel) {
  struct Case {
    const char* name;
    std::string display_name;
    std::string account_id;
    std::string path;
    std::string expected;
  };
  // The first candidate that is not blank is chosen, and only then sanitized. "\x01\x02" is not
  // blank, so it beats "acct", is then cleaned to nothing and ends as the fixed label; the search
  // does not resume with the next candidate.
  const Case cases[] = {
      {"display name first", "Work", "acct", "/v/Family.enc", "Work"},
      {"display name kept untrimmed until sanitized", "  Work\t", "", "", "Work"},
      {"account id next", "", "acct-1", "/v/Family.enc", "acct-1"},
      {"file stem", "", " ", "/home/u/Family.enc", "Family"},
      {"only the last extension goes", "", "", "/v/my.family.vault", "my.family"},
      {"blank display name falls through", " \n\r\n ", "", "/v/Family.enc", "Family"},
      {"control-only name is chosen, then falls back", "\x01\x02", "acct", "/v/F.enc",
       "当前保险箱"},
      {"nothing", "", "", "", "当前保险箱"},
      {"cut to 120", repeat("名", 200), "", "", repeat("名", 120)},
  };
  for (const auto& c : cases) {
    VaultData data;
    data.remote_unlock.account_id = c.account_id;
    EXPECT_EQ(login_alert_vault_label(data, {c.display_name, c.path, ""}), c.expected) << c.name;
  }
}

class PublicAddress : public NotificationStandIns {
 protected:
  static LoginHistoryEntry entry(bool success, std::string ip) {
    LoginHistoryEntry e;
    e.success = success;
    e.ip_address = std::move(ip);
    return e;
  }
};

TEST_F(PublicAddress, LookupThenHistoryThenUnavailable) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string expected;
  };
  const std::string history = "198.51.100.2";
  // Any 2xx status is read, and the body must be one complete JSON value with a single string
  // address, either under "public_ip" or as the sole array element. The other cases, including a
  // repeated key or text after the value, fall back to the history.
  const Case cases[] = {
      {"IPv6 normalised", 200, R"({"public_ip":" 2001:DB8:0:0:0:0:0:1 "})", "2001:db8::1"},
      {"other keys skipped", 200, R"({"country":"NL","public_ip":"203.0.113.7","x":[{}]})",
       "203.0.113.7"},
      {"one-element array", 200, R"(["203.0.113.7"])", "203.0.113.7"},
      {"IPv4-mapped", 200, R"({"public_ip":"::ffff:203.0.113.7"})", "::ffff:203.0.113.7"},
      {"trailing white space", 200, "{\"public_ip\":\"203.0.113.7\"}\n ", "203.0.113.7"},
      {"any 2xx", 203, R"({"public_ip":"203.0.113.7"})", "203.0.113.7"},
      {"not an address", 200, R"({"public_ip":"somewhere"})", history},
      {"missing key", 200, R"({"ip":"203.0.113.7"})", history},
      {"repeated key", 200, R"({"public_ip":"203.0.113.7","public_ip":"203.0.113.8"})", history},
      {"wrong type", 200, R"({"public_ip":7})", history},
      {"null", 200, R"({"public_ip":null})", history},
      {"two-element array", 200, R"(["203.0.113.7","203.0.113.8"])", history},
      {"trailing characters", 200, R"({"public_ip":"203.0.113.7"} x)", history},
      {"not JSON", 200, "203.0.113.7", history},
      {"empty answer", 200, "", history},
      {"server error", 500, R"({"public_ip":"203.0.113.7"})", history},
      {"not found", 404, "", history},
      {"redirect", 302, "", history},
  };
  VaultData data;
  data.login_history = {entry(false, "192.0.2.9"), entry(true, "本机"),
                        entry(true, " 198.51.100.2 "), entry(true, "198.51.100.3")};
  for (const auto& c : cases) {
    context_.answer({.status = c.status, .body = c.body});
    EXPECT_EQ(login_alert_public_address(data), c.expected) << c.name;
  }

  // Neither entry is usable, one for its failed login and one for its text, so both sources are
  // exhausted. Empty vault data gives the same result while the service still sends its unusable
  // answer.
  VaultData no_history;
  no_history.login_history = {entry(false, "192.0.2.9"), entry(true, "本机")};
  context_.answer({.status = 200, .body = R"({"public_ip":"somewhere"})"});
  EXPECT_EQ(login_alert_public_address(no_history), "不可用");
  EXPECT_EQ(login_alert_public_address(VaultData{}), "不可用");
}

TEST_F(PublicAddress, SilentServiceFallsBack) {
  context_.answer({.hold = true});
  point_endpoints(kShortTimeout);
  VaultData data;
  LoginHistoryEntry seen;
  // Written in upper case to show that an address from the history is normalised like one from the
  // service. `success` is not set, so the test relies on its default counting as a successful
  // login.
  seen.ip_address = "2001:DB8::2";
  data.login_history = {seen};
  EXPECT_EQ(login_alert_public_address(data), "2001:db8::2");
}

}  // namespace
}  // namespace quillmar
