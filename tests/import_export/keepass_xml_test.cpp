// The KeePass XML reader: which entries become records and with what fields,
// the refusals with their codes, and the limits at their exact boundaries.
#include "import_export/keepass_xml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace quillmar {
namespace {

// Builds small KeePass exports as strings, passes each to read_keepass_xml and compares the
// records, issues, field list or error code that come back. The three helpers nest: pair makes a
// String element, entry wraps any markup as an Entry, and document puts that inside one top group
// named G. Cases that count tags or levels start from a bare root instead, because this wrapper
// would add its own. Most tests are tables whose rows hold an input and its expected result, with
// a label that is printed on failure. No state passes from one test to another.
std::string document(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><KeePassFile><Root><Group><Name>G</Name>" +
         body + "</Group></Root></KeePassFile>";
}

// Key and value are pasted in without escaping, so a case can put references, CDATA, child tags or
// broken bytes in either. A literal ampersand must therefore be written as &amp; by the caller, or
// the whole text is refused as import_xml_invalid.
std::string pair(const std::string& key, const std::string& value) {
  return "<String><Key>" + key + "</Key><Value>" + value + "</Value></String>";
}

// Takes any markup, not just pairs, so entries can be nested to imitate a history. With nothing
// inside it still writes a start and an end tag, which the reader counts as an entry, unlike the
// single tag <Entry/>.
std::string entry(const std::string& inside) { return "<Entry>" + inside + "</Entry>"; }

using Fields = std::map<std::string, std::string>;

// Every record's raw fields, in order.
std::vector<Fields> raw_fields_of(const std::string& text) {
  auto parsed = read_keepass_xml(text);
  // EXPECT and not ASSERT, because ASSERT returns without a value and would not compile in a
  // function that returns a vector. The streamed error() is evaluated only when the check fails,
  // so a successful result is not asked for its error.
  EXPECT_TRUE(parsed) << parsed.error();
  std::vector<Fields> out;
  // A failed read has no records to look at; the empty vector then makes the caller's comparison
  // fail too, instead of reading a missing value.
  if (!parsed) return out;
  for (const auto& record : parsed->records) {
    // Copied into a std::map, so the comparison does not depend on the order in which the fields
    // were stored.
    out.emplace_back(record.raw_fields.begin(), record.raw_fields.end());
  }
  return out;
}

TEST(KeePassXml, BuildsOneRecordPerEntryFromItsStringPairs) {
  // The second entry writes title before Empty, yet the expected list has Empty first: the new
  // keys of one entry are listed in byte order, where capitals come before small letters, and not
  // in file order. Recovery stands before both because its entry comes first.
  auto parsed = read_keepass_xml(
      document(entry(pair("Title", "Mail") + pair("UserName", "alice") + pair("Password", "pw") +
                     pair("Recovery", "r1")) +
               entry(pair("URL", "https://x.example") + pair("Notes", "n") +
                     pair("TOTP", "otpauth://t") + pair("title", "lower") + pair("Empty", ""))));
  ASSERT_TRUE(parsed) << parsed.error();
  // Stops the test here on a wrong count, since records[0] and records[1] below would otherwise be
  // read out of range.
  ASSERT_EQ(parsed->records.size(), 2u);
  EXPECT_TRUE(parsed->issues.empty());
  // The six standard keys, then the entries' own keys as first seen: the
  // reader places these itself.
  EXPECT_EQ(parsed->source_fields,
            (std::vector<std::string>{"Title", "UserName", "Password", "URL", "Notes", "TOTP",
                                      "Recovery", "Empty", "title"}));
  EXPECT_EQ(parsed->placed_fields.size(), 3u);
  EXPECT_TRUE(parsed->unknown_fields.empty());

  const auto& first = parsed->records[0];
  EXPECT_EQ(first.source_label, "KeePass XML");
  EXPECT_EQ(first.title, "Mail");
  EXPECT_EQ(first.username, "alice");
  EXPECT_EQ(first.password, "pw");
  // The first entry has no URL pair; a missing standard key leaves its member empty and is not an
  // issue.
  EXPECT_EQ(first.url, "");
  // A standard key fills its own member and is left out of remaining_fields, while raw_fields
  // below keeps every pair. Recovery is thus in both, and Title in raw_fields alone.
  EXPECT_EQ(Fields(first.remaining_fields.begin(), first.remaining_fields.end()),
            (Fields{{"Recovery", "r1"}}));
  EXPECT_EQ(
      Fields(first.raw_fields.begin(), first.raw_fields.end()),
      (Fields{{"Password", "pw"}, {"Recovery", "r1"}, {"Title", "Mail"}, {"UserName", "alice"}}));

  const auto& second = parsed->records[1];
  // A key in another letter case is not the standard key.
  EXPECT_EQ(second.title, "");
  EXPECT_EQ(second.url, "https://x.example");
  EXPECT_EQ(second.notes, "n");
  EXPECT_EQ(second.totp, "otpauth://t");
  // A key with an empty value is still a field: Empty stays in the map with no text.
  EXPECT_EQ(Fields(second.remaining_fields.begin(), second.remaining_fields.end()),
            (Fields{{"Empty", ""}, {"title", "lower"}}));
  // Nothing but the String pairs fills a record: not the group, not the times.
  EXPECT_EQ(second.folder, "");
  EXPECT_EQ(second.source_id, "");
  EXPECT_EQ(second.created_at, "");
  EXPECT_FALSE(second.favorite);
}

// What the reader cannot import is said, not dropped unseen: each entry's
// attachments are listed by name on the entry's row, without keeping the
// entry out; and a protected custom string is marked secret.
TEST(KeePassXml, ListsAttachmentsAndMarksProtectedStrings) {
  auto parsed = read_keepass_xml(document(
      entry(pair("Title", "Plain")) +
      entry(pair("Title", "Deploy") +
            "<String><Key>API Token</Key><Value ProtectInMemory=\"True\">t-1</Value></String>"
            "<String><Key>UserName</Key><Value ProtectInMemory='True'>ops</Value></String>"
            "<String><Key>Region</Key><Value ProtectInMemory=\"False\">eu</Value></String>"
            "<Binary><Key>id_rsa</Key><Value Ref=\"0\" /></Binary>"
            "<Binary><Key>notes.txt</Key><Value>inline</Value></Binary>")));
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->records.size(), 2u);
  std::vector<std::tuple<std::size_t, std::string, std::string, bool>> issues;
  // Flattened to tuples so that one comparison covers the number of issues, their order and these
  // four members. Row 2 is the second entry, so rows count from one.
  for (const auto& i : parsed->issues) issues.emplace_back(i.row, i.code, i.message, i.blocking);
  EXPECT_EQ(issues,
            (decltype(issues){{2, "attachment_not_imported", "附件未导入：id_rsa", false},
                              {2, "attachment_not_imported", "附件未导入：notes.txt", false}}));
  EXPECT_TRUE(parsed->records[0].secret_fields.empty());
  const auto& deploy = parsed->records[1];
  // Of the three strings with the attribute, API Token alone is listed: Region says False, and
  // UserName is a standard key that goes to its own member whatever its attribute says.
  EXPECT_EQ(deploy.secret_fields, std::vector<std::string>{"API Token"});
  EXPECT_EQ(deploy.username, "ops");
  EXPECT_EQ(deploy.remaining_fields.at("API Token"), "t-1");
  // A Binary holds the same Key and Value tags as a String, so this checks that the reader tells
  // them apart by the element around them.
  EXPECT_FALSE(deploy.remaining_fields.contains("id_rsa"));
}

TEST(KeePassXml, ReadsKeyAndValueTexts) {
  struct Case {
    const char* what;
    std::string body;
    Fields expected;
  };
  // Each body yields one record, and its whole field map is compared, so an extra field fails as
  // surely as a lost one. The references give single characters: &#65; is A, and &#x4E2D; becomes
  // the three bytes E4 B8 AD. Text counts while it stands directly in Value before any child with
  // an end tag: a<br/>b gives ab, but in a<i>b</i>c the b belongs to the child and the c comes
  // after it, so a is left.
  const std::vector<Case> cases = {
      {"references",
       entry(pair("K", "a&amp;b&#65;&#x4E2D;&lt;&gt;&quot;&apos;")),
       {{"K", "a&bA\xE4\xB8\xAD<>\"'"}}},
      {"CDATA as written", entry(pair("K", "x<![CDATA[<&amp;>]]>y")), {{"K", "x<&amp;>y"}}},
      {"pretty-printed keys lose the white space between tags",
       entry("\n  <String>\n    <Key>K</Key>\n    <Value>v</Value>\n  </String>\n"),
       {{"K", "v"}}},
      {"white space inside a Value is kept", entry(pair("K", "  x\n")), {{"K", "  x\n"}}},
      {"line endings are kept as written", entry(pair("K", "a\r\nb")), {{"K", "a\r\nb"}}},
      {"empty-element Value", entry("<String><Key>K</Key><Value/></String>"), {{"K", ""}}},
      {"Value with attributes",
       entry("<String><Key>P</Key><Value ProtectInMemory=\"True\">s</Value></String>"),
       {{"P", "s"}}},
      {"attribute text is skipped, not read",
       entry("<String><Key>P</Key><Value Protected=True Note=\"<&nbsp;>\">s</Value></String>"),
       {{"P", "s"}}},
      {"a repeated key keeps the last value", entry(pair("K", "1") + pair("K", "2")), {{"K", "2"}}},
      {"an empty element inside a Value changes nothing",
       entry(pair("K", "a<br/>b")),
       {{"K", "ab"}}},
      {"text after a child's end tag joins nothing", entry(pair("K", "a<i>b</i>c")), {{"K", "a"}}},
      {"Strings anywhere inside the Entry count",
       entry("<AutoType>" + pair("K", "v") + "</AutoType>"),
       {{"K", "v"}}},
      {"a String without a Key has the empty key",
       entry("<String><Value>v</Value></String>"),
       {{"", "v"}}},
      {"invalid UTF-8 outside the String pairs is not read",
       "<Name>\xFF</Name>" + entry("<Tags>\xC3</Tags>" + pair("K", "v")),
       {{"K", "v"}}},
  };
  for (const auto& c : cases) {
    // Comparing with a vector of one map also checks that the body gave exactly one record.
    EXPECT_EQ(raw_fields_of(document(c.body)), std::vector<Fields>{c.expected}) << c.what;
  }
}

TEST(KeePassXml, GroupsBelowTheTopGroupBecomeTheFolderPath) {
  // The name is pasted in as markup, like the texts in pair, so a case writes R&amp;D to get R&D.
  const auto group = [](const std::string& name, const std::string& inside) {
    return "<Group><Name>" + name + "</Name>" + inside + "</Group>";
  };
  struct Case {
    std::string what;
    std::string body;  // inside the top group "G"
    std::string folder;
  };
  // The path starts below the top group: an entry in G, A, B gets A/B, and one directly in G gets
  // an empty folder. Unnamed groups add neither text nor slash, so an empty name above B gives B
  // and not /B.
  const std::vector<Case> cases = {
      {"an entry of the top group has no folder", entry(pair("Title", "t")), ""},
      {"nested groups join with a slash", group("A", group("B", entry(pair("Title", "t")))), "A/B"},
      {"an unnamed group is left out", group("", group("B", entry(pair("Title", "t")))), "B"},
      {"a name is read as text", group("R&amp;D <![CDATA[x]]>", entry(pair("Title", "t"))),
       "R&D x"},
      {"invalid UTF-8 in a name is replaced", group("a\xFF", entry(pair("Title", "t"))),
       "a\xEF\xBF\xBD"},
      {"a closed group no longer counts", group("A", "") + entry(pair("Title", "t")), ""},
      {"a Name inside the entry names no group",
       group("A", entry("<Name>x</Name>" + pair("Title", "t"))), "A"},
  };
  for (const auto& c : cases) {
    auto parsed = read_keepass_xml(document(c.body));
    ASSERT_TRUE(parsed) << c.what << ": " << parsed.error();
    ASSERT_EQ(parsed->records.size(), 1u) << c.what;
    EXPECT_EQ(parsed->records[0].folder, c.folder) << c.what;
    const auto& fields = parsed->source_fields;
    // The extra source field Group is listed exactly when an entry has a folder, so an export
    // without subgroups offers no empty line to map.
    EXPECT_EQ(std::count(fields.begin(), fields.end(), "Group"), c.folder.empty() ? 0 : 1)
        << c.what;
  }
  // A string of the same name as the group line is listed once.
  auto parsed =
      read_keepass_xml(document(group("A", entry(pair("Title", "t") + pair("Group", "g")))));
  ASSERT_TRUE(parsed) << parsed.error();
  // The entry has both a folder and its own string called Group with the value g; the string must
  // not replace the path.
  EXPECT_EQ(parsed->records[0].folder, "A");
  EXPECT_EQ(std::count(parsed->source_fields.begin(), parsed->source_fields.end(), "Group"), 1);
}

TEST(KeePassXml, EntriesInsideAnEntryAreNotImported) {
  // A real export keeps older copies of an entry in its History, after its
  // String pairs. The entry comes in once, as it stands now.
  const std::string history =
      "<History>" +
      entry(pair("Title", "Old") + pair("Password", "old-pw") + pair("Only old", "x")) +
      entry(pair("Password", "older-pw")) + "</History>";
  // Holds one map per expected record, so {{}} means one record without fields, not an absence of
  // records.
  struct Case {
    const char* what;
    std::string body;
    std::vector<Fields> expected;
  };
  // A nested entry must leave the outer one as it found it. With pairs on both sides of the
  // history, new-pw still reaches the outer entry after the copies close. With a String left open,
  // the key K read before the nested entry must still be there when the Value v follows it. An
  // entry holding nothing but history remains a record, with no fields.
  const std::vector<Case> cases = {
      {"history after the pairs",
       entry(pair("Title", "Now") + pair("Password", "new-pw") + history) +
           entry(pair("Title", "B")),
       {{{"Password", "new-pw"}, {"Title", "Now"}}, {{"Title", "B"}}}},
      {"pairs on both sides of the history",
       entry(pair("Title", "Now") + history + pair("Password", "new-pw")),
       {{{"Password", "new-pw"}, {"Title", "Now"}}}},
      {"an entry nested two levels down",
       entry(pair("Title", "Now") + "<History>" +
             entry(pair("Title", "Old") + entry(pair("Title", "Older"))) + "</History>"),
       {{{"Title", "Now"}}}},
      {"a String left open around a nested entry",
       entry("<String><Key>K</Key>" + entry(pair("K", "old")) + "<Value>v</Value></String>"),
       {{{"K", "v"}}}},
      {"an entry of nothing but history", entry(history), {{}}},
      {"an empty-element Entry is no entry",
       "<Entry/>" + entry(pair("Title", "A")),
       {{{"Title", "A"}}}},
      {"a namespace-prefixed Entry is no entry",
       "<k:Entry>" + pair("Title", "x") + "</k:Entry>" + entry(pair("Title", "A")),
       {{{"Title", "A"}}}},
      {"a String outside any Entry is ignored",
       pair("Title", "x") + entry(pair("Title", "A")),
       {{{"Title", "A"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(raw_fields_of(document(c.body)), c.expected) << c.what;

  // Invalid text inside a skipped copy is not read either.
  EXPECT_EQ(raw_fields_of(document(entry(pair("Title", "A") + "<History>" +
                                         entry(pair("Title", "\xFF")) + "</History>"))),
            (std::vector<Fields>{{{"Title", "A"}}}));
}

// Finding nothing to import is a successful read with one blocking issue, not an error code. Even
// an empty text is answered this way and not refused as broken XML.
TEST(KeePassXml, WithoutEntriesAnswersTheNoEntriesIssue) {
  for (const std::string& text :
       {std::string(), document(""), document("<k:Entry>" + pair("Title", "x") + "</k:Entry>")}) {
    auto parsed = read_keepass_xml(text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_TRUE(parsed->records.empty());
    ASSERT_EQ(parsed->issues.size(), 1u);
    EXPECT_EQ(parsed->issues[0].code, "no_entries");
    EXPECT_EQ(parsed->issues[0].message, "XML 中没有可导入的条目");
    // Row 0 ties the issue to the file as a whole, as entries are numbered from one.
    EXPECT_EQ(parsed->issues[0].row, 0u);
    EXPECT_TRUE(parsed->issues[0].blocking);
    // The six standard keys are listed even when no entry uses them.
    EXPECT_EQ(parsed->source_fields.size(), 6u);
  }
}

TEST(KeePassXml, RefusalsAndTheirCodes) {
  // A good entry beside the faulty part shows that one fault refuses the whole text; no partial
  // result is returned.
  const std::string ok_entry = entry(pair("Title", "A"));
  struct Case {
    const char* what;
    std::string text;
    const char* error;
  };
  // Upper-case <!ENTITY is refused even in a comment or CDATA, where XML would treat it as plain
  // text. Markup is checked everywhere, so a bare ampersand in a group name fails, while bytes
  // that are not UTF-8 matter only within a String. The surrogate D800 shows the two codes apart:
  // as a reference it is import_xml_invalid, as raw bytes import_xml_invalid_text. The cut at 120
  // falls inside </Value>: 78 characters of wrapper, 39 up to the A, then </V.
  const std::vector<Case> cases = {
      {"document type", "<!DOCTYPE KeePassFile>" + document(ok_entry), "import_xml_dtd_forbidden"},
      {"entity declaration in a comment", document("<!-- <!ENTITY x 'y'> -->" + ok_entry),
       "import_xml_dtd_forbidden"},
      {"entity declaration in a Value's CDATA", document(entry(pair("K", "<![CDATA[<!ENTITY]]>"))),
       "import_xml_dtd_forbidden"},
      {"lowercase document type, met while reading", "<!doctype KeePassFile>" + document(ok_entry),
       "import_xml_dtd_forbidden"},
      {"mixed-case document type inside the root", document("<!DocType x>" + ok_entry),
       "import_xml_dtd_forbidden"},
      {"end name differs", document("<Entry></entry>"), "import_xml_invalid"},
      {"bare ampersand outside any entry", document("<Name>a & b</Name>" + ok_entry),
       "import_xml_invalid"},
      {"undeclared entity", document(entry(pair("K", "&nbsp;"))), "import_xml_invalid"},
      {"reference to no character", document(entry(pair("K", "&#xD800;"))), "import_xml_invalid"},
      {"truncated file", document(ok_entry).substr(0, 120), "import_xml_invalid"},
      {"invalid UTF-8 in a Value", document(entry(pair("K", "a\xC3(b"))),
       "import_xml_invalid_text"},
      {"invalid UTF-8 in a Key", document(entry(pair("\xFF", "v"))), "import_xml_invalid_text"},
      {"invalid UTF-8 in a CDATA Value", document(entry(pair("K", "<![CDATA[\xED\xA0\x80]]>"))),
       "import_xml_invalid_text"},
      {"invalid UTF-8 between Key and Value",
       document(entry("<String><Key>K</Key>\xFF<Value/></String>")), "import_xml_invalid_text"},
  };
  for (const auto& c : cases) {
    auto parsed = read_keepass_xml(c.text);
    // Must come before error() is read, since a successful result holds no error.
    ASSERT_FALSE(parsed) << c.what;
    EXPECT_EQ(parsed.error(), c.error) << c.what;
  }
}

TEST(KeePassXml, LimitsAtTheirBoundaries) {
  constexpr std::size_t kMiB = 1'048'576;
  // Has no wrapper, so the argument is the exact depth; document would add three levels of its
  // own.
  auto nested = [](std::size_t levels) {
    std::string open, close;
    for (std::size_t i = 0; i < levels; ++i) {
      open += "<d>";
      close += "</d>";
    }
    return open + close;
  };
  // The root is the first start tag, so the loop begins at 1: a count of 3 gives
  // <r><a></a><a></a></r>.
  auto start_tags = [](std::size_t count) {  // `count` start tags in all
    std::string text = "<r>";
    // Seven characters per <a></a>, and the root's two tags together make seven more, so this is
    // the exact length of the finished text.
    text.reserve(count * 7);
    for (std::size_t i = 1; i < count; ++i) text += "<a></a>";
    return text + "</r>";
  };
  // Each entry costs one start tag, so 100,001 of them stay far below the start tag limit and the
  // record limit is the one that answers.
  auto entries = [](std::size_t count) {
    std::string text = "<r>";
    for (std::size_t i = 0; i < count; ++i) text += "<Entry></Entry>";
    return text + "</r>";
  };
  // The root is the one real start tag here; if empty elements counted, this text would pass the
  // limit.
  auto empty_tags = [](std::size_t count) {
    std::string text = "<r>";
    for (std::size_t i = 0; i < count; ++i) text += "<a/>";
    return text + "</r>";
  };
  struct Case {
    const char* what;
    std::string text;
    const char* error;  // empty when the read succeeds
  };
  // Limits come in pairs, the largest accepted size and the next one up, so a comparison that is
  // off by one fails on one side. A reference ends a piece of text, which is why two full pieces
  // around &amp; are accepted.
  const std::vector<Case> cases = {
      {"64 levels", nested(64), ""},
      {"65 levels", nested(65), "import_xml_limit"},
      {"1,000,000 start tags", start_tags(1'000'000), ""},
      {"1,000,001 start tags", start_tags(1'000'001), "import_xml_limit"},
      {"empty-element tags are not start tags", empty_tags(1'000'001), ""},
      {"100,000 entries", entries(100'000), ""},
      {"100,001 entries", entries(100'001), "import_record_limit"},
      {"a Value piece of 1 MiB", document(entry(pair("K", std::string(kMiB, 'v')))), ""},
      {"a Value piece of 1 MiB and a byte", document(entry(pair("K", std::string(kMiB + 1, 'v')))),
       "import_field_too_large"},
      {"a Key piece of 1 MiB and a byte", document(entry(pair(std::string(kMiB + 1, 'k'), "v"))),
       "import_field_too_large"},
      {"a CDATA piece of 1 MiB and a byte",
       document(entry(pair("K", "<![CDATA[" + std::string(kMiB + 1, 'v') + "]]>"))),
       "import_field_too_large"},
      {"the limit is per piece, not per value",
       document(entry(pair("K", std::string(kMiB, 'v') + "&amp;" + std::string(kMiB, 'w')))), ""},
      {"long text outside any String", document("<Name>" + std::string(kMiB + 1, 'n') + "</Name>"),
       ""},
  };
  for (const auto& c : cases) {
    auto parsed = read_keepass_xml(c.text);
    if (*c.error == '\0') {
      // Success means only that no limit was hit: several of these texts have no entry.
      EXPECT_TRUE(parsed) << c.what << ": " << parsed.error();
    } else {
      ASSERT_FALSE(parsed) << c.what;
      EXPECT_EQ(parsed.error(), c.error) << c.what;
    }
  }
}

TEST(KeePassXml, TheLastAllowedEntryAndPieceAreRead) {
  std::string text = "<r>";
  // Numbered titles show which entry came last: the 100,000th has the title 99999.
  for (std::size_t i = 0; i < 100'000; ++i) text += entry(pair("Title", std::to_string(i)));
  auto parsed = read_keepass_xml(text + "</r>");
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->records.size(), 100'000u);
  EXPECT_EQ(parsed->records.back().title, "99999");

  const std::string piece(1'048'576, 'v');
  auto joined = read_keepass_xml(document(entry(pair("Password", piece + "&amp;" + piece))));
  ASSERT_TRUE(joined) << joined.error();
  // Two full pieces and the ampersand between them make 2,097,153 bytes, joined in order with
  // nothing cut.
  EXPECT_EQ(joined->records.at(0).password, piece + "&" + piece);
}

}  // namespace
}  // namespace quillmar
