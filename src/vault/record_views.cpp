#include "vault/record_views.h"

#include <algorithm>
#include <array>
#include <memory>
#include <unordered_map>

#include "common/json/writer.h"
#include "common/secret.h"
#include "common/side_task.h"
#include "common/text.h"
#include "common/time.h"
#include "common/unicode_text.h"
#include "document/clock_policy.h"
#include "document/overriding_writers.h"
#include "vault/lookup.h"

namespace quillmar {
namespace {

using FieldMap = RecordFields;

// Below this many records the list is written on the caller's thread alone.
constexpr std::size_t kRecordsWrittenAlone = 2000;

// "totp": an authenticator seed stored outside any template (imports put it
// there) is as secret as a password.
constexpr std::array<std::string_view, 15> kSecretKeyWords = {
    "secret",        "password",    "private_key", "mnemonic",
    "api_secret",    "card_number", "cvv",         "document_number",
    "recovery_code", "totp",        "恢复码",      "助记词",
    "私钥",          "密码",        "卡号",
};

// The template rule alone: the first field with this key decides.
bool template_marks_sensitive(const Template* element, std::string_view key) {
  if (!element) return false;
  const auto found = std::find_if(element->fields.begin(), element->fields.end(),
                                  [key](const TemplateField& f) { return f.key == key; });
  return found != element->fields.end() && found->sensitive;
}

bool is_sensitive_in(const Template* element, std::string_view key) {
  return is_sensitive_field_key(key) || template_marks_sensitive(element, key);
}

bool template_names(const Template* element, std::string_view key) {
  return element && std::any_of(element->fields.begin(), element->fields.end(),
                                [key](const TemplateField& f) { return f.key == key; });
}

// What hides a field of one record: the key rule, the template's flag, and the
// record's own marks. A note marked "sensitive_content" hides its content; a
// secret that left its template on a change keeps its provenance stamp and
// stays hidden as a field beyond the template.
class SecretRule {
 public:
  SecretRule(const Template* element, const FieldMap& fields,
             const FieldSecurityMetadata::Map* stamps)
      : element_(element),
        stamps_(stamps),
        sensitive_note_(template_names(element, kNoteFlagKey) &&
                        trim_white_space(field_value(fields, std::string(kNoteFlagKey))) ==
                            "true") {}

  bool operator()(std::string_view key) const {
    return is_sensitive_in(element_, key) || by_record(key);
  }

  // Whether the template can bear on the record's own marks: only through a
  // note flag or a stamp.
  static bool needs_template(const FieldMap& fields, const FieldSecurityMetadata::Map& stamps) {
    return !stamps.empty() || trim_white_space(field_value(fields, kNoteFlagKey)) == "true";
  }

  // The record's own marks only (not the key rule nor the template flag).
  bool by_record(std::string_view key) const {
    if (sensitive_note_ && key == kNoteContentKey) return true;
    // Most records carry no stamp: no key copy and no template walk for them.
    return stamps_ && !stamps_->empty() && stamps_->contains(std::string(key)) &&
           !template_names(element_, key);
  }

 private:
  static constexpr std::string_view kNoteFlagKey = "sensitive_content";
  static constexpr std::string_view kNoteContentKey = "content";

  const Template* element_;
  const FieldSecurityMetadata::Map* stamps_;
  bool sensitive_note_;
};

const FieldSecurityMetadata::Map* draft_stamps(const VaultData& data, const VaultDraft& draft) {
  for (const Record& record : data.records) {
    if (record.id == draft.source_record_id) return &record.field_security_metadata;
  }
  return nullptr;
}

// Moves entries into a new map so that non-secret values are not copied
// again; secret values are zeroed before they are dropped. A marker that
// takes a key already present replaces its value, and a later key a marker's.
void mask_fields(const SecretRule& secret, FieldMap& fields) {
  FieldMap masked;
  masked.reserve(fields.size());
  for (auto& [key, value] : fields) {
    if (!secret(key)) {
      masked.insert_or_assign(key, std::move(value));
      continue;
    }
    const bool present = !is_blank(value);
    wipe(value);
    masked.insert_or_assign(key, std::string());
    if (present) {
      std::string marker;
      marker.append(kSecretFieldPresentPrefix).append(key);
      masked.insert_or_assign(std::move(marker), std::string(1, '1'));
    }
  }
  fields = std::move(masked);
}

// Field maps written as mask_fields would leave them, without the copy.
class MaskedFieldsWriter {
 public:
  void write(std::string& out, const Template* element, const FieldMap& fields,
             const FieldSecurityMetadata::Map* stamps) {
    const SecretRule secret(element, fields, stamps);
    // A key that looks like a marker could meet one: the map path decides then.
    for (const auto& entry : fields) {
      if (entry.first.starts_with(kSecretFieldPresentPrefix)) {
        write_copy(out, secret, fields);
        return;
      }
    }
    shown_.clear();
    present_.clear();
    for (const auto& [key, value] : fields) {
      if (!secret(key)) {
        shown_.emplace_back(key, value);
        continue;
      }
      shown_.emplace_back(key, std::string_view());
      if (!is_blank(value)) present_.push_back(key);
    }
    // No other key starts with the prefix, so every marker sorts at one
    // place: before the first key greater than the prefix.
    out.push_back('{');
    bool first = true;
    bool markers_written = present_.empty();
    for (const auto& [key, value] : shown_) {
      if (!markers_written && key > kSecretFieldPresentPrefix) {
        write_markers(out, first);
        markers_written = true;
      }
      write_entry(out, first, key, value);
    }
    if (!markers_written) write_markers(out, first);
    out.push_back('}');
  }

 private:
  static void write_entry(std::string& out, bool& first, std::string_view key,
                          std::string_view value) {
    if (!first) out.push_back(',');
    first = false;
    json::write_string(out, key);
    out.push_back(':');
    json::write_string(out, value);
  }

  void write_markers(std::string& out, bool& first) {
    for (std::string_view key : present_) {
      marker_.assign(kSecretFieldPresentPrefix).append(key);
      write_entry(out, first, marker_, "1");
    }
  }

  static void write_copy(std::string& out, const SecretRule& secret, const FieldMap& fields) {
    FieldMap masked = fields;
    mask_fields(secret, masked);
    bool first = true;
    out.push_back('{');
    for (const auto& [key, value] : masked) write_entry(out, first, key, value);
    out.push_back('}');
    for (auto& entry : masked) wipe(entry.second);
  }

  std::vector<std::pair<std::string_view, std::string_view>> shown_;
  std::vector<std::string_view> present_;
  std::string marker_;
};

void mask_record_in_place(const std::vector<Template>& templates, Record& record) {
  const SecretRule secret(find_template(templates, record.template_id), record.fields,
                          &record.field_security_metadata);
  mask_fields(secret, record.fields);
}

void show_view_count(Record& record, const RecordViewCounts* view_counts) {
  if (!view_counts) return;
  const auto found = view_counts->find(record.id);
  if (found != view_counts->end()) record.view_count = found->second;
}

Record display_copy(const std::vector<Template>& templates, const Record& record,
                    const RecordViewCounts* view_counts) {
  Record copy = mask_record_secrets(templates, record);
  show_view_count(copy, view_counts);
  return copy;
}

// The key rule of each distinct key once per search: keys repeat across
// records. The views point into the searched document, so nothing is copied.
class KeyRuleMemo {
 public:
  bool operator()(std::string_view key) {
    const auto found = known_.find(key);
    if (found != known_.end()) return found->second;
    const bool sensitive = is_sensitive_field_key(key);
    known_.emplace(key, sensitive);
    return sensitive;
  }

 private:
  std::unordered_map<std::string_view, bool> known_;
};

bool matches(const std::vector<Template>& templates, const Record& record, std::string_view needle,
             KeyRuleMemo& key_rule) {
  if (lowered_contains(record.title, needle)) return true;
  for (const std::string& tag : record.tags) {
    if (lowered_contains(tag, needle)) return true;
  }
  // The key rule and the record's own marks: values secret by template flag
  // alone are searched. Most records need no template for their marks, and
  // skip its lookup.
  const Template* element =
      SecretRule::needs_template(record.fields, record.field_security_metadata)
          ? find_template(templates, record.template_id)
          : nullptr;
  const SecretRule secret(element, record.fields, &record.field_security_metadata);
  for (const auto& [key, value] : record.fields) {
    if (key_rule(key) || secret.by_record(key)) continue;
    if (lowered_contains(value, needle)) return true;
  }
  return false;
}

const Record* find_record(const VaultData& data, std::string_view record_id) {
  const auto found = std::find_if(data.records.begin(), data.records.end(),
                                  [record_id](const Record& r) { return r.id == record_id; });
  return found != data.records.end() ? &*found : nullptr;
}

}  // namespace

bool is_sensitive_field_key(std::string_view key) {
  const std::string lowered = unicode_lowercase(key);
  return std::any_of(
      kSecretKeyWords.begin(), kSecretKeyWords.end(),
      [&lowered](std::string_view w) { return lowered.find(w) != std::string::npos; });
}

bool is_sensitive_field(const std::vector<Template>& templates, std::string_view template_id,
                        std::string_view key) {
  return is_sensitive_in(find_template(templates, template_id), key);
}

bool is_sensitive_record_field(const std::vector<Template>& templates, const Record& record,
                               std::string_view key) {
  const SecretRule secret(find_template(templates, record.template_id), record.fields,
                          &record.field_security_metadata);
  return secret(key);
}

Record mask_record_secrets(const std::vector<Template>& templates, const Record& record) {
  Record copy = record;
  mask_record_in_place(templates, copy);
  return copy;
}

std::vector<Record> records_for_display(const VaultData& data, const std::vector<Record>& records,
                                        const RecordViewCounts* view_counts) {
  std::vector<Record> shown;
  shown.reserve(records.size());
  for (const Record& record : records) {
    shown.push_back(display_copy(data.templates, record, view_counts));
  }
  return shown;
}

VaultData masked_vault_data(const VaultData& data, const RecordViewCounts* view_counts) {
  VaultData view = data;
  for (Record& record : view.records) {
    mask_record_in_place(view.templates, record);
    show_view_count(record, view_counts);
  }
  const TimePoint now = utc_now();
  for (RecycleBinEntry& entry : view.recycle_bin) {
    mask_record_in_place(view.templates, entry.record);
    entry.reminders.clear();
    RecycleBinTimes shown = recycle_bin_times_at_most_now(entry, now);
    entry.deleted_at = std::move(shown.deleted_at);
    entry.purge_at = std::move(shown.purge_at);
  }
  for (VaultDraft& draft : view.drafts) {
    const SecretRule secret(find_template(view.templates, draft.template_id), draft.fields,
                            draft_stamps(data, draft));
    mask_fields(secret, draft.fields);
    // The loaded copy is only for resuming (unmasked, through get_draft_for_edit).
    if (draft.base) json_wipe(*draft.base);
    draft.base.reset();
  }
  wipe(view.server_sync.sync_token);
  wipe(view.server_sync.backup_upload_token);
  wipe(view.server_sync.device_sync_token);
  cap_shown_sync_times(view.server_sync);
  wipe(view.app_lock.password_hash);
  AccountBreachSettings& breach = view.password_health.account_breach;
  breach.hibp_api_key_configured =
      !is_blank(data.password_health.account_breach.hibp_api_key.view());
  breach.hibp_api_key.clear();
  return view;
}

namespace {

// The whole view, or with `part` only the records at those indices and no
// field stamps.
void write_masked_view(std::string& out, const VaultData& data, const RecordViewCounts* view_counts,
                       const std::span<const std::size_t>* part) {
  MaskedFieldsWriter fields_writer;
  // A record with its fields masked and, in the list, this device's count.
  auto write_record = [&](std::string& o, MaskedFieldsWriter& writer, const Record& record,
                          bool device_count) {
    const Template* element = find_template(data.templates, record.template_id);
    std::uint64_t count = record.view_count;
    if (device_count && view_counts) {
      const auto found = view_counts->find(record.id);
      if (found != view_counts->end()) count = found->second;
    }
    auto fields = [&](std::string& f) {
      writer.write(f, element, record.fields, &record.field_security_metadata);
    };
    auto view_count = [count](std::string& v) { json::write_uint(v, count); };
    const json::MemberOverride overrides[] = {json::override_member("fields", fields),
                                              json::override_member("view_count", view_count)};
    write_json_overriding(o, record, overrides);
  };
  auto write_records = [&](std::string& o, MaskedFieldsWriter& writer, std::size_t from,
                           std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (i) o.push_back(',');
      write_record(o, writer, data.records[i], true);
    }
  };
  // The list is most of the answer: on a large vault its later parts are
  // written on their own threads into texts of their own, then appended in
  // order and wiped.
  auto records = [&](std::string& o) {
    if (part) {
      o.push_back('[');
      bool first = true;
      for (const std::size_t i : *part) {
        if (!first) o.push_back(',');
        first = false;
        write_record(o, fields_writer, data.records[i], true);
      }
      o.push_back(']');
      return;
    }
    const std::size_t n = data.records.size();
    const unsigned threads = n < kRecordsWrittenAlone ? 1 : work_threads();
    o.push_back('[');
    if (threads < 2) {
      write_records(o, fields_writer, 0, n);
    } else {
      // Each piece gets the room left for the whole answer, so that none outgrows
      // its buffer and frees a copy of its text unwiped.
      const std::size_t room = o.capacity() - o.size();
      auto bound = [&](unsigned t) { return n * t / threads; };
      std::vector<std::string> parts(threads - 1);
      {
        std::vector<std::unique_ptr<SideTask>> side;
        side.reserve(parts.size());
        for (unsigned t = 1; t < threads; ++t) {
          side.push_back(std::make_unique<SideTask>([&, t] {
            MaskedFieldsWriter writer;
            std::string& part = parts[t - 1];
            part.reserve(room);
            write_records(part, writer, bound(t), bound(t + 1));
          }));
        }
        write_records(o, fields_writer, 0, bound(1));
      }  // joined
      for (std::string& part : parts) {
        o.append(part);
        // A part only grew within its room: nothing past its size was ever
        // written, and zeroing the untouched room would only fault it in.
        secure_zero(part.data(), part.size());
        part.clear();
      }
    }
    o.push_back(']');
  };
  const TimePoint shown_now = utc_now();
  auto write_bin = [&](std::string& o, MaskedFieldsWriter& writer) {
    o.push_back('[');
    for (std::size_t i = 0; i < data.recycle_bin.size(); ++i) {
      if (i) o.push_back(',');
      const RecycleBinEntry& entry = data.recycle_bin[i];
      const RecycleBinTimes shown = recycle_bin_times_at_most_now(entry, shown_now);
      auto record = [&](std::string& r) { write_record(r, writer, entry.record, false); };
      auto reminders = [](std::string& r) { r += "[]"; };
      auto deleted_at = [&](std::string& r) { json::write_string(r, shown.deleted_at); };
      auto purge_at = [&](std::string& r) { json::write_string(r, shown.purge_at); };
      const json::MemberOverride overrides[] = {json::override_member("record", record),
                                                json::override_member("reminders", reminders),
                                                json::override_member("deleted_at", deleted_at),
                                                json::override_member("purge_at", purge_at)};
      write_json_overriding(o, entry, overrides);
    }
    o.push_back(']');
  };
  // With a large list, the large members after it (the recycle bin's
  // records, the field stamps) are written meanwhile on a thread of their
  // own into texts of their own, given the room as the list's pieces are,
  // and appended in their places, then wiped.
  std::string bin_text;
  std::string stamps_text;
  std::unique_ptr<SideTask> beside;
  if (!part && data.records.size() >= kRecordsWrittenAlone && work_threads() >= 2) {
    const std::size_t room = out.capacity() - out.size();
    beside = std::make_unique<SideTask>([&, room] {
      MaskedFieldsWriter writer;
      bin_text.reserve(room);
      write_bin(bin_text, writer);
      stamps_text.reserve(room);
      data.sync_metadata.write_json(stamps_text);
    });
  }
  auto append_beside = [&](std::string& o, std::string& text) {
    beside->wait();
    o.append(text);
    secure_zero(text.data(), text.size());
    text.clear();
  };
  auto recycle_bin = [&](std::string& o) {
    if (beside) {
      append_beside(o, bin_text);
    } else {
      write_bin(o, fields_writer);
    }
  };
  auto sync_metadata = [&](std::string& o) {
    if (beside) {
      append_beside(o, stamps_text);
    } else {
      data.sync_metadata.write_json(o);
    }
  };
  auto drafts = [&](std::string& o) {
    o.push_back('[');
    for (std::size_t i = 0; i < data.drafts.size(); ++i) {
      if (i) o.push_back(',');
      const VaultDraft& draft = data.drafts[i];
      auto fields = [&](std::string& f) {
        fields_writer.write(f, find_template(data.templates, draft.template_id), draft.fields,
                            draft_stamps(data, draft));
      };
      auto no_base = [](std::string&) {};
      const json::MemberOverride overrides[] = {
          json::override_member("fields", fields),
          json::override_member("base", no_base, /*omit=*/true)};
      write_json_overriding(o, draft, overrides);
    }
    o.push_back(']');
  };
  // The small settings are copied, emptied where the page must not see them,
  // written and wiped.
  auto app_lock = [&](std::string& o) {
    AppLockSettings shown = data.app_lock;
    wipe(shown.password_hash);
    json_write(o, shown);
    json_wipe(shown);
  };
  auto server_sync = [&](std::string& o) {
    ServerSyncSettings shown = data.server_sync;
    wipe(shown.sync_token);
    wipe(shown.backup_upload_token);
    wipe(shown.device_sync_token);
    cap_shown_sync_times(shown);
    json_write(o, shown);
    json_wipe(shown);
  };
  auto account_breach = [&](std::string& o) {
    AccountBreachSettings shown = data.password_health.account_breach;
    shown.hibp_api_key_configured = !is_blank(shown.hibp_api_key.view());
    shown.hibp_api_key.clear();
    json_write(o, shown);
    json_wipe(shown);
  };
  auto password_health = [&](std::string& o) {
    const json::MemberOverride overrides[] = {
        json::override_member("account_breach", account_breach)};
    write_json_overriding(o, data.password_health, overrides);
  };
  const json::MemberOverride overrides[] = {
      json::override_member("records", records),
      json::override_member("recycle_bin", recycle_bin),
      json::override_member("drafts", drafts),
      json::override_member("app_lock", app_lock),
      json::override_member("server_sync", server_sync),
      json::override_member("sync_metadata", sync_metadata, /*omit=*/part != nullptr),
      json::override_member("password_health", password_health)};
  write_json_overriding(out, data, overrides);
}

}  // namespace

void write_masked_vault_data(std::string& out, const VaultData& data,
                             const RecordViewCounts* view_counts) {
  write_masked_view(out, data, view_counts, nullptr);
}

void write_masked_vault_part(std::string& out, const VaultData& data,
                             std::span<const std::size_t> record_indices,
                             const RecordViewCounts* view_counts) {
  write_masked_view(out, data, view_counts, &record_indices);
}

std::vector<Record> search_records(const VaultData& data, std::string_view keyword,
                                   const RecordViewCounts* view_counts) {
  const std::string needle = unicode_lowercase(trim_white_space(keyword));
  std::vector<Record> found;
  KeyRuleMemo key_rule;
  for (const Record& record : data.records) {
    if (needle.empty() || matches(data.templates, record, needle, key_rule)) {
      found.push_back(display_copy(data.templates, record, view_counts));
    }
  }
  return found;
}

Result<Record> record_for_edit(const VaultData& data, std::string_view record_id) {
  const Record* record = find_record(data, record_id);
  if (!record) return fail("记录不存在");
  return *record;
}

Result<std::string> sensitive_field_value(const VaultData& data, std::string_view record_id,
                                          std::string_view field_key) {
  const Record* record = find_record(data, record_id);
  if (!record) return fail("记录不存在");
  if (!is_sensitive_record_field(data.templates, *record, field_key)) {
    return fail("字段不是敏感字段");
  }
  return std::string(field_value(record->fields, std::string(field_key)));
}

}  // namespace quillmar
