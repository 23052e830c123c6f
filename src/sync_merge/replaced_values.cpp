#include "sync_merge/replaced_values.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <tuple>
#include <utility>

#include "common/ids.h"
#include "common/json/codec.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/secure_store.h"
#include "platform/secure_store_json.h"
#include "sync_merge/field_versions.h"
#include "vault/lookup.h"
#include "vault/record_commands.h"
#include "vault/record_views.h"

namespace quillmar::json {

template <>
struct Describe<ReplacedValue> {
  using T = ReplacedValue;
  static constexpr std::string_view name = "struct ReplacedValue";
  static constexpr auto fields =
      std::make_tuple(field("id", &T::id), field("record_id", &T::record_id),
                      field("field", &T::field), field("title", &T::title),
                      field("value", &T::value), field("winner_device_id", &T::winner_device_id),
                      field("changed_at", &T::changed_at), field("replaced_at", &T::replaced_at));
};

}  // namespace quillmar::json

namespace quillmar {

QUILLMAR_JSON_DEFINE(ReplacedValue)

namespace {

// The sync workers add entries while the command thread takes them away:
// every change of the item is one read and one write under this lock, which
// is taken with the session lock held or alone, never before it.
std::mutex& replaced_store_lock() {
  static std::mutex lock;
  return lock;
}

Err<std::string> replaced_store_failed() { return fail(std::string(kReplacedValuesStoreFailed)); }

// The JSON Pointer segment decoded: "~1" is "/", "~0" is "~".
std::string decode_pointer_segment(std::string_view segment) {
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '~' && i + 1 < segment.size() &&
        (segment[i + 1] == '0' || segment[i + 1] == '1')) {
      out.push_back(segment[++i] == '0' ? '~' : '/');
    } else {
      out.push_back(segment[i]);
    }
  }
  return out;
}

// A record's title or one of its fields, as a path of the entity view names it.
struct RecordValuePath {
  std::string record_id;
  std::string field;
  bool title = false;
};

// "/record_entities/{id}/record/title" or "/record_entities/{id}/record/fields/{key}".
std::optional<RecordValuePath> record_value_path(std::string_view path) {
  constexpr std::string_view prefix = "/record_entities/";
  if (!path.starts_with(prefix)) return std::nullopt;
  path.remove_prefix(prefix.size());
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  RecordValuePath out{decode_pointer_segment(path.substr(0, slash)), {}, false};
  const std::string_view rest = path.substr(slash);
  if (rest == "/record/title") {
    out.field = std::string(kReplacedTitleField);
    out.title = true;
    return out;
  }
  constexpr std::string_view fields = "/record/fields/";
  if (!rest.starts_with(fields) || rest.size() == fields.size()) return std::nullopt;
  const std::string_view key = rest.substr(fields.size());
  if (key.find('/') != std::string_view::npos) return std::nullopt;
  out.field = decode_pointer_segment(key);
  return out;
}

const Record* replaced_record_in(const VaultData& data, std::string_view id) {
  if (const Record* record = find_by_id(data.records, id)) return record;
  for (const RecycleBinEntry& entry : data.recycle_bin) {
    if (entry.id == id) return &entry.record;
  }
  return nullptr;
}

const std::string* replaced_value_in(const Record& record, const RecordValuePath& at) {
  if (at.title) return &record.title;
  auto it = record.fields.find(at.field);
  return it == record.fields.end() ? nullptr : &it->second;
}

std::string replaced_stamp_time(const HlcStamp& stamp) {
  return format_rfc3339(TimePoint(std::chrono::milliseconds(stamp.wall_time_ms)));
}

Status write_replaced_list(std::string_view vault_id, const std::vector<ReplacedValue>& list) {
  const std::string key = replaced_values_key(vault_id);
  if (list.empty()) {
    if (!secure_store_delete(key)) return replaced_store_failed();
    return {};
  }
  std::size_t room = 2;
  for (const ReplacedValue& v : list) {
    room += secret_json_room(160, {v.id, v.record_id, v.field, v.value, v.winner_device_id,
                                   v.changed_at, v.replaced_at});
  }
  SecretString text = write_secret_json(room, [&list](std::string& out) {
    json::Codec<std::vector<ReplacedValue>>::write(out, list);
  });
  if (!store_secret_json_item(key, text)) return replaced_store_failed();
  return {};
}

void wipe_replaced_list(std::vector<ReplacedValue>& list) {
  for (ReplacedValue& v : list) json_wipe(v);
  list.clear();
}

// The stored list, changed by `change` and written back when it succeeds.
template <class F>
Status change_replaced_list(std::string_view vault_id, F&& change) {
  if (is_blank(vault_id)) return replaced_store_failed();
  std::lock_guard<std::mutex> held(replaced_store_lock());
  auto list = read_replaced_values(vault_id);
  if (!list) return Err{std::move(list).error()};
  Status outcome = change(*list);
  if (outcome) outcome = write_replaced_list(vault_id, *list);
  wipe_replaced_list(*list);
  return outcome;
}

}  // namespace

ReplacedValueReport::~ReplacedValueReport() { wipe_replaced_list(values); }

namespace {

bool already_reported(const ReplacedValueReport& report, const RecordValuePath& at) {
  return std::any_of(report.values.begin(), report.values.end(), [&](const ReplacedValue& v) {
    return v.record_id == at.record_id && v.field == at.field;
  });
}

void report_value(ReplacedValueReport& report, const RecordValuePath& at, const std::string& mine,
                  const HlcStamp& winner, const std::string& now) {
  report.values.push_back(ReplacedValue{new_uuid_v4(), at.record_id, at.field, at.title, mine,
                                        winner.device_id, replaced_stamp_time(winner), now});
}

// This computer's values that a mark of `marks` names: `current` still holds
// the marked stamp there, and `installed` another value.
void report_marked(const StampMap& marks, const SyncMetadata& current_metadata,
                   const VaultData& current, const SyncMetadata& installed_metadata,
                   const VaultData& installed, ReplacedValueReport& report,
                   const std::string& now) {
  for (const auto& [path, mark] : marks) {
    if (mark.device_id != report.own_replica_id) continue;
    auto at = record_value_path(path);
    if (!at || already_reported(report, *at)) continue;
    auto own = current_metadata.field_versions.find(path);
    if (own == current_metadata.field_versions.end() || !(own->second == mark)) continue;
    const Record* before = replaced_record_in(current, at->record_id);
    const Record* after = replaced_record_in(installed, at->record_id);
    if (!before || !after) continue;
    const std::string* mine = replaced_value_in(*before, *at);
    const std::string* held = replaced_value_in(*after, *at);
    if (!mine || (held && *held == *mine)) continue;
    const HlcStamp* winner = nearest_field_version(installed_metadata, path);
    if (!winner || winner->device_id == report.own_replica_id) continue;
    report_value(report, *at, *mine, *winner, now);
  }
}

}  // namespace

void collect_replaced_values(const LostStamps& lost, const ReplacedValueSides& sides,
                             SyncMetadata& merged_metadata, ReplacedValueReport& report) {
  if (report.own_replica_id.empty()) return;
  const std::string now = now_rfc3339();
  for (const LostStamp& stamp : lost) {
    if (stamp.tombstone || stamp.combined || stamp.seen) continue;
    auto at = record_value_path(stamp.path);
    if (!at) continue;
    const Record* after = replaced_record_in(sides.merged, at->record_id);
    if (!after) continue;
    const std::string* held = replaced_value_in(*after, *at);
    // The side whose value there lost: its value differs from the merged one
    // and it stamped that very value.
    const auto lost_on =
        [&](const VaultData& side,
            const SyncMetadata& metadata) -> std::pair<const std::string*, const HlcStamp*> {
      const Record* record = replaced_record_in(side, at->record_id);
      const std::string* value = record ? replaced_value_in(*record, *at) : nullptr;
      if (!value || (held && *held == *value)) return {nullptr, nullptr};
      auto it = metadata.field_versions.find(stamp.path);
      if (it == metadata.field_versions.end()) return {nullptr, nullptr};
      return {value, &it->second};
    };
    auto [mine, loser] = lost_on(sides.local, sides.local_metadata);
    const SyncMetadata* winner_metadata = &sides.remote_metadata;
    if (!loser) {
      std::tie(mine, loser) = lost_on(sides.remote, sides.remote_metadata);
      winner_metadata = &sides.local_metadata;
    }
    if (!loser) continue;
    const HlcStamp* winner = stamp.winner ? &*stamp.winner : nullptr;
    if (!winner) winner = nearest_field_version(*winner_metadata, stamp.path);
    if (!winner || winner->device_id == loser->device_id) continue;
    if (loser->device_id != report.own_replica_id) {
      // Another computer's value: it learns of the loss from the mark.
      auto [it, added] = merged_metadata.superseded.emplace(stamp.path, *loser);
      if (!added && compare_hlc_stamps(it->second, *loser) < 0) it->second = *loser;
      continue;
    }
    if (winner_metadata != &sides.remote_metadata || already_reported(report, *at)) continue;
    report_value(report, *at, *mine, *winner, now);
  }
  report_marked(merged_metadata.superseded, sides.local_metadata, sides.local, merged_metadata,
                sides.merged, report, now);
}

void collect_superseded_values(const VaultData& current, const VaultData& installed,
                               ReplacedValueReport& report) {
  if (report.own_replica_id.empty()) return;
  report_marked(installed.sync_metadata.superseded, current.sync_metadata, current,
                installed.sync_metadata, installed, report, now_rfc3339());
}

std::string replaced_values_key(std::string_view vault_id) {
  return secure_store_key(kReplacedValuesPrefix, vault_id);
}

Result<std::vector<ReplacedValue>> read_replaced_values(std::string_view vault_id) {
  if (is_blank(vault_id)) return replaced_store_failed();
  auto stored = read_secret_json_item<std::vector<ReplacedValue>>(
      replaced_values_key(vault_id),
      [](json::Reader& reader) { return json::read_one<std::vector<ReplacedValue>>(reader); });
  if (!stored) return replaced_store_failed();
  if (!*stored) return std::vector<ReplacedValue>();
  return std::move(**stored);
}

Status note_replaced_values(std::string_view vault_id, const std::vector<ReplacedValue>& values) {
  if (values.empty()) return {};
  return change_replaced_list(vault_id, [&](std::vector<ReplacedValue>& list) -> Status {
    for (const ReplacedValue& value : values) {
      auto same = std::find_if(list.begin(), list.end(), [&](const ReplacedValue& v) {
        return v.record_id == value.record_id && v.field == value.field && v.value == value.value;
      });
      if (same != list.end()) {
        json_wipe(*same);
        list.erase(same);
      }
      list.push_back(value);
    }
    return {};
  });
}

Result<std::vector<ReplacedValueView>> list_replaced_values(SessionSlot& slot) {
  auto open = visible_session(slot);
  if (!open) return Err{std::move(open).error()};
  const VaultData& data = (*open)->data;
  auto stored = read_replaced_values(data.vault_id);
  if (!stored) return Err{std::move(stored).error()};
  std::vector<ReplacedValueView> views;
  views.reserve(stored->size());
  for (ReplacedValue& entry : *stored) {
    ReplacedValueView view;
    view.id = entry.id;
    view.record_id = entry.record_id;
    view.field = entry.field;
    view.field_label = entry.title ? "标题" : entry.field;
    view.winner_device_id = entry.winner_device_id;
    view.changed_at = entry.changed_at;
    view.replaced_at = entry.replaced_at;
    const Record* record = find_by_id(data.records, entry.record_id);
    if (record) {
      view.record_present = true;
      view.record_title = record->title;
      if (!entry.title) {
        if (const Template* t = find_template(data.templates, record->template_id)) {
          for (const TemplateField& f : t->fields) {
            if (f.key == entry.field && !is_blank(f.label)) view.field_label = f.label;
          }
        }
      }
    }
    // A secret never goes to the page: it is only taken back.
    const bool secret = !entry.title && (!record || is_sensitive_record_field(
                                                        data.templates, *record, entry.field));
    if (!secret) view.value = entry.value;
    views.push_back(std::move(view));
  }
  wipe_replaced_list(*stored);
  return views;
}

Result<Record> take_back_replaced_value(SessionSlot& slot, std::string_view entry_id) {
  auto open = visible_session(slot);
  if (!open) return Err{std::move(open).error()};
  const std::string vault_id = (*open)->data.vault_id;
  std::lock_guard<std::mutex> held(replaced_store_lock());
  auto list = read_replaced_values(vault_id);
  if (!list) return Err{std::move(list).error()};
  auto entry = std::find_if(list->begin(), list->end(),
                            [&](const ReplacedValue& v) { return v.id == entry_id; });
  if (entry == list->end()) {
    wipe_replaced_list(*list);
    return fail(std::string(kReplacedValueNotFound));
  }
  const Record* current = find_by_id((*open)->data.records, entry->record_id);
  if (!current) {
    wipe_replaced_list(*list);
    return fail("记录不存在");
  }
  Record edit = *current;
  if (entry->title) {
    edit.title = entry->value;
  } else {
    edit.fields.insert_or_assign(entry->field, entry->value);
  }
  auto saved = update_record(slot, std::move(edit));
  if (!saved) {
    wipe_replaced_list(*list);
    return saved;
  }
  json_wipe(*entry);
  list->erase(entry);
  Status written = write_replaced_list(vault_id, *list);
  wipe_replaced_list(*list);
  if (!written) return Err{std::move(written).error()};
  return saved;
}

Status dismiss_replaced_value(SessionSlot& slot, std::string_view entry_id) {
  auto open = visible_session(slot);
  if (!open) return Err{std::move(open).error()};
  return change_replaced_list(
      (*open)->data.vault_id, [&](std::vector<ReplacedValue>& list) -> Status {
        auto entry = std::find_if(list.begin(), list.end(),
                                  [&](const ReplacedValue& v) { return v.id == entry_id; });
        if (entry == list.end()) return fail(std::string(kReplacedValueNotFound));
        json_wipe(*entry);
        list.erase(entry);
        return {};
      });
}

}  // namespace quillmar
