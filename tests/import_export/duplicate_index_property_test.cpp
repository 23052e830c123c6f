// The duplicate index against a plain scan of every record, rule by rule as
// the matching rules read, on many small random vaults and imported records
// drawn from small alphabets so that titles, usernames, urls, ids and
// provenance collide; the vaults also grow and change under the index as the
// apply step changes its working copy.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "import_export/lookups.h"
#include "import_export/plan.h"

namespace quillmar {
namespace {

// --- The plain scan ---------------------------------------------------------

std::optional<std::string> scan_field(const Record& r, const std::string& key) {
  auto it = r.fields.find(key);
  if (it == r.fields.end()) return std::nullopt;
  return it->second;
}

std::string scan_first(const Record& r, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (auto v = scan_field(r, key)) return *v;
  }
  return "";
}

std::optional<std::string> scan_kind(const NormalizedImportRecord& i, const Record& r,
                                     const std::string& file_hash) {
  const std::string username = scan_first(r, {"username", "account_email"});
  const std::string url = scan_first(r, {"url", "host", "panel_url"});
  const std::string password = scan_first(r, {"password", "login_password", "api_secret"});
  const std::string notes = scan_first(r, {"notes"});
  // 1
  if (!i.source_id.empty() && scan_field(r, "import_source_id") == i.source_id &&
      scan_field(r, "import_source") == i.source_label) {
    return scan_field(r, "import_file_hash") == file_hash ? "same_file" : "source_id";
  }
  // 2
  if (!i.source_id.empty() && i.source_id == r.id) return "uuid";
  // 3
  if (i.title == r.title && i.username == username && i.url == url && i.password == password &&
      i.notes == notes) {
    return "exact";
  }
  // 4
  if (!i.url.empty() && !i.username.empty()) {
    if (url_match_key(i.url) == url_match_key(url) && i.username == username) {
      return "url_username";
    }
    if (domain_key(i.url) == domain_key(url) && i.username == username) return "domain_username";
  }
  // 5
  if (!i.title.empty() && i.title == r.title) {
    if (!i.username.empty() && i.username == username) return "title_username";
    if (i.password != password) return "title_password_conflict";
  }
  // 6
  if (!i.url.empty() && url_match_key(i.url) == url_match_key(url)) return "url_other_username";
  // 7
  if (!i.username.empty() && i.username == username) return "username_other_site";
  return std::nullopt;
}

// Records from `rows_from` on are rows of the same run: they join only as
// the same login (a kind up to "domain_username", and a shared provenance
// only with the same user name at the same domain).
std::optional<DuplicateCandidate> scan_match(std::size_t import_index,
                                             const NormalizedImportRecord& i,
                                             const std::vector<Record>& records,
                                             const std::string& file_hash,
                                             std::size_t rows_from = static_cast<std::size_t>(-1)) {
  const Record* best = nullptr;
  std::string best_kind;
  for (std::size_t p = 0; p < records.size(); ++p) {
    const Record& r = records[p];
    auto kind = scan_kind(i, r, file_hash);
    if (!kind) continue;
    if (p >= rows_from) {
      const bool same_login =
          scan_first(r, {"username", "account_email"}) == i.username &&
          domain_key(scan_first(r, {"url", "host", "panel_url"})) == domain_key(i.url);
      if (duplicate_kind_rank(*kind) > 3 || (*kind == "same_file" && !same_login)) continue;
    }
    if (!best || duplicate_kind_rank(*kind) < duplicate_kind_rank(best_kind)) {
      best = &r;
      best_kind = *kind;
    }
  }
  if (!best) return std::nullopt;
  DuplicateCandidate c;
  c.import_index = import_index;
  c.existing_record_id = best->id;
  c.kind = best_kind;
  c.imported_title = i.title;
  c.existing_title = best->title;
  const std::string password = scan_first(*best, {"password", "login_password", "api_secret"});
  c.password_conflict = !i.password.empty() && !password.empty() && i.password != password;
  const std::string totp = scan_first(*best, {"totp", "otp"});
  c.totp_conflict = !i.totp.empty() && !totp.empty() && i.totp != totp;
  for (const auto& [key, value] : i.remaining_fields) {
    auto theirs = scan_field(*best, key);
    if (theirs && !theirs->empty() && *theirs != value) c.custom_field_conflict = true;
  }
  return c;
}

// --- Random small values ----------------------------------------------------

class PropertyDraw {
 public:
  explicit PropertyDraw(unsigned seed) : rng_(seed) {}

  bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng_) < percent; }
  template <class T>
  const T& pick(const std::vector<T>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng_)];
  }
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  const std::vector<std::string> titles = {"", "Mail", "mail", "Bank", " Mail"};
  const std::vector<std::string> usernames = {"", "ann", "Ann", "bob"};
  const std::vector<std::string> urls = {"",
                                         "https://example.com",
                                         "HTTPS://Example.com/",
                                         "https://example.com//",
                                         " https://example.com ",
                                         "https://www.example.com/login",
                                         "http://example.com",
                                         "https://mail.example.com",
                                         "https://other.org/",
                                         "/"};
  const std::vector<std::string> passwords = {"", "p", "q"};
  const std::vector<std::string> notes = {"", "n"};
  const std::vector<std::string> source_ids = {"", "row:1", "row:2", "r1", "x"};
  const std::vector<std::string> labels = {"Chrome CSV", "KeePass CSV"};
  const std::vector<std::string> hashes = {"h1", "h2"};
  const std::vector<std::string> ids = {"r0", "r1", "r2", "r3", "row:1", "x", ""};
  const std::vector<std::string> extra_keys = {"pin", "PIN", "note2"};

  // Sets one of `keys` (sometimes a later one, sometimes a present empty
  // value that hides the later keys).
  void put_one_of(Record& r, const std::vector<std::string>& keys, const std::string& value) {
    const std::string& key = pick(keys);
    r.fields[key] = value;
    if (chance(20)) r.fields[pick(keys)] = chance(50) ? "" : value;
  }

  Record record() {
    Record r;
    r.id = pick(ids);
    r.title = pick(titles);
    if (chance(80)) put_one_of(r, {"username", "account_email"}, pick(usernames));
    if (chance(80)) put_one_of(r, {"url", "host", "panel_url"}, pick(urls));
    if (chance(80)) put_one_of(r, {"password", "login_password", "api_secret"}, pick(passwords));
    if (chance(40)) r.fields["notes"] = pick(notes);
    if (chance(30)) r.fields[chance(50) ? "totp" : "otp"] = pick(passwords);
    if (chance(30)) r.fields[pick(extra_keys)] = pick(passwords);
    if (chance(40)) {
      if (chance(90)) r.fields["import_source_id"] = pick(source_ids);
      if (chance(80)) r.fields["import_source"] = pick(labels);
      if (chance(70)) r.fields["import_file_hash"] = pick(hashes);
    }
    return r;
  }

  NormalizedImportRecord imported() {
    NormalizedImportRecord i;
    i.source_label = pick(labels);
    i.source_id = pick(source_ids);
    i.title = pick(titles);
    i.username = pick(usernames);
    i.url = pick(urls);
    i.password = pick(passwords);
    i.notes = pick(notes);
    i.totp = pick(passwords);
    if (chance(40)) i.remaining_fields[pick(extra_keys)] = pick(passwords);
    return i;
  }

 private:
  std::mt19937 rng_;
};

void expect_same_candidate(const std::optional<DuplicateCandidate>& index,
                           const std::optional<DuplicateCandidate>& scan) {
  ASSERT_EQ(index.has_value(), scan.has_value());
  if (!scan) return;
  EXPECT_EQ(index->import_index, scan->import_index);
  EXPECT_EQ(index->existing_record_id, scan->existing_record_id);
  EXPECT_EQ(index->kind, scan->kind);
  EXPECT_EQ(index->imported_title, scan->imported_title);
  EXPECT_EQ(index->existing_title, scan->existing_title);
  EXPECT_EQ(index->password_conflict, scan->password_conflict);
  EXPECT_EQ(index->totp_conflict, scan->totp_conflict);
  EXPECT_EQ(index->custom_field_conflict, scan->custom_field_conflict);
}

// The record each candidate names must also be the earliest with that id
// the scan would pick; ids repeat in these vaults, so compare positions too.
std::size_t scan_position(const NormalizedImportRecord& i, const std::vector<Record>& records,
                          const std::string& file_hash) {
  std::size_t best = records.size();
  int best_rank = 8;
  for (std::size_t p = 0; p < records.size(); ++p) {
    auto kind = scan_kind(i, records[p], file_hash);
    if (kind && duplicate_kind_rank(*kind) < best_rank) {
      best = p;
      best_rank = duplicate_kind_rank(*kind);
    }
  }
  return best;
}

TEST(DuplicateIndexProperty, SameAnswerAsAScanOfEveryRecord) {
  std::size_t matched = 0;
  std::size_t compared = 0;
  for (unsigned seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE(seed);
    PropertyDraw draw(seed);
    std::vector<Record> records;
    const std::size_t start = draw.below(8);
    for (std::size_t n = 0; n < start; ++n) records.push_back(draw.record());
    records.reserve(64);
    DuplicateIndex index(records);
    const std::string file_hash = draw.pick(draw.hashes);

    for (int step = 0; step < 12; ++step) {
      // Compare on a few imported records.
      for (int k = 0; k < 6; ++k) {
        const auto in = draw.imported();
        const auto expected = scan_match(static_cast<std::size_t>(k), in, records, file_hash);
        const auto got = index.match(static_cast<std::size_t>(k), in, file_hash);
        ASSERT_NO_FATAL_FAILURE(expect_same_candidate(got, expected));
        ++compared;
        if (expected) {
          ++matched;
          // Positions, not only ids; and the one-call scan must agree as well.
          const auto once = match_duplicate(static_cast<std::size_t>(k), in, records, file_hash);
          ASSERT_NO_FATAL_FAILURE(expect_same_candidate(once, expected));
          // The suggestion follows the record found, so the two agree on it too.
          EXPECT_EQ(got->suggested_action, once->suggested_action);
          const std::size_t p = scan_position(in, records, file_hash);
          ASSERT_LT(p, records.size());
          EXPECT_EQ(records[p].id, got->existing_record_id);
        }
      }
      // Change the vault as the apply step does, then tell the index.
      const int what = static_cast<int>(draw.below(4));
      if (what == 0 || records.empty()) {
        records.push_back(draw.record());
        if (draw.chance(30)) records.push_back(draw.record());
        index.add_appended();
      } else if (what == 1) {
        // Overwrite: new content, the id stays.
        const std::size_t p = draw.below(records.size());
        Record fresh = draw.record();
        fresh.id = records[p].id;
        records[p] = fresh;
        index.refresh(p);
      } else if (what == 2) {
        // Merge: fields added or filled in, title kept.
        const std::size_t p = draw.below(records.size());
        const Record more = draw.record();
        for (const auto& [key, value] : more.fields) {
          auto& mine = records[p].fields[key];
          if (mine.empty()) mine = value;
        }
        index.refresh(p);
      } else {
        // An edit that moves a record off its keys.
        const std::size_t p = draw.below(records.size());
        records[p].title = draw.pick(draw.titles);
        records[p].fields.erase("import_source");
        records[p].fields["username"] = draw.pick(draw.usernames);
        index.refresh(p);
      }
    }
    for (std::size_t p = 0; p < records.size(); ++p) {
      auto found = index.find_id(records[p].id);
      ASSERT_TRUE(found);
      EXPECT_EQ(records[*found].id, records[p].id);
      EXPECT_LE(*found, p);
    }
  }
  // The alphabets must make matches common, or the comparison proves little.
  EXPECT_GT(matched, compared / 3);
}

// The apply step's index: the vault's records, then this run's rows appended
// (and some overwritten) as the rows are applied.
TEST(DuplicateIndexProperty, RowsOfTheRunAsAScanWithTheRowRules) {
  std::size_t matched = 0;
  std::size_t by_row = 0;
  std::size_t compared = 0;
  for (unsigned seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    PropertyDraw draw(seed);
    std::vector<Record> records;
    const std::size_t rows_from = draw.below(6);
    for (std::size_t n = 0; n < rows_from; ++n) records.push_back(draw.record());
    DuplicateIndex index(records, /*appended_are_rows=*/true);
    const std::string file_hash = draw.pick(draw.hashes);

    for (int step = 0; step < 16; ++step) {
      for (int k = 0; k < 4; ++k) {
        const auto in = draw.imported();
        const auto expected =
            scan_match(static_cast<std::size_t>(k), in, records, file_hash, rows_from);
        const auto got = index.match(static_cast<std::size_t>(k), in, file_hash);
        ASSERT_NO_FATAL_FAILURE(expect_same_candidate(got, expected));
        ++compared;
        if (!expected) continue;
        ++matched;
        const auto at = index.find_id(got->existing_record_id);
        ASSERT_TRUE(at);
        if (*at >= rows_from) ++by_row;
      }
      if (draw.chance(75) || records.size() == rows_from) {
        records.push_back(draw.record());
        index.add_appended();
      } else {
        // An overwrite of a row: new content in its place.
        const std::size_t p = rows_from + draw.below(records.size() - rows_from);
        Record fresh = draw.record();
        fresh.id = records[p].id;
        records[p] = fresh;
        index.refresh(p);
      }
    }
  }
  EXPECT_GT(matched, compared / 4);
  EXPECT_GT(by_row, matched / 10);
}

}  // namespace
}  // namespace quillmar
