/*
 * Exercises the read side of the vault: which field keys count as secret, how a record is masked,
 * and how masked records reach display lists, search answers and the page's JSON. A fixture builds
 * a small document in memory with two templates and three records, and tests reshape it before
 * calling in. Masking blanks a secret value and adds a marker key when there was something to
 * hide, so a hidden value can be told from an empty one. The masked copy is checked member by
 * member, and then serves as the reference text for the direct writer.
 */
#include "vault/record_views.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "pinned_cores.h"
#include "vault_support.h"

namespace quillmar {
namespace {

using testing::field;
using Fields = RecordFields;

// The key that masking adds beside a blanked field: the fixed prefix followed by the field's own
// key, letter case included. Its value is "1" when a non-blank value was hidden.
std::string marker(std::string_view key) {
  return std::string(kSecretFieldPresentPrefix) + std::string(key);
}

// The rule looks at the key alone. A telling word may sit inside a longer key, as in
// "login_password" or "cvv2", and letter case is ignored, but spaces are not removed, so "pass
// word" does not match. Keys such as "api_key" and "passphrase" answer false here; they are hidden
// only when a template flags them.
TEST(IsSensitiveFieldKey, Table) {
  struct Case {
    std::string key;
    bool sensitive;
  };
  const Case cases[] = {
      {"password", true},
      {"login_password", true},
      {"ssh_private_key", true},
      {"recovery_codes", true},
      {"PassWord", true},
      {"CLIENT_SECRET", true},
      {"cvv2", true},
      {"card_number", true},
      {"document_number", true},
      {"mnemonic", true},
      {"恢复码", true},
      {"助记词x", true},
      {"私钥", true},
      {"登录密码", true},
      {"卡号", true},
      // An authenticator seed: the TOTP field imports fill, whatever its prefix.
      {"totp", true},
      {"login_TOTP", true},
      {"otp_note", false},
      {"username", false},
      {"api_key", false},
      {"passphrase", false},
      {"license_key", false},
      {"connection_string", false},
      {"", false},
      {"pass word", false},
      // Full lower-casing: the Kelvin sign lowers to "k".
      {"PRIVATE_\u212AEY", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_sensitive_field_key(c.key), c.sensitive) << c.key;
  }
}

class RecordViews : public ::testing::Test {
 protected:
  // Both duplicates are deliberate. The first "api" template lists "api_key" twice with opposite
  // flags, and a second template reuses the id "api" with "provider" flagged. Expected results
  // hold only if the first match wins in both lookups: "api_key" is then secret and "provider" is
  // not.
  RecordViews() {
    data_.templates = {
        testing::template_with(
            "api", "api_key",
            {field("api_key", "API Key", "text", true),
             field("passphrase", "Passphrase", "password", true),
             field("api_key", "second of the key", "text", false), field("provider", "服务商")}),
        testing::template_with("api", "api_key", {field("provider", "same id", "text", true)}),
    };
    // r1 has a value that only its template makes secret, r2 has no matching template and so
    // depends on the key rule, and r3 pairs a blank flagged value with a key that is secret by
    // name.
    data_.records = {
        record("r1", "api", "Exchange", {{"api_key", "AK-123"}, {"provider", "Binance"}}),
        record("r2", "none", "Mail", {{"password", "hunter2"}, {"username", "bob"}}),
        record("r3", "api", "Bank", {{"passphrase", "  "}, {"login_password", "findme"}}),
    };
    data_.records[2].tags = {"Finance", "工作"};
  }

  static Record record(std::string id, std::string template_id, std::string title, Fields fields) {
    Record r;
    r.id = std::move(id);
    r.template_id = std::move(template_id);
    r.title = std::move(title);
    r.fields = std::move(fields);
    // A fixed non-zero count lets tests tell the stored value from a device count that replaces
    // it.
    r.view_count = 3;
    return r;
  }

  // Reduces a result to its ids in order, so one comparison checks both which records came back
  // and their sequence.
  static std::vector<std::string> ids(const std::vector<Record>& records) {
    std::vector<std::string> out;
    for (const Record& r : records) out.push_back(r.id);
    return out;
  }

  VaultData data_;
};

TEST_F(RecordViews, MaskingByKeyAndByTemplate) {
  struct Case {
    const char* name;
    std::string template_id;
    Fields in, out;
  };
  // The cases separate the two reasons to hide a field. Under "none" a "passphrase" stays readable
  // because its key alone is not secret, while under "api" the template flag hides it. A value of
  // only spaces and tabs is still blanked but gets no marker, so the marker means that something
  // real was there.
  const Case cases[] = {
      {"key rule with marker",
       "none",
       {{"password", "pw"}, {"username", "bob"}},
       {{"password", ""}, {marker("password"), "1"}, {"username", "bob"}}},
      {"marker keeps the stored case",
       "none",
       {{"Password", "pw"}},
       {{"Password", ""}, {marker("Password"), "1"}}},
      {"blank value: no marker",
       "none",
       {{"password", " \t "}, {"pin_密码", ""}},
       {{"password", ""}, {"pin_密码", ""}}},
      {"template flag",
       "api",
       {{"passphrase", "p"}, {"provider", "x"}},
       {{"passphrase", ""}, {marker("passphrase"), "1"}, {"provider", "x"}}},
      {"first field of a key decides",
       "api",
       {{"api_key", "k"}},
       {{"api_key", ""}, {marker("api_key"), "1"}}},
      {"first template of an id decides", "api", {{"provider", "x"}}, {{"provider", "x"}}},
      {"no template: key rule alone",
       "none",
       {{"passphrase", "p"}, {"secret_2", "s"}},
       {{"passphrase", "p"}, {"secret_2", ""}, {marker("secret_2"), "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record in = record("r", c.template_id, "t", c.in);
    in.tags = {"x"};
    // The stamp is on a key that is secret by name anyway, so it changes no expected field here;
    // it is present so that copying the metadata is checked too.
    in.field_security_metadata = {{"password", {"a", "b", "", "manual"}}};
    const Record original = in;
    const Record masked = mask_record_secrets(data_.templates, in);
    EXPECT_EQ(in, original) << "the input is not changed";
    EXPECT_EQ(masked.fields, c.out);
    // Putting the original fields back leaves the other members as the only possible difference,
    // so a single equality covers them without naming each one.
    Record rest = masked;
    rest.fields = original.fields;
    EXPECT_EQ(rest, original) << "every other member copied";
  }
}

// Revealing is allowed only for a field that masking would hide; asking for a readable field is an
// error, not a shortcut to its value. A secret key the record does not hold, such as
// "recovery_code" on r2, answers an empty string instead of failing.
TEST_F(RecordViews, SensitiveFieldValue) {
  struct Case {
    std::string record_id, key;
    std::optional<std::string> value;  // empty optional: the error below
    std::string error;
  };
  const Case cases[] = {
      {"r2", "password", "hunter2", ""},
      {"r2", "recovery_code", "", ""},
      {"r2", "username", std::nullopt, "字段不是敏感字段"},
      {"r1", "api_key", "AK-123", ""},
      {"r1", "provider", std::nullopt, "字段不是敏感字段"},
      {"gone", "password", std::nullopt, "记录不存在"},
  };
  // The id exists only in the recycle bin, which shows that the lookup covers live records alone:
  // a binned password cannot be revealed through this call.
  data_.recycle_bin.push_back(
      {"gone", record("gone", "none", "", {{"password", "x"}}), {}, "", ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record_id + "/" + c.key);
    const auto value = sensitive_field_value(data_, c.record_id, c.key);
    if (c.value) {
      ASSERT_TRUE(value) << value.error();
      EXPECT_EQ(*value, *c.value);
    } else {
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error(), c.error);
    }
  }
}

// A note marked sensitive hides its content like a password: masked in every
// view, revealable, not searched. Unmarked, it shows and is found.
TEST_F(RecordViews, ASensitiveNoteHidesItsContent) {
  // No field in this template carries the secret flag, so any hiding of "content" must come from
  // the record's own "sensitive_content" value. "notes" has the same field type and must stay
  // readable, which shows that the type does not decide.
  data_.templates.push_back(testing::template_with(
      "txt", "free_text",
      {field("title", "标题"), field("content", "内容", "textarea"),
       field("sensitive_content", "是否敏感内容", "boolean"), field("notes", "备注", "textarea")}));
  struct Case {
    std::string flag;
    bool hidden;
  };
  const Case cases[] = {{"true", true}, {"false", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    // Replacing the whole list keeps the fixture's records out of the search results, so an empty
    // answer means that the note itself was not matched.
    data_.records = {record(
        "n1", "txt", "Note",
        {{"content", "vault code 7781"}, {"sensitive_content", c.flag}, {"notes", "plain"}})};
    const Record masked = mask_record_secrets(data_.templates, data_.records[0]);
    EXPECT_EQ(masked.fields.at("content"), c.hidden ? "" : "vault code 7781");
    EXPECT_EQ(masked.fields.contains(marker("content")), c.hidden);
    EXPECT_EQ(masked.fields.at("notes"), "plain");
    EXPECT_EQ(ids(search_records(data_, "7781")),
              c.hidden ? std::vector<std::string>{} : std::vector<std::string>{"n1"});
    EXPECT_EQ(ids(search_records(data_, "plain")), std::vector<std::string>{"n1"});
    // Reveal mirrors masking: it succeeds when the content is hidden and is refused when the
    // content is already shown.
    const auto revealed = sensitive_field_value(data_, "n1", "content");
    EXPECT_EQ(static_cast<bool>(revealed), c.hidden);
    std::string written = "[";
    write_masked_vault_data(written, data_);
    // The search runs over the whole written text, so the code must be absent everywhere in it
    // when hidden, not just from the field's own place.
    EXPECT_EQ(written.find("7781") == std::string::npos, c.hidden);
  }
}

// A stamped field beyond the template stays hidden; a field the template names
// follows the template, stamp or not, in views and in search.
TEST_F(RecordViews, AStampHidesOnlyAFieldBeyondTheTemplate) {
  // Each field stands for one case: "provider" is named by the template and stamped, "license_key"
  // is stamped and unknown to the template, and "seat" is unknown and unstamped. Only the second
  // is hidden.
  Record r = record("r", "api", "t", {{"provider", "x"}, {"license_key", "L-1"}, {"seat", "4"}});
  r.field_security_metadata = {{"license_key", {"a", "a", "", "manual"}},
                               {"provider", {"a", "a", "", "manual"}}};
  const Record masked = mask_record_secrets(data_.templates, r);
  EXPECT_EQ(masked.fields.at("license_key"), "");
  EXPECT_EQ(masked.fields.at(marker("license_key")), "1");
  EXPECT_EQ(masked.fields.at("provider"), "x");
  EXPECT_EQ(masked.fields.at("seat"), "4");
  // Search follows the same rule.
  data_.records = {r};
  // The lower-case keyword would match "L-1" if the value were searched, so the empty result comes
  // from the stamp and not from letter case.
  EXPECT_EQ(ids(search_records(data_, "l-1")), std::vector<std::string>{});
  EXPECT_EQ(ids(search_records(data_, "X")), std::vector<std::string>{"r"});
}

// The edit form needs the real values, so nothing is blanked and the stored view count is kept.
// Ids are compared exactly: "R2" does not find "r2".
TEST_F(RecordViews, RecordForEditIsUnmaskedWithTheDocumentCount) {
  const auto found = record_for_edit(data_, "r2");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, data_.records[1]);
  const auto missing = record_for_edit(data_, "R2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "记录不存在");
}

// A device count replaces the stored one only where the record's id is listed. Here r2 goes from 3
// to 42, r1 keeps 3, and the entry for "other" adds no record. Without a counts argument the
// stored values are shown.
TEST_F(RecordViews, DisplayTakesDeviceCounts) {
  const RecordViewCounts counts = {{"r2", 42}, {"other", 7}};
  const auto shown = records_for_display(data_, data_.records, &counts);
  ASSERT_EQ(ids(shown), (std::vector<std::string>{"r1", "r2", "r3"}));
  EXPECT_EQ(shown[0].view_count, 3u);
  EXPECT_EQ(shown[1].view_count, 42u);
  EXPECT_EQ(shown[1].fields.at("password"), "");
  EXPECT_EQ(records_for_display(data_, data_.records)[1].view_count, 3u);
}

TEST_F(RecordViews, Search) {
  struct Case {
    const char* name;
    std::string keyword;
    std::vector<std::string> ids;
  };
  // The keyword is trimmed, ideographic space included, and compared without regard to case. A
  // value secret only by template flag can still be found, as "ak-1" shows, while one under a
  // secret key cannot. The keyword "b" hits "Binance" in r1, "bob" in r2 and the title "Bank" in
  // r3, so it also pins the document order.
  const Case cases[] = {
      {"blank keyword: everything", " \u3000 ", {"r1", "r2", "r3"}},
      {"title, any case", "  EXCH ", {"r1"}},
      {"tag", "finance", {"r3"}},
      {"non-ASCII tag", "工作", {"r3"}},
      {"field value", "BINANCE", {"r1"}},
      {"value secret only by template flag", "ak-1", {"r1"}},
      {"value under a secret key", "findme", {}},
      {"value under the password key", "hunter", {}},
      {"field keys are not searched", "provider", {}},
      {"document order", "b", {"r1", "r2", "r3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(search_records(data_, c.keyword)), c.ids);
  }
  const RecordViewCounts counts = {{"r1", 9}};
  // The match is made on the stored value, but the answer passes through masking and device counts
  // like any displayed record.
  const auto found = search_records(data_, "ak-1", &counts);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].fields.at("api_key"), "") << "answers are masked";
  EXPECT_EQ(found[0].view_count, 9u);
}

// Lowering has to cover more than ASCII on both sides of the comparison. The second title starts
// with the Kelvin sign, which lowers to a plain "k", so "k9" finds it.
TEST_F(RecordViews, SearchLowersNonAsciiText) {
  data_.records = {record("a", "none", "ÉCOLE", {}), record("b", "none", "\u212A9", {})};
  EXPECT_EQ(ids(search_records(data_, "école")), std::vector<std::string>{"a"});
  EXPECT_EQ(ids(search_records(data_, "École")), std::vector<std::string>{"a"});
  EXPECT_EQ(ids(search_records(data_, "k9")), std::vector<std::string>{"b"});
}

TEST_F(RecordViews, MaskedVaultData) {
  RecycleBinEntry binned;
  binned.id = "e1";
  binned.record = record("r9", "api", "Old", {{"passphrase", "p"}});
  // The stored 5 differs from the device count of 12 given for r9 below, so the check on the
  // binned entry shows which of the two was used.
  binned.record.view_count = 5;
  binned.reminders = {Reminder{}};
  binned.deleted_at = "d";
  binned.purge_at = "p";
  data_.recycle_bin = {binned};
  VaultDraft draft;
  draft.id = "d1";
  draft.template_id = "api";
  draft.title = "draft";
  draft.fields = {{"api_key", "k"}, {"provider", "x"}};
  data_.drafts = {draft};
  data_.server_sync.sync_token = "s";
  data_.server_sync.backup_upload_token = "b";
  data_.server_sync.device_sync_token = "d";
  data_.server_sync.server_url = "https://sync.example";
  data_.app_lock = {true, "hash"};
  data_.notification_settings.telegram_bot_token = "bot";
  data_.password_health.account_breach.hibp_api_key = SecretString("key");
  // Deliberately at odds with the key set just above. The view must work the flag out from the
  // key, because the key itself is blanked and the page would otherwise learn that none is
  // configured.
  data_.password_health.account_breach.hibp_api_key_configured = false;
  const RecordViewCounts counts = {{"r1", 11}, {"r9", 12}};

  const VaultData original = data_;
  const VaultData view = masked_vault_data(data_, &counts);
  EXPECT_EQ(data_, original) << "the document is only read";

  EXPECT_EQ(view.records, records_for_display(data_, data_.records, &counts));
  EXPECT_EQ(view.records[0].view_count, 11u);
  ASSERT_EQ(view.recycle_bin.size(), 1u);
  const RecycleBinEntry& entry = view.recycle_bin[0];
  EXPECT_EQ(entry.id, "e1");
  EXPECT_EQ(entry.deleted_at, "d");
  EXPECT_EQ(entry.purge_at, "p");
  // The binned reminders are left out of the view, while the entry's id and both times are kept.
  EXPECT_TRUE(entry.reminders.empty());
  EXPECT_EQ(entry.record, mask_record_secrets(data_.templates, binned.record));
  EXPECT_EQ(entry.record.view_count, 5u) << "no device count in the recycle bin";
  ASSERT_EQ(view.drafts.size(), 1u);
  VaultDraft expected_draft = draft;
  // A draft is masked by the same rules as a record, through its own template id: "api_key" is
  // blanked with a marker and "provider" stays.
  expected_draft.fields = {{"api_key", ""}, {marker("api_key"), "1"}, {"provider", "x"}};
  EXPECT_EQ(view.drafts[0], expected_draft);
  EXPECT_EQ(view.server_sync.sync_token, "");
  EXPECT_EQ(view.server_sync.backup_upload_token, "");
  EXPECT_EQ(view.server_sync.device_sync_token, "");
  EXPECT_EQ(view.server_sync.server_url, "https://sync.example");
  // Only the hash is blanked; the page still learns whether the lock is on.
  EXPECT_EQ(view.app_lock, (AppLockSettings{true, ""}));
  EXPECT_TRUE(view.password_health.account_breach.hibp_api_key.empty());
  EXPECT_TRUE(view.password_health.account_breach.hibp_api_key_configured);

  // Everything else is an unchanged copy.
  VaultData rest = view;
  // Undoes each part that was checked above, so the final equality fails if masking touches any
  // other member.
  rest.records = original.records;
  rest.recycle_bin = original.recycle_bin;
  rest.drafts = original.drafts;
  rest.server_sync = original.server_sync;
  rest.app_lock = original.app_lock;
  rest.password_health.account_breach = original.password_health.account_breach;
  EXPECT_EQ(rest, original);
}

// The page's answer is written from the document itself: the same bytes as the
// masked copy's, whatever the order of keys and markers.
// A large vault's list is written in pieces on several threads, and the
// recycle bin and the field stamps beside it: the text is the same at both
// sizes, with a bin or none.
TEST_F(RecordViews, WrittenViewIsTheMaskedCopysText) {
  // Six field sets under two template ids make 12 records per copy, so the sizes are 12 and 4800
  // records.
  for (const auto& [copies, binned_count] :
       std::vector<std::pair<int, int>>{{1, 2}, {400, 2}, {400, 0}}) {
    SCOPED_TRACE(::testing::Message() << copies << " copies, " << binned_count << " binned");
    const Fields field_sets[] = {
        {},
        // Upper-case keys sort before the markers, lower-case ones after.
        {{"Password", "pw"}, {"PIN_密码", "1"}, {"api_key", "k"}, {"password", "x"}, {"zeta", "z"}},
        {{"password", " "}, {"username", "bob \"q\" \\ \n"}},
        // Keys that look like markers, or are one: the map path decides.
        {{"password", "pw"}, {marker("password"), "0"}, {"a", "b"}},
        {{marker("zz"), "v"}, {"Secret", "s"}},
        {{"__", "short"}, {"__quillmar", "prefix of the marker"}, {"password", "pw"}},
    };
    data_.records.clear();
    int n = 0;
    for (int copy = 0; copy < copies; ++copy) {
      for (const Fields& fields : field_sets) {
        // The same fields go through both ids because "api_key" is hidden by the template flag
        // under "api" and written in full under "none".
        for (const char* template_id : {"api", "none"}) {
          data_.records.push_back(record("r" + std::to_string(n++), template_id, "t", fields));
        }
      }
    }
    RecycleBinEntry binned;
    binned.id = "e1";
    // This shares the id r1 with a live record that has a device count, so a writer that applied
    // the counts to the bin would produce different text.
    binned.record = record("r1", "api", "Old", field_sets[1]);
    binned.reminders = {Reminder{}};
    data_.recycle_bin.assign(binned_count, binned);
    // The quotes and non-ASCII text in the second device name put string escaping on this path to
    // the test as well.
    data_.sync_metadata.field_versions = {
        {"records/r1/fields/password", {1'790'000'000'000, 2, "device-a"}},
        {"records/r1/title", {1'790'000'000'001, 0, "设备 \"b\""}}};
    data_.sync_metadata.tombstones = {{"records/r9", {1'790'000'000'002, 1, "device-a"}}};
    VaultDraft draft;
    draft.id = "d1";
    draft.template_id = "api";
    draft.fields = field_sets[3];
    data_.drafts = {draft};
    data_.server_sync.sync_token = "s";
    data_.server_sync.device_sync_token = "d";
    data_.app_lock = {true, "hash"};
    data_.password_health.account_breach.hibp_api_key = SecretString("key");
    // r1 and r4 exist at both sizes, and r4 covers a count of zero. r99 and r4000 exist only in
    // the large list, so at the small size they are counts without a record.
    const RecordViewCounts counts = {{"r1", 11}, {"r4", 0}, {"r99", 7}, {"r4000", 3}};
    for (const RecordViewCounts* shown_counts :
         {static_cast<const RecordViewCounts*>(nullptr), &counts}) {
      std::string expected = "[";
      // The reference is built once per counts setting, and the direct writer must match it for
      // every core count, so the splitting into pieces cannot show in the output.
      masked_vault_data(data_, shown_counts).write_json(expected);
      // The list is written in as many pieces as there are cores to use.
      for (const unsigned cores : testing::core_counts_to_try()) {
        testing::with_cores(cores, [&] {
          std::string written = "[";
          write_masked_vault_data(written, data_, shown_counts);
          EXPECT_EQ(written, expected);
        });
      }
    }
  }
}

TEST_F(RecordViews, ApiKeyConfiguredOnlyForANonBlankKey) {
  struct Case {
    std::string key;
    bool configured;
  };
  const Case cases[] = {{"", false}, {" \t\u3000", false}, {" k ", true}};
  for (const Case& c : cases) {
    data_.password_health.account_breach.hibp_api_key = SecretString(c.key);
    // The stored flag is always set to the opposite of the expected one, so merely copying it
    // would fail in every row.
    data_.password_health.account_breach.hibp_api_key_configured = !c.configured;
    const VaultData view = masked_vault_data(data_);
    EXPECT_EQ(view.password_health.account_breach.hibp_api_key_configured, c.configured) << c.key;
    EXPECT_TRUE(view.password_health.account_breach.hibp_api_key.empty());
  }
}

}  // namespace
}  // namespace quillmar
