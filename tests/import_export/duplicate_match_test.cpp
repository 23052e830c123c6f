// Duplicate matching: the kinds and their ranks, the choice between records,
// the conflict flags, url_match_key, and the index's updates.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "import_export/plan.h"

namespace quillmar {
namespace {

// Runs small hand-made vaults through both match_duplicate and DuplicateIndex::match and expects
// the same candidate from each. The helpers build stored records and imported ones; each import
// starts with the same source label and id, so a vault record opts in to the provenance rules by
// carrying matching fields. This constant is the hash of the file being imported, and a stored
// hash that differs from it means an earlier file. Later tests pin the conflict flags, the rank
// table, the URL key and the JSON form. The last one changes the vector under a live index, where
// every change must be followed by add_appended or refresh before the next match.
constexpr std::string_view kMatchFileHash = "hash-now";

// Stores the fields just as listed, so an empty value stays present. That matters because a
// present empty key hides the alternatives after it, which an absent key does not.
Record match_record(std::string id, std::string title,
                    std::vector<std::pair<std::string, std::string>> fields) {
  Record r;
  r.id = std::move(id);
  r.title = std::move(title);
  for (auto& [k, v] : fields) r.fields[k] = v;
  return r;
}

// Notes, totp and remaining fields stay empty, so a stored record without notes can still be an
// exact match. The fixed id "row:1" also takes part in the uuid rule: a vault record whose own id
// is "row:1" matches whatever its content.
NormalizedImportRecord match_imported(std::string title, std::string username, std::string url,
                                      std::string password) {
  NormalizedImportRecord in;
  in.source_label = "Chrome CSV";
  in.source_id = "row:1";
  in.title = std::move(title);
  in.username = std::move(username);
  in.url = std::move(url);
  in.password = std::move(password);
  return in;
}

// The id and the source must both equal the import's before the hash is looked at; the hash then
// only chooses between same_file and source_id.
std::vector<std::pair<std::string, std::string>> match_provenance(std::string id,
                                                                  std::string source,
                                                                  std::string hash) {
  return {{"import_source_id", std::move(id)},
          {"import_source", std::move(source)},
          {"import_file_hash", std::move(hash)}};
}

TEST(DuplicateMatch, KindsAndChoice) {
  struct Case {
    std::string name;
    // Order matters here: between records of equal rank the earlier one wins.
    std::vector<Record> vault;
    NormalizedImportRecord in;
    std::string id;  // empty: no candidate
    std::string kind;
  };
  // The base import for most cases. Each vault record shares only chosen parts of it, so the kind
  // expected follows from what is shared.
  const auto plain = match_imported("Mail", "ann", "https://mail.example.com", "pw");
  // Works on a copy, so a change made for one case does not leak into the others.
  auto with = [&](auto change) {
    NormalizedImportRecord in = plain;
    change(in);
    return in;
  };
  // A record gets the kind of the first rule that fits it, and the record with the lowest rank is
  // then chosen. In the last case a, b, c and d rank 7, 6, 5 and 2, so taking the first record
  // that matches at all would wrongly give a. In the uuid case the first record is a
  // title_username match (4) and loses to the later uuid match (1).
  const std::vector<Case> cases = {
      {"empty vault", {}, plain, "", ""},
      {"same file",
       {match_record("a", "Other",
                     match_provenance("row:1", "Chrome CSV", std::string(kMatchFileHash)))},
       plain,
       "a",
       "same_file"},
      {"other file of the same source, any content",
       {match_record("a", "Other", match_provenance("row:1", "Chrome CSV", "older"))},
       plain,
       "a",
       "source_id"},
      {"no file hash",
       {match_record("a", "Other",
                     {{"import_source_id", "row:1"}, {"import_source", "Chrome CSV"}})},
       plain,
       "a",
       "source_id"},
      {"other source format",
       {match_record("a", "Other",
                     match_provenance("row:1", "Firefox CSV", std::string(kMatchFileHash)))},
       plain,
       "",
       ""},
      {"source deleted: later rules judge",
       {match_record("row:1", "Other", {{"import_source_id", "row:1"}})},
       plain,
       "row:1",
       "uuid"},
      {"uuid",
       {match_record("x", "Mail", {{"username", "ann"}}), match_record("row:1", "Z", {})},
       plain,
       "row:1",
       "uuid"},
      {"blank source id never matches an empty id",
       {match_record("", "Z", {{"import_source_id", ""}, {"import_source", "Chrome CSV"}})},
       with([](auto& in) { in.source_id = ""; }),
       "",
       ""},
      {"later exact beats earlier url_username",
       {match_record("a", "Old", {{"url", "https://mail.example.com/"}, {"username", "ann"}}),
        match_record(
            "b", "Mail",
            {{"url", "https://mail.example.com"}, {"username", "ann"}, {"password", "pw"}})},
       plain,
       "b",
       "exact"},
      {"exact compares the stored url as it is",
       {match_record(
           "a", "Mail",
           {{"url", "https://mail.example.com/"}, {"username", "ann"}, {"password", "pw"}})},
       plain,
       "a",
       "url_username"},
      {"two exact: the earlier",
       {match_record(
            "a", "Mail",
            {{"url", "https://mail.example.com"}, {"username", "ann"}, {"password", "pw"}}),
        match_record(
            "b", "Mail",
            {{"url", "https://mail.example.com"}, {"username", "ann"}, {"password", "pw"}})},
       plain,
       "a",
       "exact"},
      {"same_file before exact: the earlier",
       {match_record("a", "X",
                     match_provenance("row:1", "Chrome CSV", std::string(kMatchFileHash))),
        match_record(
            "b", "Mail",
            {{"url", "https://mail.example.com"}, {"username", "ann"}, {"password", "pw"}})},
       plain,
       "a",
       "same_file"},
      {"exact before same_file: the earlier",
       {match_record(
            "b", "Mail",
            {{"url", "https://mail.example.com"}, {"username", "ann"}, {"password", "pw"}}),
        match_record("a", "X",
                     match_provenance("row:1", "Chrome CSV", std::string(kMatchFileHash)))},
       plain,
       "b",
       "exact"},
      {"an exact record that is also source_id is source_id: a later exact wins",
       [] {
         // A lambda called on the spot, because this record needs both full content and
         // provenance, which takes more than one initializer.
         auto first = match_record(
             "a", "Mail",
             {{"url", "https://mail.example.com"}, {"username", "ann"}, {"password", "pw"}});
         // The older hash makes the provenance rule answer source_id (rank 1) before the content
         // is compared, although the content alone would be exact (rank 0).
         for (auto& [k, v] : match_provenance("row:1", "Chrome CSV", "older")) first.fields[k] = v;
         // The second record has the same content and no provenance, so it is exact and its rank 0
         // beats the earlier record's 1.
         return std::vector<Record>{first, match_record("b", "Mail",
                                                        {{"url", "https://mail.example.com"},
                                                         {"username", "ann"},
                                                         {"password", "pw"}})};
       }(),
       plain, "b", "exact"},
      {"url_match_key: case and trailing slashes",
       {match_record("a", "X", {{"url", " HTTPS://Mail.Example.com// "}, {"username", "ann"}})},
       plain,
       "a",
       "url_username"},
      {"www and another scheme: domain_username",
       {match_record("a", "X", {{"url", "http://example.com"}, {"username", "ann"}})},
       with([](auto& in) { in.url = "https://www.example.com/login"; }),
       "a",
       "domain_username"},
      {"a present empty url key hides host",
       {match_record("a", "X",
                     {{"url", ""}, {"host", "https://mail.example.com"}, {"username", "x"}})},
       plain,
       "",
       ""},
      {"account_email is the username when username is absent",
       {match_record("a", "X",
                     {{"account_email", "ann"}, {"panel_url", "https://mail.example.com"}})},
       plain,
       "a",
       "url_username"},
      {"title and username",
       {match_record("a", "Mail", {{"username", "ann"}, {"url", "https://elsewhere.org"}})},
       plain,
       "a",
       "title_username"},
      {"same title, other usernames, other passwords",
       {match_record("a", "Mail", {{"username", "bob"}, {"password", "other"}})},
       plain,
       "a",
       "title_password_conflict"},
      {"same title, no imported username, same password: later rules",
       {match_record("a", "Mail", {{"username", "bob"}, {"password", "pw"}})},
       with([](auto& in) {
         // Blank user names and URLs are not evidence of a match. With both cleared, the rules
         // that need them cannot apply, and the equal passwords rule out title_password_conflict,
         // so a shared title and password give no candidate.
         in.username = "";
         in.url = "";
       }),
       "",
       ""},
      {"same title, empty against non-empty password is a difference",
       {match_record("a", "Mail", {{"username", "bob"}})},
       plain,
       "a",
       "title_password_conflict"},
      {"url, other username",
       {match_record("a", "X", {{"url", "https://mail.example.com/"}, {"username", "bob"}})},
       plain,
       "a",
       "url_other_username"},
      {"username only",
       {match_record("a", "X", {{"url", "https://other.org"}, {"username", "ann"}})},
       plain,
       "a",
       "username_other_site"},
      {"lowest rank wins over order",
       {match_record("a", "X", {{"username", "ann"}}),
        match_record("b", "X", {{"url", "https://mail.example.com"}, {"username", "zed"}}),
        match_record("c", "Mail", {{"username", "bob"}, {"password", "x"}}),
        match_record("d", "X", {{"url", "https://mail.example.com"}, {"username", "ann"}})},
       plain,
       "d",
       "url_username"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The one-call scan and the index give the same answer.
    const DuplicateIndex index(c.vault);
    // The row number 4 is only passed through to import_index. It is not zero, so a candidate that
    // left the field at zero would be noticed.
    for (const auto& found : {match_duplicate(4, c.in, c.vault, kMatchFileHash),
                              index.match(4, c.in, kMatchFileHash)}) {
      if (c.id.empty()) {
        // GoogleTest evaluates the streamed message only when the check fails, and then found
        // holds a value, so the dereference is never made on an empty optional.
        EXPECT_FALSE(found) << found->existing_record_id << " " << found->kind;
        continue;
      }
      // Has to be an ASSERT: the lines below dereference found, and an EXPECT would carry on with
      // an empty optional.
      ASSERT_TRUE(found);
      EXPECT_EQ(found->existing_record_id, c.id);
      EXPECT_EQ(found->kind, c.kind);
      EXPECT_EQ(found->import_index, 4u);
      EXPECT_EQ(found->imported_title, c.in.title);
      // The same login is skipped by default; a looser likeness is kept.
      if (duplicate_kind_rank(c.kind) <= 2) {
        // Ranks 0 to 2 are exact, same_file, source_id, uuid and url_username.
        EXPECT_EQ(found->suggested_action, DuplicateAction::skip);
      } else if (duplicate_kind_rank(c.kind) >= 5) {
        // Ranks 5 to 7 share only a title, a URL or a user name. The action for ranks 3 and 4 is
        // not pinned here.
        EXPECT_EQ(found->suggested_action, DuplicateAction::keep_both);
      }
    }
  }
}

// A password or totp conflict needs a value on both sides and a difference between them; a blank
// on either side is something to fill in, not a conflict.
TEST(DuplicateMatch, ConflictFlags) {
  struct Case {
    std::string name;
    // An empty list stands for a stored record with no fields at all, not even the user name the
    // loop adds otherwise.
    std::vector<std::pair<std::string, std::string>> fields;
    std::string password;
    std::string totp;
    // Compared with the stored fields under exactly the same key, case included: an imported PIN
    // is not held against a stored import_pin.
    ImportFieldMap remaining;
    bool password_conflict;
    bool totp_conflict;
    bool custom_conflict;
  };
  // The first key present supplies the stored value, even when it is empty. With password "" and
  // api_secret "s", the stored password counts as blank, so the imported "x" raises no conflict.
  const std::vector<Case> cases = {
      {"all equal", {{"password", "pw"}, {"totp", "t"}}, "pw", "t", {}, false, false, false},
      {"passwords differ", {{"password", "pw"}}, "other", "", {}, true, false, false},
      {"imported password empty", {{"password", "pw"}}, "", "", {}, false, false, false},
      {"stored password empty",
       {{"password", ""}, {"api_secret", "s"}},
       "x",
       "",
       {},
       false,
       false,
       false},
      {"login_password read when password absent",
       {{"login_password", "lp"}},
       "x",
       "",
       {},
       true,
       false,
       false},
      {"totp differs", {{"otp", "a"}}, "", "b", {}, false, true, false},
      {"empty totp key hides otp", {{"totp", ""}, {"otp", "a"}}, "", "b", {}, false, false, false},
      {"custom field differs", {{"pin", "1"}}, "", "", {{"pin", "2"}}, false, false, true},
      {"custom field under another key",
       {{"import_pin", "1"}},
       "",
       "",
       {{"PIN", "2"}},
       false,
       false,
       false},
      {"custom field empty in the vault",
       {{"pin", ""}},
       "",
       "",
       {{"pin", "2"}},
       false,
       false,
       false},
      {"custom field equal", {{"pin", "2"}}, "", "", {{"pin", "2"}}, false, false, false},
      {"no fields at all", {}, "x", "y", {{"pin", "2"}}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stored = c.fields;
    stored.emplace_back("username", "ann");
    // Takes back the user name just added, so that the case without fields really has none.
    if (c.fields.empty()) stored.clear();
    // The title differs from "Stored", so the exact rule cannot apply, and the existing_title
    // check below shows that the title comes from the vault record.
    NormalizedImportRecord in = match_imported("T", c.fields.empty() ? "" : "ann", "", c.password);
    in.source_id = "a";  // the uuid rule decides, whatever the content
    in.totp = c.totp;
    in.remaining_fields = c.remaining;
    // Only the id ties this record to the import; it has no provenance fields, so the rule before
    // uuid does not apply.
    const std::vector<Record> vault = {match_record("a", "Stored", stored)};
    const DuplicateIndex index(vault);
    for (const auto& found :
         {match_duplicate(0, in, vault, kMatchFileHash), index.match(0, in, kMatchFileHash)}) {
      ASSERT_TRUE(found);
      EXPECT_EQ(found->existing_title, "Stored");
      EXPECT_EQ(found->password_conflict, c.password_conflict);
      EXPECT_EQ(found->totp_conflict, c.totp_conflict);
      EXPECT_EQ(found->custom_field_conflict, c.custom_conflict);
    }
  }
}

// Lower ranks are stronger matches. Kinds are compared with case, and an unknown one gets 7, the
// weakest rank, so "Exact" does not pass for "exact".
TEST(DuplicateMatch, RanksAndUrlKey) {
  const std::vector<std::pair<std::string, int>> ranks = {
      {"exact", 0},
      {"same_file", 0},
      {"source_id", 1},
      {"uuid", 1},
      {"url_username", 2},
      {"domain_username", 3},
      {"title_username", 4},
      {"title_password_conflict", 5},
      {"url_other_username", 6},
      {"username_other_site", 7},
      {"Exact", 7},
      {"", 7},
  };
  for (const auto& [kind, rank] : ranks) EXPECT_EQ(duplicate_kind_rank(kind), rank) << kind;

  const std::vector<std::pair<std::string, std::string>> keys = {
      {"HTTPS://Example.com/", "https://example.com"},
      {"https://example.com", "https://example.com"},
      {"https://example.com/login", "https://example.com/login"},
      {"  https://EXAMPLE.com///\t", "https://example.com"},
      {"/", ""},
      {"", ""},
      {"https://Ä.com/Path?Q=1/", "https://Ä.com/path?q=1"},
      {"a/ /", "a/ "},
      // Unicode white space is trimmed like ASCII's, before the slashes go.
      {"\u00a0https://Example.com/\u3000", "https://example.com"},
      {"\u2003https://example.com/a/\u2028\u0085", "https://example.com/a"},
      {"https://example.com/\u00a0x", "https://example.com/\u00a0x"},
  };
  for (const auto& [url, key] : keys) EXPECT_EQ(url_match_key(url), key) << url;
}

TEST(DuplicateMatch, CandidateJson) {
  DuplicateCandidate c;
  c.import_index = 3;
  // The embedded quote checks that text values are escaped in the JSON.
  c.existing_record_id = "r\"1";
  c.kind = "exact";
  c.imported_title = "A";
  c.existing_title = "B";
  c.totp_conflict = true;
  std::string out;
  write_duplicate_candidate(out, c);
  // The whole string is compared, which pins the order of the members too. suggested_action was
  // not set above, so "skip" is the default, and an unset optional index is written as null.
  EXPECT_EQ(out,
            R"({"import_index":3,"existing_record_id":"r\"1","kind":"exact","imported_title":"A",)"
            R"("existing_title":"B","password_conflict":false,"totp_conflict":true,)"
            R"("custom_field_conflict":false,"suggested_action":"skip",)"
            R"("existing_import_index":null,"repeats_import_index":null})");

  // A record this run created from an earlier row: that row, no id.
  c.existing_record_id.clear();
  c.existing_import_index = 1;
  // Emptied before each reuse, so the searches below cannot find text from an earlier candidate.
  out.clear();
  write_duplicate_candidate(out, c);
  EXPECT_NE(out.find(R"("existing_record_id":"",)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("existing_import_index":1,)"), std::string::npos) << out;

  // An earlier row of the file that matched the same vault record.
  c.existing_import_index.reset();
  c.repeats_import_index = 2;
  out.clear();
  write_duplicate_candidate(out, c);
  // The closing brace in the searched text pins this as the last member.
  EXPECT_NE(out.find(R"("repeats_import_index":2})"), std::string::npos) << out;
}

// The apply step's use: records appended, overwritten and merged in place,
// each followed by the index's update, and ids looked up.
TEST(DuplicateMatch, IndexFollowsTheWorkingCopy) {
  // Shares neither title, user name nor URL with the import below, so the first match finds
  // nothing.
  std::vector<Record> records = {match_record("a", "Mail", {{"username", "bob"}})};
  DuplicateIndex index(records);
  const auto in = match_imported("Web", "ann", "https://mail.example.com", "pw");
  EXPECT_FALSE(index.match(0, in, kMatchFileHash));

  // push_back may reallocate and move the records already there, so the index has to keep working
  // when their addresses change.
  records.push_back(match_record("b", "X", {{"username", "ann"}}));
  // Takes no position: the index picks up whatever lies past the records it already knows. Without
  // this call the new record would not be found.
  index.add_appended();
  auto found = index.match(0, in, kMatchFileHash);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, "username_other_site");
  // find_id gives a position in the vector, not the record itself.
  EXPECT_EQ(index.find_id("b"), 1u);

  // Overwrite: new content, same id and place.
  records[0] = match_record("a", "Web", {{"username", "ann"}});
  // Record a now shares title and user name (rank 4), which beats b's user name alone (rank 7).
  index.refresh(0);
  found = index.match(0, in, kMatchFileHash);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->existing_record_id, "a");
  EXPECT_EQ(found->kind, "title_username");

  // Merge: a field added in place.
  records[1].fields["url"] = "https://mail.example.com/";
  // The trailing slash disappears in the URL key, so b now matches on URL and user name. Rank 2
  // takes the choice back from a.
  index.refresh(1);
  found = index.match(0, in, kMatchFileHash);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->existing_record_id, "b");
  EXPECT_EQ(found->kind, "url_username");

  // A change that removes what matched.
  records[1].fields["username"] = "carl";
  records[1].fields.erase("url");
  // One refresh covers both edits to this record. It must also drop the old keys, or b would still
  // be found under a user name and URL it no longer has.
  index.refresh(1);
  records[0].title = "Other";
  index.refresh(0);
  // Only a's user name still matches. A stale title entry would give title_username, and a stale
  // entry for b would give the wrong record.
  found = index.match(0, in, kMatchFileHash);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->existing_record_id, "a");
  EXPECT_EQ(found->kind, "username_other_site");
  // Updates in place do not move records, so the position is the one from the start.
  EXPECT_EQ(index.find_id("a"), 0u);
  EXPECT_FALSE(index.find_id("zz"));
}

}  // namespace
}  // namespace quillmar
