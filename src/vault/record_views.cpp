#include "vault/record_views.h"

#include <algorithm>
#include <array>

#include "common/secret.h"
#include "common/text.h"
#include "common/unicode_text.h"
#include "vault/lookup.h"

namespace quillmar {
namespace {

using FieldMap = std::map<std::string, std::string>;

constexpr std::array<std::string_view, 14> kSecretKeyWords = {
    "secret",        "password",    "private_key", "mnemonic",
    "api_secret",    "card_number", "cvv",         "document_number",
    "recovery_code", "恢复码",      "助记词",      "私钥",
    "密码",          "卡号",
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

// Inserts the node, or assigns its value where the key is already taken.
void put(FieldMap& out, FieldMap::node_type node) {
  const auto found = out.find(node.key());
  if (found != out.end()) {
    found->second = std::move(node.mapped());
  } else {
    out.insert(out.end(), std::move(node));
  }
}

// Moves entries into a new map so that non-secret values are not copied
// again; secret values are zeroed before they are dropped.
void mask_fields(const Template* element, FieldMap& fields) {
  FieldMap masked;
  while (!fields.empty()) {
    FieldMap::node_type node = fields.extract(fields.begin());
    if (!is_sensitive_in(element, node.key())) {
      put(masked, std::move(node));
      continue;
    }
    const bool present = !is_blank(node.mapped());
    wipe(node.mapped());
    std::string marker;
    if (present) marker.append(kSecretFieldPresentPrefix).append(node.key());
    put(masked, std::move(node));
    if (present) masked.insert_or_assign(std::move(marker), std::string(1, '1'));
  }
  fields = std::move(masked);
}

void mask_record_in_place(const std::vector<Template>& templates, Record& record) {
  mask_fields(find_template(templates, record.template_id), record.fields);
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

bool matches(const Record& record, std::string_view needle) {
  if (lowered_contains(record.title, needle)) return true;
  for (const std::string& tag : record.tags) {
    if (lowered_contains(tag, needle)) return true;
  }
  // Only the key rule: values secret by template flag alone are searched.
  for (const auto& [key, value] : record.fields) {
    if (!is_sensitive_field_key(key) && lowered_contains(value, needle)) return true;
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
  for (RecycleBinEntry& entry : view.recycle_bin) {
    mask_record_in_place(view.templates, entry.record);
    entry.reminders.clear();
  }
  for (VaultDraft& draft : view.drafts) {
    mask_fields(find_template(view.templates, draft.template_id), draft.fields);
  }
  wipe(view.server_sync.sync_token);
  wipe(view.server_sync.backup_upload_token);
  wipe(view.server_sync.device_sync_token);
  wipe(view.app_lock.password_hash);
  AccountBreachSettings& breach = view.password_health.account_breach;
  breach.hibp_api_key_configured =
      !is_blank(data.password_health.account_breach.hibp_api_key.view());
  breach.hibp_api_key.clear();
  return view;
}

std::vector<Record> search_records(const VaultData& data, std::string_view keyword,
                                   const RecordViewCounts* view_counts) {
  const std::string needle = unicode_lowercase(trim_white_space(keyword));
  std::vector<Record> found;
  for (const Record& record : data.records) {
    if (needle.empty() || matches(record, needle)) {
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
  if (!is_sensitive_field(data.templates, record->template_id, field_key)) {
    return fail("字段不是敏感字段");
  }
  return std::string(field_value(record->fields, std::string(field_key)));
}

}  // namespace quillmar
