#include "vault/normalize.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <tuple>

#include "common/ids.h"
#include "common/secret.h"
#include "common/text.h"
#include "common/time.h"
#include "document/catalog.h"
#include "vault/login_history.h"
#include "vault/record_views.h"

namespace quillmar {
namespace {

constexpr std::int64_t kLoginHistoryMaxAgeSeconds = 7'776'000;  // 90 days
constexpr std::size_t kLoginHistoryMaxEntries = 1000;

constexpr NanoCount kMaxTicks = ((NanoCount{1} << 126) - 1) * 2 + 1;
constexpr NanoCount kMinTicks = -kMaxTicks - 1;

// Clock readings are not bounded, so time arithmetic stops at the ends of the
// tick range instead of wrapping.
TimePoint saturating_add(TimePoint instant, Nanos offset) {
  NanoCount ticks = 0;
  if (__builtin_add_overflow(instant.time_since_epoch().count(), offset.count(), &ticks)) {
    ticks = offset.count() > 0 ? kMaxTicks : kMinTicks;
  }
  return TimePoint{Nanos{ticks}};
}

Nanos seconds(std::int64_t count) {
  return std::chrono::duration_cast<Nanos>(std::chrono::seconds(count));
}

// Empty created_at becomes now, empty updated_at a copy of created_at.
template <class T>
void stamp_times(T& element) {
  if (element.created_at.empty()) element.created_at = now_rfc3339();
  if (element.updated_at.empty()) element.updated_at = element.created_at;
}

template <class T>
void stamp_id_and_times(T& element) {
  if (element.id.empty()) element.id = new_uuid_v4();
  stamp_times(element);
}

template <class T, class Match>
std::string first_matching_id(const std::vector<T>& elements, Match matches) {
  if (elements.empty()) return {};
  const auto found = std::find_if(elements.begin(), elements.end(), matches);
  return found != elements.end() ? found->id : elements.front().id;
}

std::string category_id_named(const std::vector<Category>& categories, std::string_view name) {
  return first_matching_id(categories, [name](const Category& c) { return c.name == name; });
}

std::string template_id_of_type(const std::vector<Template>& templates, std::string_view type) {
  return first_matching_id(templates, [type](const Template& t) { return t.type == type; });
}

void add_system_templates(VaultData& data) {
  const std::set<std::string, std::less<>> present = [&data] {
    std::set<std::string, std::less<>> types;
    for (const Template& element : data.templates) types.insert(element.type);
    return types;
  }();
  const auto& deleted = data.deleted_system_template_types;
  for (Template& built_in : system_templates()) {
    if (present.contains(built_in.type)) continue;
    if (std::find(deleted.begin(), deleted.end(), built_in.type) != deleted.end()) continue;
    data.templates.push_back(std::move(built_in));
  }
}

void normalize_categories(std::vector<Category>& categories) {
  for (Category& category : categories) {
    // An accepted icon is left as stored; only a refused one is replaced.
    if (!normalize_category_icon(category.icon, category.name)) {
      category.icon = category_icon(category.name);
    }
  }
  std::stable_sort(categories.begin(), categories.end(), [](const Category& a, const Category& b) {
    return std::tie(a.sort_order, a.name) < std::tie(b.sort_order, b.name);
  });
}

void normalize_templates(std::vector<Template>& templates) {
  for (Template& element : templates) {
    auto color = normalize_template_color(element.color, element.type);
    element.color = color ? std::move(*color) : template_color(element.type);
    element.fields = normalize_template_fields(std::move(element.fields));
    if (element.is_system && element.type == "api_key") {
      const auto key = std::find_if(element.fields.begin(), element.fields.end(),
                                    [](const TemplateField& f) { return f.key == "api_key"; });
      if (key != element.fields.end()) key->sensitive = true;
    }
  }
}

void normalize_recycle_bin_entry(RecycleBinEntry& entry, const LegacyRecordTargets& targets) {
  normalize_record(entry.record, targets);
  if (entry.id.empty()) entry.id = entry.record.id;
  if (entry.deleted_at.empty()) entry.deleted_at = now_rfc3339();
  if (entry.purge_at.empty()) {
    const auto deleted = parse_rfc3339(entry.deleted_at);
    entry.purge_at = purge_time_after(deleted ? *deleted : utc_now());
  }
}

void trim_login_history(std::vector<LoginHistoryEntry>& history, TimePoint now) {
  const TimePoint cutoff = saturating_add(now, -seconds(kLoginHistoryMaxAgeSeconds));
  std::erase_if(history, [cutoff](const LoginHistoryEntry& entry) {
    const auto occurred = parse_rfc3339(entry.occurred_at);
    return occurred && *occurred <= cutoff;
  });
  sort_login_history_newest_first(history, saturating_add(now, kLoginHistoryClockSkew));
  if (history.size() > kLoginHistoryMaxEntries) {
    history.erase(history.begin() + kLoginHistoryMaxEntries, history.end());
  }
}

void normalize_reminder(Reminder& reminder) {
  stamp_id_and_times(reminder);
  if (reminder.repeat.empty()) reminder.repeat = "none";
  if (reminder.message_template.empty()) reminder.message_template = "记录即将到期，请检查续费。";
}

bool is_key_character(UChar32 c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// Past year 9999 the seconds form stops at its last second.
std::string purge_time_after(TimePoint deleted) {
  return format_rfc3339(saturating_add(deleted, seconds(kRecycleBinRetentionSeconds)));
}

void normalize_vault(VaultData& data) {
  if (data.sync_metadata.schema_version == 0) data.sync_metadata.schema_version = 1;
  if (data.sync_metadata.security_epoch == 0) data.sync_metadata.security_epoch = 1;
  data.vault_data_version = std::max<std::uint32_t>(data.vault_data_version, 3);
  if (data.vault_id.empty()) data.vault_id = new_uuid_v4();
  stamp_times(data);

  normalize_backup_target(data.backup_settings.local);
  normalize_backup_target(data.backup_settings.remote);
  if (is_blank(data.app_lock.password_hash)) {
    data.app_lock.enabled = false;
    data.app_lock.password_hash.clear();
  }
  data.password_health.normalize();
  normalize_sync_tombstones(data.sync_tombstones);

  if (data.categories.empty()) data.categories = default_categories();
  add_system_templates(data);
  normalize_categories(data.categories);
  normalize_templates(data.templates);
  repair_duplicate_template_keys(data);
  repair_category_default_templates(data.categories, data.templates);
  normalize_project_order(data.projects);

  const LegacyRecordTargets targets = legacy_record_targets(data);
  for (Record& record : data.records) normalize_record(record, targets);
  for (RecycleBinEntry& entry : data.recycle_bin) normalize_recycle_bin_entry(entry, targets);
  for (VaultDraft& draft : data.drafts) stamp_id_and_times(draft);

  // The recycle bin's purge is the unlock's (purge_expired_recycle_bin):
  // exchanges and merges normalise copies, and a purge there would follow
  // whichever computer's clock opened them.
  trim_login_history(data.login_history, utc_now());
  for (Reminder& reminder : data.reminders) normalize_reminder(reminder);
}

LegacyRecordTargets legacy_record_targets(const VaultData& data) {
  return {
      category_id_named(data.categories, "网站"),
      template_id_of_type(data.templates, "website"),
      category_id_named(data.categories, "服务器"),
      template_id_of_type(data.templates, "server"),
      category_id_named(data.categories, "其他"),
      template_id_of_type(data.templates, "free_text"),
  };
}

void normalize_record(Record& record, const LegacyRecordTargets& targets) {
  stamp_id_and_times(record);

  if (record.category_id.empty() || record.template_id.empty()) {
    const auto kind = record.category.value_or(RecordCategoryKind::other);
    if (kind == RecordCategoryKind::website_password) {
      record.category_id = targets.website_category_id;
      record.template_id = targets.website_template_id;
    } else if (kind == RecordCategoryKind::server_password) {
      record.category_id = targets.server_category_id;
      record.template_id = targets.server_template_id;
    } else {
      record.category_id = targets.other_category_id;
      record.template_id = targets.free_text_template_id;
    }
  }

  const bool has_legacy_values = !record.username.empty() || !record.url_or_host.empty() ||
                                 !record.secret.empty() || !record.notes.empty();
  if (record.fields.empty() && has_legacy_values) {
    record.fields.emplace("username", std::move(record.username));
    record.fields.emplace("url", record.url_or_host);
    record.fields.emplace("host", std::move(record.url_or_host));
    record.fields.emplace("password", std::move(record.secret));
    record.fields.emplace("notes", std::move(record.notes));
  }
  record.category.reset();
  record.username.clear();
  record.url_or_host.clear();
  // The old secret is dropped even when fields already existed: zero it.
  wipe(record.secret);
  record.notes.clear();
}

void record_sync_tombstone(VaultData& data, std::string_view kind, std::string_view id) {
  if (id.empty()) return;
  std::erase_if(data.sync_tombstones,
                [&](const SyncTombstone& t) { return t.kind == kind && t.id == id; });
  data.sync_tombstones.push_back({std::string(kind), std::string(id), now_rfc3339_nanos()});
  normalize_sync_tombstones(data.sync_tombstones);
}

void normalize_sync_tombstones(std::vector<SyncTombstone>& tombstones) {
  std::erase_if(tombstones, [](const SyncTombstone& t) {
    return is_blank(t.kind) || is_blank(t.id) || is_blank(t.deleted_at);
  });
  // Latest first within each (kind, id); stability keeps list order among equal times.
  std::stable_sort(tombstones.begin(), tombstones.end(),
                   [](const SyncTombstone& a, const SyncTombstone& b) {
                     if (a.kind != b.kind) return a.kind < b.kind;
                     if (a.id != b.id) return a.id < b.id;
                     return a.deleted_at > b.deleted_at;
                   });
  const auto tail = std::unique(tombstones.begin(), tombstones.end(),
                                [](const SyncTombstone& a, const SyncTombstone& b) {
                                  return a.kind == b.kind && a.id == b.id;
                                });
  tombstones.erase(tail, tombstones.end());
}

std::string normalize_template_field_key(std::string_view key) {
  key = trim_white_space(key);
  std::string out;
  out.reserve(key.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(key.data());
  const auto length = static_cast<std::int32_t>(key.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    out += is_key_character(c) ? static_cast<char>(c) : '_';
  }
  const auto first = out.find_first_not_of('_');
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of('_') - first + 1);
}

std::vector<TemplateField> normalize_template_fields(std::vector<TemplateField> fields) {
  std::stable_sort(
      fields.begin(), fields.end(),
      [](const TemplateField& a, const TemplateField& b) { return a.sort_order < b.sort_order; });
  std::vector<TemplateField> kept;
  kept.reserve(fields.size());
  std::int32_t position = 0;
  for (TemplateField& field : fields) {
    field.key = normalize_template_field_key(field.key);
    if (field.field_type.empty()) field.field_type = "text";
    // Dropped fields still use up their position.
    field.sort_order = position++;
    if (!field.key.empty() && !is_blank(field.label)) kept.push_back(std::move(field));
  }
  return kept;
}

std::uint64_t field_key_number(std::string_view key) {
  constexpr std::string_view prefix = "field_";
  if (!key.starts_with(prefix) || key.size() == prefix.size() || key.size() > prefix.size() + 18) {
    return 0;
  }
  std::uint64_t number = 0;
  for (const char c : key.substr(prefix.size())) {
    if (c < '0' || c > '9') return 0;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return number;
}

std::vector<std::pair<std::string, std::string>> rename_duplicate_field_keys(
    std::vector<TemplateField>& fields, std::uint64_t floor) {
  std::uint64_t highest = floor;
  for (const TemplateField& field : fields)
    highest = std::max(highest, field_key_number(field.key));
  std::vector<std::pair<std::string, std::string>> renamed;
  std::set<std::string, std::less<>> seen;
  for (TemplateField& field : fields) {
    if (seen.insert(field.key).second) continue;
    std::string key = "field_" + std::to_string(++highest);
    renamed.emplace_back(field.key, key);
    field.key = std::move(key);
    seen.insert(field.key);
  }
  return renamed;
}

void repair_duplicate_template_keys(VaultData& data) {
  using FieldMap = RecordFields;
  for (Template& element : data.templates) {
    std::set<std::string, std::less<>> keys;
    const bool shared =
        std::any_of(element.fields.begin(), element.fields.end(),
                    [&keys](const TemplateField& f) { return !keys.insert(f.key).second; });
    if (!shared) continue;
    std::vector<FieldMap*> users;
    for (Record& record : data.records) {
      if (record.template_id == element.id) users.push_back(&record.fields);
    }
    for (RecycleBinEntry& entry : data.recycle_bin) {
      if (entry.record.template_id == element.id) users.push_back(&entry.record.fields);
    }
    for (VaultDraft& draft : data.drafts) {
      if (draft.template_id == element.id) users.push_back(&draft.fields);
    }
    std::uint64_t floor = 0;
    for (const FieldMap* fields : users) {
      for (const auto& entry : *fields) floor = std::max(floor, field_key_number(entry.first));
    }
    // A shared key whose value was secret by its key or by any of its fields
    // stays secret under every key that holds the value after the split.
    std::set<std::string, std::less<>> secret_keys;
    std::map<std::string, int, std::less<>> holders;
    for (const TemplateField& field : element.fields) ++holders[field.key];
    for (const TemplateField& field : element.fields) {
      const bool secret =
          is_sensitive_field_key(field.key) || field.sensitive || field.field_type == "password";
      if (secret && holders[field.key] > 1) secret_keys.insert(field.key);
    }
    std::map<std::string, std::string, std::less<>> renamed_from;
    for (const auto& [shared_key, new_key] : rename_duplicate_field_keys(element.fields, floor)) {
      renamed_from.emplace(new_key, shared_key);
      for (FieldMap* fields : users) {
        if (!fields->contains(shared_key)) continue;
        // The insertion moves the entries: the shared value is found after it.
        std::string& slot = fields->try_emplace(new_key).first->second;
        slot = fields->find(shared_key)->second;
      }
    }
    for (TemplateField& field : element.fields) {
      const auto from = renamed_from.find(field.key);
      // The key the field's value was held under before the split.
      const std::string_view held = from != renamed_from.end() ? from->second : field.key;
      if (secret_keys.contains(held)) field.sensitive = true;
    }
    element.updated_at = now_rfc3339();
  }
}

void normalize_project_order(std::vector<Project>& projects) {
  if (projects.size() < 2) return;
  const bool all_zero = std::all_of(projects.begin(), projects.end(),
                                    [](const Project& p) { return p.sort_order == 0; });
  if (all_zero) {
    std::int32_t next = 0;
    for (Project& project : projects) project.sort_order = next++;
  }
  std::stable_sort(projects.begin(), projects.end(),
                   [](const Project& a, const Project& b) { return a.sort_order < b.sort_order; });
}

}  // namespace quillmar
