// The shared lookups: masking, a vault record's login values, display host,
// domain key, RFC 3339 normalisation, the template guess and the decoding of
// an import file's bytes.
#include "import_export/lookups.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "import_export/preview.h"
#include "import_export/text_decoding.h"

namespace quillmar {
namespace {

// Each test runs one lookup over a table of literal inputs, or over one small record, and compares
// the answer with the value written beside it. Failure looks different from one lookup to the
// next: a time that cannot be read gives no value, undecodable bytes give an error code, and an
// unknown source type falls back to website. The lookups are called independently, so a table can
// grow without touching the others.
TEST(ImportLookups, MaskSecret) {
  struct Case {
    std::string text;
    std::string masked;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"a", "••"},
      {"ab", "••"},
      {"abc", "a•c"},
      {"abcdefghijklmnopqrst", "a••••••••••t"},
      {"密码很长", "密••长"},
      {"é€", "••"},
      {"x\xF0\x9F\x94\x91y", "x•y"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secret(c.text), c.masked) << c.text;
}

TEST(ImportLookups, UrlDisplayHostAndDomainKey) {
  struct Case {
    std::string url;
    std::string host;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"  https://Example.com:8443/path?q#f ", "Example.com:8443", "example.com:8443"},
      {"ftp://host-a:2121/dir?q=1", "host-a:2121", "host-a:2121"},
      {"host-a", "host-a", "host-a"},
      {"host-b/a?next=ftp://host-c/x", "host-c", "host-c"},
      {"https://user:pw@WWW.Mail.Example.CO.UK/", "user:pw@WWW.Mail.Example.CO.UK", "co.uk"},
      {"https://www.example.com./", "www.example.com.", "com."},
      {"", "", ""},
      {"https://#frag", "", ""},
      {std::string(130, 'h'), std::string(120, 'h'), std::string(120, 'h')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_display_host(c.url), c.host) << c.url;
    EXPECT_EQ(domain_key(c.url), c.key) << c.url;
  }
  // The cap counts characters, not bytes. Here 120 one-byte letters fill it before the é; below,
  // 119 letters and one é are 120 characters in 121 bytes.
  EXPECT_EQ(url_display_host(std::string(125, 'e') + "\xC3\xA9").size(), 120u);
  EXPECT_EQ(url_display_host(std::string(119, 'e') + "\xC3\xA9\xC3\xA9"),
            std::string(119, 'e') + "\xC3\xA9");
}

TEST(ImportLookups, NormalizeRfc3339) {
  struct Case {
    std::string text;
    std::optional<std::string> normal;
  };
  // Fractions are dropped and the offset is kept, not converted to UTC, though -00:00 becomes Z. A
  // small t or z and a space as separator are accepted, and so is second 60. The whole text must
  // fit: a trailing space, an offset without its colon, a point without digits or February 29 in
  // 2023 gives no value.
  const std::vector<Case> cases = {
      {"2024-03-01T10:00:00.999+08:00", "2024-03-01T10:00:00+08:00"},
      {"2024-03-01T10:00:00-00:00", "2024-03-01T10:00:00Z"},
      {"2024-03-01t10:00:00z", "2024-03-01T10:00:00Z"},
      {"2024-03-01 10:00:00.5-05:30", "2024-03-01T10:00:00-05:30"},
      {"2024-02-29T23:59:60Z", "2024-02-29T23:59:60Z"},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-03-01T10:00:00", std::nullopt},
      {"2024-03-01", std::nullopt},
      {"2024-03-01T10:00:00.Z", std::nullopt},
      {"2024-03-01T24:00:00Z", std::nullopt},
      {"2024-03-01T10:00:00+0800", std::nullopt},
      {"2024-03-01T10:00:00Z ", std::nullopt},
      {"not a time", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_rfc3339(c.text), c.normal) << c.text;
}

TEST(ImportLookups, RecordLoginValues) {
  Record record;
  EXPECT_EQ(record_url_value(record), "");
  record.fields = {{"url", ""}, {"host", "h.example"}, {"api_secret", "s"}, {"account_email", "e"}};
  // The url key is present but empty, and that still wins over host; the next key is tried only
  // when the earlier one is absent, as the erase below shows.
  EXPECT_EQ(record_url_value(record), "");
  EXPECT_EQ(record_password_value(record), "s");
  EXPECT_EQ(record_username_value(record), "e");
  record.fields.erase("url");
  EXPECT_EQ(record_url_value(record), "h.example");
  // Keys are matched by letter case, so URL does not take the place of url and host still answers.
  record.fields["URL"] = "upper";
  EXPECT_EQ(record_url_value(record), "h.example");
}

TEST(ImportLookups, GuessTemplateType) {
  struct Case {
    std::string source_type;
    std::string type;
  };
  // Letter case is ignored but spaces are not trimmed: Card gives bank_card, while the same word
  // after a space falls back to website.
  const std::vector<Case> cases = {
      {"", "website"},
      {"2", "free_text"},
      {"Note", "free_text"},
      {"SECURE_NOTE", "free_text"},
      {"3", "bank_card"},
      {"Card", "bank_card"},
      {" card", "website"},
      {"bank_card", "bank_card"},
      {"Server", "server"},
      {"license", "software_license"},
      {"software_license", "software_license"},
      {"identity", "document"},
      {"ssh_key", "ssh_key"},
      {"login", "website"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(guess_template_type(c.source_type), c.type) << c.source_type;
}

TEST(ImportDecoding, MarksAndEncodings) {
  struct Case {
    std::string bytes;
    std::string label;  // empty: refused
    std::string text;
  };
  // Texts with NUL bytes need an explicit length, or the string would end at the first one.
  // Literals are split after a mark because a following a or b would be read as part of the hex
  // escape. In the pair 3D D8 11 DD, little-endian units D83D and DD11 combine to U+1F511; half a
  // pair or an odd byte count is refused. Without a mark, a NUL b NUL stays UTF-8 with its NULs.
  const std::vector<Case> cases = {
      {"ab", "UTF-8", "ab"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF"
       "ab",
       "UTF-8 BOM", "ab"},
      {std::string("\xFF\xFE"
                   "a\0b\0",
                   6),
       "UTF-16 LE", "ab"},
      {std::string("\xFE\xFF\0a\0b", 6), "UTF-16 BE", "ab"},
      {std::string("a\0b\0", 4), "UTF-8", std::string("a\0b\0", 4)},
      // A second mark switches the encoding; the label stays the first's.
      {std::string("\xEF\xBB\xBF\xFF\xFE"
                   "a\0",
                   7),
       "UTF-8 BOM", "a"},
      {std::string("\xFF\xFE\xEF\xBB\xBF"
                   "a",
                   6),
       "UTF-16 LE", "a"},
      {std::string("\xFF\xFE\x3D\xD8\x11\xDD", 6), "UTF-16 LE", "\xF0\x9F\x94\x91"},
      {std::string("\xFF\xFE"
                   "a\0b",
                   5),
       "", ""},
      {std::string("\xFF\xFE\x3D\xD8"
                   "a\0",
                   6),
       "", ""},
      {std::string("\xFF\xFE\x11\xDD", 4), "", ""},
      {std::string("\xFE\xFF\xD8\x3D", 4), "", ""},
      {"\x80", "", ""},
      {"\xEF\xBB\xBF\xC3", "", ""},
  };
  for (const auto& c : cases) {
    auto decoded = decode_import_bytes(c.bytes);
    if (c.label.empty()) {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), "import_encoding_unsupported");
      // A refused input has no label or text to compare, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(decoded) << c.label;
    EXPECT_EQ(decoded->label, c.label);
    EXPECT_EQ(decoded->text, c.text);
  }
}

}  // namespace
}  // namespace quillmar
