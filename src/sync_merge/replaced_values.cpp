/*
 * Finds the values that lost to another device when two copies were merged or an installed copy
 * replaced the current one, keeps them per vault in the secure store, and lets the user list, take
 * back or dismiss them. The collecting functions fill a ReplacedValueReport with this device's own
 * losses; note_replaced_values then stores a list of such entries. A loss that belongs to another
 * device becomes a mark in the metadata's superseded map, which that device later turns into an
 * entry of its own. Marks therefore have to be read before they are pruned. Changes to the stored
 * list run under one mutex, and the lists read from the store are wiped after use.
 */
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
#include "vault/organisation_commands.h"
#include "vault/record_commands.h"
#include "vault/record_views.h"
#include "vault/recycle_bin_commands.h"
#include "vault/template_commands.h"

namespace quillmar::json {

template <>
struct Describe<ReplacedValue> {
  using T = ReplacedValue;
  static constexpr std::string_view name = "struct ReplacedValue";
  // These names are the keys of the stored JSON, so renaming one changes the format of lists
  // already on disk.
  static constexpr auto fields =
      std::make_tuple(field("id", &T::id), field("record_id", &T::record_id),
                      field("field", &T::field), field("title", &T::title),
                      field("value", &T::value), field("winner_device_id", &T::winner_device_id),
                      field("changed_at", &T::changed_at), field("replaced_at", &T::replaced_at),
                      field("kind", &T::kind), field("removed", &T::removed));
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

// Blank vault ids and failed reads, writes and deletes all give this one code, so a caller cannot
// tell them apart.
Err<std::string> replaced_store_failed() { return fail(std::string(kReplacedValuesStoreFailed)); }

// The JSON Pointer segment decoded: "~1" is "/", "~0" is "~".
std::string decode_pointer_segment(std::string_view segment) {
  // One pass from left to right, with the index moved past each decoded pair, so decoded text is
  // not decoded again: "~01" gives "~1", not "/". A "~" followed by anything else, or at the end,
  // is kept as it stands.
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

// A told value's place: a record's title or field, or a text member of a
// category or a template, as a path names it or an entry keeps it.
struct ReplacedPlace {
  // A view, so it has to point at one of the kReplacedKind constants and not into an entry that
  // may be wiped or erased first.
  std::string_view kind = kReplacedKindRecord;
  // Decoded, as the document itself spells the id; a path's segment must be decoded before it is
  // compared with this.
  std::string id;
  // As ReplacedValue::field.
  std::string field;
  // Selects Record::title instead of a lookup in the record's field map. It stays false for
  // categories and templates, whose name is an ordinary member.
  bool title = false;
};

// An empty field is a place of its own, the whole record moved into the bin, and so does not match
// an entry for one of that record's fields.
bool same_place(const ReplacedValue& v, const ReplacedPlace& at) {
  return v.kind == at.kind && v.record_id == at.id && v.field == at.field;
}

// Any kind other than category or template is treated as a record. The kind is taken from the
// constants rather than from v, so the result stays valid after the entry is erased.
ReplacedPlace place_of(const ReplacedValue& v) {
  ReplacedPlace at{kReplacedKindRecord, v.record_id, v.field, v.title};
  if (v.kind == kReplacedKindCategory) at.kind = kReplacedKindCategory;
  if (v.kind == kReplacedKindTemplate) at.kind = kReplacedKindTemplate;
  return at;
}

// The text members told of a category, of a template and of a template's
// field; one table for reading, taking back and naming them.
struct TextMember {
  std::string_view name;
  std::string_view label;
};
// replaced_place accepts a path only when its member is in these tables, while member_text fetches
// the value. A member added here needs its branch there too, or its losses are accepted and then
// dropped for want of a value.
constexpr TextMember kCategoryMembers[] = {{"name", "名称"}, {"icon", "图标"}};
constexpr TextMember kTemplateMembers[] = {{"name", "名称"}, {"color", "颜色"}};
constexpr TextMember kTemplateFieldMembers[] = {{"label", "名称"}, {"placeholder", "提示文字"}};

template <std::size_t N>
const TextMember* text_member(const TextMember (&table)[N], std::string_view name) {
  for (const TextMember& m : table) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// The pointer leads into the object passed in: reading callers pass the document's own element,
// take_back_value passes a copy and writes through it.
std::string* member_text(Category& c, std::string_view name) {
  if (name == "name") return &c.name;
  if (name == "icon") return &c.icon;
  return nullptr;
}
std::string* member_text(TemplateField& f, std::string_view name) {
  if (name == "label") return &f.label;
  if (name == "placeholder") return &f.placeholder;
  return nullptr;
}

// A template's member: "name", "color" or "fields/{key}/{label|placeholder}".
struct TemplateMember {
  std::string field_key;  // empty for the template's own member
  std::string_view member;
};
// Splits a member such as "fields/a~1b/label" into the key "a/b" and the member "label". The
// member is a view into the argument, so the caller's text must outlive the result.
std::optional<TemplateMember> template_member(std::string_view field) {
  if (text_member(kTemplateMembers, field)) return TemplateMember{{}, field};
  constexpr std::string_view fields = "fields/";
  if (!field.starts_with(fields)) return std::nullopt;
  field.remove_prefix(fields.size());
  const std::size_t slash = field.find('/');
  // An empty key is refused because an empty field_key already means the template's own member.
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  // Everything after the key is looked up as one name, so a deeper path such as "fields/k/label/x"
  // finds nothing in the table and is refused.
  const std::string_view member = field.substr(slash + 1);
  if (!text_member(kTemplateFieldMembers, member)) return std::nullopt;
  return TemplateMember{decode_pointer_segment(field.substr(0, slash)), member};
}

std::string* member_text(Template& t, std::string_view field) {
  auto at = template_member(field);
  if (!at) return nullptr;
  // The two-way choice holds only while kTemplateMembers has just "name" and "color"; a third
  // member would be read and written as the colour.
  if (at->field_key.empty()) return at->member == "name" ? &t.name : &t.color;
  for (TemplateField& f : t.fields) {
    if (f.key == at->field_key) return member_text(f, at->member);
  }
  return nullptr;
}

// Splits "{id}/{rest}" of a path below a section.
std::optional<std::pair<std::string, std::string_view>> element_and_rest(std::string_view path) {
  // Needs a non-empty id and a non-empty rest, so a path to the element itself, such as
  // "/categories/c1", names no value. Only the id is decoded; the rest stays encoded and is a view
  // into the path.
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == path.size()) {
    return std::nullopt;
  }
  return std::pair{decode_pointer_segment(path.substr(0, slash)), path.substr(slash + 1)};
}

// "/record_entities/{id}/record/title", "/record_entities/{id}/record/fields/{key}",
// "/categories/{id}/{member}", "/templates/{id}/{member}" or
// "/templates/{id}/fields/{key}/{member}".
std::optional<ReplacedPlace> replaced_place(std::string_view path) {
  for (const auto& [prefix, kind] :
       {std::pair{std::string_view("/categories/"), kReplacedKindCategory},
        std::pair{std::string_view("/templates/"), kReplacedKindTemplate}}) {
    if (!path.starts_with(prefix)) continue;
    auto split = element_and_rest(path.substr(prefix.size()));
    if (!split) return std::nullopt;
    const bool known = kind == kReplacedKindCategory
                           ? text_member(kCategoryMembers, split->second) != nullptr
                           : template_member(split->second).has_value();
    if (!known) return std::nullopt;
    // A template's field text is kept encoded, "fields/{key}/label" with its escapes, and
    // template_member decodes the key at each use. Decoding it here would let a "/" inside a key
    // be taken for a separator.
    return ReplacedPlace{kind, std::move(split->first), std::string(split->second), false};
  }
  constexpr std::string_view prefix = "/record_entities/";
  if (!path.starts_with(prefix)) return std::nullopt;
  path.remove_prefix(prefix.size());
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  ReplacedPlace out{kReplacedKindRecord, decode_pointer_segment(path.substr(0, slash)), {}, false};
  // The slash stays at the front of the rest, so the comparisons below match whole segments.
  const std::string_view rest = path.substr(slash);
  if (rest == "/record/title") {
    out.field = std::string(kReplacedTitleField);
    out.title = true;
    return out;
  }
  constexpr std::string_view fields = "/record/fields/";
  if (!rest.starts_with(fields) || rest.size() == fields.size()) return std::nullopt;
  const std::string_view key = rest.substr(fields.size());
  // Only a direct child of the fields is a told value. The check comes before decoding, so a key
  // that contains an escaped "/" still passes.
  if (key.find('/') != std::string_view::npos) return std::nullopt;
  out.field = decode_pointer_segment(key);
  return out;
}

const Record* replaced_record_in(const VaultData& data, std::string_view id) {
  // An active record is preferred to one in the bin. Code that must tell the two apart uses
  // find_by_id on the active records or in_recycle_bin instead.
  if (const Record* record = find_by_id(data.records, id)) return record;
  for (const RecycleBinEntry& entry : data.recycle_bin) {
    if (entry.id == id) return &entry.record;
  }
  return nullptr;
}

bool in_recycle_bin(const VaultData& data, std::string_view id) {
  return std::any_of(data.recycle_bin.begin(), data.recycle_bin.end(),
                     [&](const RecycleBinEntry& e) { return e.id == id; });
}

// Whether the record, category or template is there at all.
bool element_present(const VaultData& data, const ReplacedPlace& at) {
  if (at.kind == kReplacedKindCategory) return find_by_id(data.categories, at.id) != nullptr;
  if (at.kind == kReplacedKindTemplate) return find_template(data.templates, at.id) != nullptr;
  // A record in the bin counts as present, so a value replaced inside it can still be told.
  return replaced_record_in(data, at.id) != nullptr;
}

// The value at the place, or null when it (or its element) is not there.
const std::string* replaced_value_in(const VaultData& data, const ReplacedPlace& at) {
  if (at.kind == kReplacedKindCategory) {
    const Category* c = find_by_id(data.categories, at.id);
    // member_text takes a mutable object, hence the cast. The result goes out as a pointer to
    // const, so nothing is written through it.
    return c ? member_text(const_cast<Category&>(*c), at.field) : nullptr;
  }
  if (at.kind == kReplacedKindTemplate) {
    const Template* t = find_template(data.templates, at.id);
    return t ? member_text(const_cast<Template&>(*t), at.field) : nullptr;
  }
  const Record* record = replaced_record_in(data, at.id);
  if (!record) return nullptr;
  if (at.title) return &record->title;
  auto it = record->fields.find(at.field);
  return it == record->fields.end() ? nullptr : &it->second;
}

// The stamp that decided the place on the winning side: a removal's
// tombstone at the place or an ancestor when newer than the nearest field
// version, else that field version.
const HlcStamp* deciding_stamp(const SyncMetadata& metadata, std::string_view path) {
  const HlcStamp* version = nearest_field_version(metadata, path);
  std::string at(path);
  // Cuts one segment at a time: "/categories/c1/name", "/categories/c1", "/categories", then
  // empty, which ends the walk. The first tombstone met is the only one compared with the field
  // version; those further up are not looked at.
  while (!at.empty()) {
    if (auto it = metadata.tombstones.find(at); it != metadata.tombstones.end()) {
      return hlc_stamp_newer(&it->second, version) ? &it->second : version;
    }
    const std::size_t end = at.rfind('/');
    at.resize(end == std::string::npos ? 0 : end);
  }
  return version;
}

std::string replaced_stamp_time(const HlcStamp& stamp) {
  // Only the wall time is shown, so two stamps that differ just in their counter give the same
  // text.
  return format_rfc3339(TimePoint(std::chrono::milliseconds(stamp.wall_time_ms)));
}

Status write_replaced_list(std::string_view vault_id, const std::vector<ReplacedValue>& list) {
  const std::string key = replaced_values_key(vault_id);
  // An empty list deletes the item instead of storing an empty array; read_replaced_values gives
  // an empty list for a missing item, so both ends agree. The caller must hold
  // replaced_store_lock.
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
  // The entries hold the user's values in the clear, and clear() alone would free their strings
  // without overwriting them.
  for (ReplacedValue& v : list) json_wipe(v);
  list.clear();
}

// The stored list, changed by `change` and written back when it succeeds.
template <class F>
Status change_replaced_list(std::string_view vault_id, F&& change) {
  if (is_blank(vault_id)) return replaced_store_failed();
  // Read, change and write share one hold of the lock; released in between, an entry added by
  // another thread would be overwritten. The mutex is not recursive, so `change` must not call
  // note_replaced_values or anything else that takes it.
  std::lock_guard<std::mutex> held(replaced_store_lock());
  auto list = read_replaced_values(vault_id);
  if (!list) return Err{std::move(list).error()};
  Status outcome = change(*list);
  // When `change` fails nothing is written and the stored list stays as it was. The copy in memory
  // is wiped either way.
  if (outcome) outcome = write_replaced_list(vault_id, *list);
  wipe_replaced_list(*list);
  return outcome;
}

}  // namespace

// A report carries replaced values in the clear, so they are wiped whenever it goes out of scope,
// on error paths too.
ReplacedValueReport::~ReplacedValueReport() { wipe_replaced_list(values); }

namespace {

// Keeps a report to one entry per place, since the lost stamps, the binned edits and the marks can
// each lead to the same loss. The first one found stays.
bool already_reported(const ReplacedValueReport& report, const ReplacedPlace& at) {
  return std::any_of(report.values.begin(), report.values.end(),
                     [&](const ReplacedValue& v) { return same_place(v, at); });
}

void report_value(ReplacedValueReport& report, const ReplacedPlace& at, const std::string& mine,
                  const HlcStamp& winner, const std::string& now, bool removed) {
  // The values are given by position and nearly all are strings, so reordering the struct's
  // members would swap them without a compile error. changed_at is when the winner was stamped,
  // replaced_at when this device noticed the loss.
  ReplacedValue value{new_uuid_v4(),
                      at.id,
                      at.field,
                      at.title,
                      mine,
                      winner.device_id,
                      replaced_stamp_time(winner),
                      now};
  value.kind = std::string(at.kind);
  value.removed = removed;
  report.values.push_back(std::move(value));
}

constexpr std::string_view kRecordEntitiesPrefix = "/record_entities/";
constexpr std::string_view kLocationSuffix = "/location";

std::string replaced_entity_path(std::string_view id) {
  return json_pointer_child("/record_entities", id);
}

// The record of "/record_entities/{id}/location", a mark of an edit lost to
// the record's move into the bin.
std::optional<std::string> binned_record_of(std::string_view path) {
  // The id is what remains between prefix and suffix: "/record_entities/r1/location" has 28
  // characters, less 17 and 9 leaves 2, "r1".
  if (!path.starts_with(kRecordEntitiesPrefix) || !path.ends_with(kLocationSuffix)) {
    return std::nullopt;
  }
  const std::string_view id =
      path.substr(kRecordEntitiesPrefix.size(),
                  path.size() - kRecordEntitiesPrefix.size() - kLocationSuffix.size());
  // A slash in the rest means a deeper path: "/record_entities/r1/record/location" leaves
  // "r1/record" and is no mark of a move.
  if (id.empty() || id.find('/') != std::string_view::npos) return std::nullopt;
  return decode_pointer_segment(id);
}

// Whether `metadata` holds `stamp` as a field version of the record's own values.
bool holds_record_stamp(const SyncMetadata& metadata, std::string_view id, const HlcStamp& stamp) {
  bool held = false;
  // A location mark carries the stamp of the lost edit but not the edited field's path, so the
  // stamps at or below the record have to be searched for it.
  for_each_stamp_at_or_below(metadata.field_versions, replaced_entity_path(id) + "/record",
                             [&](const std::string&, const HlcStamp& s) { held |= s == stamp; });
  return held;
}

// This computer's values that a mark of `marks` names: `current` still holds
// the marked stamp there, and `installed` another value, none, or the record
// in the bin.
void report_marked(const StampMap& marks, const SyncMetadata& current_metadata,
                   const VaultData& current, const SyncMetadata& installed_metadata,
                   const VaultData& installed, ReplacedValueReport& report,
                   const std::string& now) {
  for (const auto& [path, mark] : marks) {
    // Marks of other devices are left for them to read from their own copies.
    if (mark.device_id != report.own_replica_id) continue;
    if (auto binned = binned_record_of(path)) {
      const ReplacedPlace at{kReplacedKindRecord, *binned, {}, false};
      // The loss is real only if this copy still has the record active with the marked edit in it,
      // and the installed one has it in the bin. Otherwise the move is already known here or the
      // edit was overtaken.
      if (already_reported(report, at) || !find_by_id(current.records, *binned) ||
          !in_recycle_bin(installed, *binned) ||
          !holds_record_stamp(current_metadata, *binned, mark)) {
        continue;
      }
      auto winner = installed_metadata.field_versions.find(path);
      if (winner == installed_metadata.field_versions.end() ||
          winner->second.device_id == report.own_replica_id) {
        continue;
      }
      // The value stays empty because taking this entry back restores the record from the bin,
      // edit included.
      report_value(report, at, {}, winner->second, now, true);
      continue;
    }
    auto at = replaced_place(path);
    if (!at || already_reported(report, *at)) continue;
    auto own = current_metadata.field_versions.find(path);
    // A different stamp means the value was changed here after the marked one, so the mark no
    // longer speaks of what this copy holds.
    if (own == current_metadata.field_versions.end() || !(own->second == mark)) continue;
    const std::string* mine = replaced_value_in(current, *at);
    const std::string* held = replaced_value_in(installed, *at);
    // When the installed copy ended up with the same text, nothing was lost, whichever stamp won.
    if (!mine || (held && *held == *mine)) continue;
    const HlcStamp* winner = deciding_stamp(installed_metadata, path);
    // A value this device itself replaced is not told to its user.
    if (!winner || winner->device_id == report.own_replica_id) continue;
    // No value in the installed copy means the winner removed it, which is what the last argument
    // records.
    report_value(report, *at, *mine, *winner, now, held == nullptr);
  }
}

// A record one side moved into the bin while the other edited it, the
// mover never having seen the edit: the edit went into the bin with it. Told
// to the editor as a loss of the whole record, which it takes back from the bin.
void collect_binned_edits(const ReplacedValueSides& sides, SyncMetadata& merged_metadata,
                          ReplacedValueReport& report, const std::string& now) {
  for (const RecycleBinEntry& entry : sides.merged.recycle_bin) {
    // Only a move one side made since the other's copy: their stamps of it
    // differ. The rest of the bin costs two look-ups.
    const std::string location = replaced_entity_path(entry.id) + std::string(kLocationSuffix);
    auto local_move = sides.local_metadata.field_versions.find(location);
    auto remote_move = sides.remote_metadata.field_versions.find(location);
    const bool local_has = local_move != sides.local_metadata.field_versions.end();
    const bool remote_has = remote_move != sides.remote_metadata.field_versions.end();
    // True when neither side has a move stamp or both have the same one; a stamp on one side only,
    // or two different ones, goes on.
    if (local_has == remote_has && (!local_has || local_move->second == remote_move->second)) {
      continue;
    }
    const bool local_active = find_by_id(sides.local.records, entry.id) != nullptr;
    const bool remote_active = find_by_id(sides.remote.records, entry.id) != nullptr;
    // Exactly one side must still have the record active: that side is the editor, the other the
    // possible mover.
    if (local_active == remote_active) continue;
    const VaultData& mover = local_active ? sides.remote : sides.local;
    // The other side may lack the record for another reason, such as never having received it;
    // only a bin entry shows a move.
    if (!in_recycle_bin(mover, entry.id)) continue;
    const SyncMetadata& editor_metadata =
        local_active ? sides.local_metadata : sides.remote_metadata;
    const SyncMetadata& mover_metadata =
        local_active ? sides.remote_metadata : sides.local_metadata;
    auto moved = mover_metadata.field_versions.find(location);
    if (moved == mover_metadata.field_versions.end()) continue;
    // The editor's newest change of the record the mover never saw.
    const HlcStamp* edit = nullptr;
    for_each_stamp_at_or_below(editor_metadata.field_versions,
                               replaced_entity_path(entry.id) + "/record",
                               [&](const std::string& at, const HlcStamp& stamp) {
                                 // Its title and fields: what the user edits and is told of.
                                 if (!replaced_place(at)) return;
                                 // An edit the mover had seen went into the bin knowingly and is
                                 // no loss.
                                 if (stamp_seen_by(mover_metadata, at, stamp)) return;
                                 if (hlc_stamp_newer(&stamp, edit)) edit = &stamp;
                               });
    // With no unseen edit, or with edit and move made by the same device, there is nobody to tell.
    if (!edit || edit->device_id == moved->second.device_id) continue;
    if (edit->device_id != report.own_replica_id) {
      // The mark sits at the move's path but holds the edit's stamp, so the editing device
      // recognises it as its own in report_marked. emplace keeps a mark already there, so the
      // newer of the two is put in afterwards.
      auto [it, added] = merged_metadata.superseded.emplace(location, *edit);
      if (!added && compare_hlc_stamps(it->second, *edit) < 0) it->second = *edit;
      continue;
    }
    const ReplacedPlace at{kReplacedKindRecord, entry.id, {}, false};
    // This device's edit is told only when its own copy is the editing side. If the local copy is
    // the mover, the edit merely came back in the remote one.
    if (!local_active || already_reported(report, at)) continue;
    report_value(report, at, {}, moved->second, now, true);
  }
}

// Drops the marks beyond the newest kSupersededMarksLimit.
void bound_superseded_marks(StampMap& marks) {
  if (marks.size() <= kSupersededMarksLimit) return;
  // The map is ordered by path, so its marks are copied out and sorted by stamp. The copied paths
  // also stay valid while the map is erased from.
  std::vector<std::pair<HlcStamp, std::string>> by_age;
  by_age.reserve(marks.size());
  for (const auto& [path, stamp] : marks) by_age.emplace_back(stamp, path);
  std::sort(by_age.begin(), by_age.end(),
            [](const auto& a, const auto& b) { return compare_hlc_stamps(a.first, b.first) < 0; });
  // Erases from the oldest end: with three marks over the limit, i takes 0, 1 and 2 and the newest
  // marks up to the limit stay.
  for (std::size_t i = 0; i + kSupersededMarksLimit < by_age.size(); ++i) {
    marks.erase(by_age[i].second);
  }
}

}  // namespace

void collect_replaced_values(const LostStamps& lost, const ReplacedValueSides& sides,
                             SyncMetadata& merged_metadata, ReplacedValueReport& report) {
  // Without an own id no loss can be told apart as this device's, so nothing is reported or
  // marked, but old marks are still pruned.
  if (report.own_replica_id.empty()) {
    prune_superseded_marks(merged_metadata, sides.local_metadata, sides.remote_metadata, {});
    return;
  }
  // Taken once, so entries of one merge share the same replaced_at.
  const std::string now = now_rfc3339();
  for (const LostStamp& stamp : lost) {
    if (stamp.tombstone || stamp.combined || stamp.seen) continue;
    auto at = replaced_place(stamp.path);
    if (!at) continue;
    const std::string* held = replaced_value_in(sides.merged, *at);
    // A value the winner replaced needs its element still there; one it
    // removed is gone.
    if (stamp.removed ? held != nullptr : !element_present(sides.merged, *at)) continue;
    // The side whose value there lost: its value differs from the merged one
    // and it stamped that very value.
    const auto lost_on =
        [&](const VaultData& side,
            const SyncMetadata& metadata) -> std::pair<const std::string*, const HlcStamp*> {
      const std::string* value = replaced_value_in(side, *at);
      if (!value || (held && *held == *value)) return {nullptr, nullptr};
      // Asks for a stamp at exactly this path. A stamp on an ancestor does not show that this side
      // set this very value.
      auto it = metadata.field_versions.find(stamp.path);
      if (it == metadata.field_versions.end()) return {nullptr, nullptr};
      return {value, &it->second};
    };
    // The local side is tried first. If both sides differ from the merged value, the local one
    // counts as the loser and the remote one as the winner's side.
    auto [mine, loser] = lost_on(sides.local, sides.local_metadata);
    const SyncMetadata* winner_metadata = &sides.remote_metadata;
    if (!loser) {
      std::tie(mine, loser) = lost_on(sides.remote, sides.remote_metadata);
      winner_metadata = &sides.local_metadata;
    }
    if (!loser) continue;
    const HlcStamp* winner = stamp.winner ? &*stamp.winner : nullptr;
    if (!winner) winner = deciding_stamp(*winner_metadata, stamp.path);
    // A device that overtakes its own earlier value has lost nothing.
    if (!winner || winner->device_id == loser->device_id) continue;
    if (loser->device_id != report.own_replica_id) {
      // Another computer's value: it learns of the loss from the mark.
      auto [it, added] = merged_metadata.superseded.emplace(stamp.path, *loser);
      // An older mark gives way to the newer loss; a newer one is kept.
      if (!added && compare_hlc_stamps(it->second, *loser) < 0) it->second = *loser;
      continue;
    }
    // If this device's value lost from the remote copy, the local side had already moved on from
    // it, so the user is told only of losses from the local copy.
    if (winner_metadata != &sides.remote_metadata || already_reported(report, *at)) continue;
    report_value(report, *at, *mine, *winner, now, stamp.removed);
  }
  collect_binned_edits(sides, merged_metadata, report, now);
  // Has to run before the pruning below, which drops every mark of this device, told or not.
  report_marked(merged_metadata.superseded, sides.local_metadata, sides.local, merged_metadata,
                sides.merged, report, now);
  prune_superseded_marks(merged_metadata, sides.local_metadata, sides.remote_metadata,
                         report.own_replica_id);
}

void prune_superseded_marks(SyncMetadata& merged, const SyncMetadata& local,
                            const SyncMetadata& remote, std::string_view own_replica_id) {
  // What a side has seen is worked out only when a mark needs it, and then at most once for each
  // side.
  std::optional<StampMap> seen[2];
  const SyncMetadata* sides[2] = {&local, &remote};
  std::erase_if(merged.superseded, [&](const auto& mark) {
    const auto& [path, stamp] = mark;
    // Own marks have had their turn in report_marked by now. An empty id matches none.
    if (!own_replica_id.empty() && stamp.device_id == own_replica_id) return true;
    for (int i = 0; i < 2; ++i) {
      const SyncMetadata& side = *sides[i];
      // A side that still carries a mark at this path gives no sign that its loser was told.
      if (side.superseded.contains(path)) continue;
      // A side that took the marked stamp in, moved on from it and has no
      // mark: the loser dropped it once told (only its merges and saves do).
      // The loser's own copy before it learned holds the stamp itself, or,
      // for a record moved into the bin, not the move's stamp.
      auto held = side.field_versions.find(path);
      if (held != side.field_versions.end() && held->second == stamp) continue;
      if (binned_record_of(path)) {
        auto moved = merged.field_versions.find(path);
        // For a move into the bin the mark's stamp is not the one at its path, so the test above
        // cannot recognise an untold copy. A side whose location stamp differs from the merged one
        // does not have this move yet and proves nothing.
        if (held == side.field_versions.end() || moved == merged.field_versions.end() ||
            !(held->second == moved->second)) {
          continue;
        }
      }
      if (!seen[i]) seen[i] = seen_replica_versions(side);
      // One such side is enough to drop the mark.
      if (replica_version_seen(*seen[i], stamp)) return true;
    }
    return false;
  });
  // Comes after the erasing, so marks already dealt with do not push live ones over the limit.
  bound_superseded_marks(merged.superseded);
}

void drop_told_superseded_marks(SyncMetadata& metadata, std::string_view own_replica_id) {
  if (!own_replica_id.empty()) {
    std::erase_if(metadata.superseded, [&](const auto& mark) {
      const auto& [path, stamp] = mark;
      if (stamp.device_id != own_replica_id) return false;
      auto held = metadata.field_versions.find(path);
      // The value was changed since, so the mark is spent. A location mark usually goes here as
      // well, because its path holds the move's stamp and not the edit's.
      if (held == metadata.field_versions.end() || !(held->second == stamp)) return true;
      // The value's element (a category, a template, a record) was removed
      // after it: its stamp stays as history, the value is gone.
      std::string at = path;
      // Visits the ancestors only, for example "/templates/t1/fields/k/label", then
      // "/templates/t1/fields/k", up to "/templates", where the slash at position 0 ends the loop.
      for (std::size_t end = at.rfind('/'); end != std::string::npos && end > 0;
           end = at.rfind('/')) {
        at.resize(end);
        auto removal = metadata.tombstones.find(at);
        if (removal != metadata.tombstones.end() && hlc_stamp_newer(&removal->second, &stamp)) {
          return true;
        }
      }
      return false;
    });
  }
  bound_superseded_marks(metadata.superseded);
}

void collect_superseded_values(const VaultData& current, const VaultData& installed,
                               ReplacedValueReport& report) {
  // Covers a copy installed without a merge here: the marks it brought are compared with the
  // current document. Neither document is changed, so the own marks stay in the installed one.
  if (report.own_replica_id.empty()) return;
  report_marked(installed.sync_metadata.superseded, current.sync_metadata, current,
                installed.sync_metadata, installed, report, now_rfc3339());
}

std::string replaced_values_key(std::string_view vault_id) {
  return secure_store_key(kReplacedValuesPrefix, vault_id);
}

Result<std::vector<ReplacedValue>> read_replaced_values(std::string_view vault_id) {
  // Takes no lock, because change_replaced_list and take_back_replaced_value call it while holding
  // the lock. Whoever means to write the list back must hold it first.
  if (is_blank(vault_id)) return replaced_store_failed();
  auto stored = read_secret_json_item<std::vector<ReplacedValue>>(
      replaced_values_key(vault_id),
      [](json::Reader& reader) { return json::read_one<std::vector<ReplacedValue>>(reader); });
  if (!stored) return replaced_store_failed();
  // A vault with no stored item has no replaced values; that is not an error.
  if (!*stored) return std::vector<ReplacedValue>();
  return std::move(**stored);
}

Status note_replaced_values(std::string_view vault_id, const std::vector<ReplacedValue>& values) {
  // Returns before the store is touched, so a merge without losses cannot fail here.
  if (values.empty()) return {};
  return change_replaced_list(vault_id, [&](std::vector<ReplacedValue>& list) -> Status {
    for (const ReplacedValue& value : values) {
      // The same value lost again at the same place replaces its earlier entry and moves to the
      // end under the new id. Another value at that place is kept beside it, so both can be taken
      // back.
      auto same = std::find_if(list.begin(), list.end(), [&](const ReplacedValue& v) {
        return same_place(v, place_of(value)) && v.value == value.value;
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

namespace {

// The field's label and whether it is a secret, for an entry of a record.
void describe_record_entry(const VaultData& data, const ReplacedValue& entry,
                           ReplacedValueView& view) {
  view.field_label = entry.title ? "标题" : entry.field;
  const Record* record = find_by_id(data.records, entry.record_id);
  const Record* binned = record ? nullptr : replaced_record_in(data, entry.record_id);
  // An empty field marks the loss of a whole record. This tells the kind of entry, not whether the
  // record is in the bin at this moment.
  view.in_bin = entry.field.empty();
  // A whole record comes back from the bin (or is back already); a value
  // goes into an active record.
  view.record_present = record != nullptr || (view.in_bin && binned != nullptr);
  if (const Record* shown = record ? record : binned) {
    view.record_title = shown->title;
    if (!entry.title && !entry.field.empty()) {
      // The template's label replaces the raw key; without the template, or with a blank label,
      // the key is shown.
      if (const Template* t = find_template(data.templates, shown->template_id)) {
        for (const TemplateField& f : t->fields) {
          if (f.key == entry.field && !is_blank(f.label)) view.field_label = f.label;
        }
      }
    }
  }
  // A secret never goes to the page: it is only taken back.
  const Record* held = record ? record : binned;
  // Without the record nothing can say whether the field is sensitive, so its value is withheld as
  // a secret. A title is not treated as one.
  const bool secret =
      !entry.title && (!held || is_sensitive_record_field(data.templates, *held, entry.field));
  if (!secret && !entry.field.empty()) view.value = entry.value;
}

// The member's label and the element's name, for a category or a template.
void describe_catalog_entry(const VaultData& data, const ReplacedValue& entry,
                            ReplacedValueView& view) {
  view.value = entry.value;
  // The raw member text stands in until a label is found, and remains if the member is not known.
  view.field_label = entry.field;
  if (entry.kind == kReplacedKindCategory) {
    if (const TextMember* m = text_member(kCategoryMembers, entry.field))
      view.field_label = m->label;
    if (const Category* c = find_by_id(data.categories, entry.record_id)) {
      view.record_present = true;
      view.record_title = c->name;
    }
    return;
  }
  auto at = template_member(entry.field);
  const Template* t = find_template(data.templates, entry.record_id);
  if (t) {
    view.record_present = true;
    view.record_title = t->name;
  }
  if (!at) return;
  if (at->field_key.empty()) {
    // template_member accepts only names found in its tables, so this lookup cannot return null.
    view.field_label = std::string(text_member(kTemplateMembers, at->member)->label);
    return;
  }
  // If the template or its field is gone the key has to serve: the key "pin" with the member
  // "label" reads 字段「pin」的名称.
  std::string field_name = at->field_key;
  if (t) {
    for (const TemplateField& f : t->fields) {
      if (f.key == at->field_key && !is_blank(f.label)) field_name = f.label;
    }
  }
  view.field_label = "字段「" + field_name + "」的" +
                     std::string(text_member(kTemplateFieldMembers, at->member)->label);
}

}  // namespace

Result<std::vector<ReplacedValueView>> list_replaced_values(SessionSlot& slot) {
  auto open = visible_session(slot);
  if (!open) return Err{std::move(open).error()};
  const VaultData& data = (*open)->data;
  // Only reads, so the lock is not taken; an entry added at the same moment may appear only in the
  // next listing.
  auto stored = read_replaced_values(data.vault_id);
  if (!stored) return Err{std::move(stored).error()};
  std::vector<ReplacedValueView> views;
  views.reserve(stored->size());
  for (ReplacedValue& entry : *stored) {
    ReplacedValueView view;
    view.id = entry.id;
    view.kind = std::string(place_of(entry).kind);
    view.record_id = entry.record_id;
    view.field = entry.field;
    view.removed = entry.removed;
    view.winner_device_id = entry.winner_device_id;
    view.changed_at = entry.changed_at;
    view.replaced_at = entry.replaced_at;
    if (view.kind == kReplacedKindRecord) {
      describe_record_entry(data, entry, view);
    } else {
      describe_catalog_entry(data, entry, view);
    }
    views.push_back(std::move(view));
  }
  wipe_replaced_list(*stored);
  return views;
}

namespace {

// The entry's value made an edit again, through the command the user would run.
Status take_back_value(SessionSlot& slot, const ReplacedValue& entry) {
  const VaultData& data = slot->data;
  const ReplacedPlace at = place_of(entry);
  if (at.kind == kReplacedKindCategory) {
    const Category* current = find_by_id(data.categories, at.id);
    if (!current) return fail("类目不存在");
    // The edit is made on a full copy, because the command takes all the members and the others
    // must go back unchanged. The document changes only through the command.
    Category edit = *current;
    std::string* member = member_text(edit, at.field);
    // Also reached for a template member whose field has since been removed, in the branch below:
    // there is nowhere to put the value, so the entry stays until it is dismissed.
    if (!member) return fail(std::string(kReplacedValueNotFound));
    *member = entry.value;
    auto saved = rename_category(
        slot, RenameCategoryInput{edit.id, edit.name, edit.icon, edit.default_template_id});
    if (!saved) return Err{std::move(saved).error()};
    return {};
  }
  if (at.kind == kReplacedKindTemplate) {
    const Template* current = find_template(data.templates, at.id);
    if (!current) return fail("模板不存在");
    Template edit = *current;
    std::string* member = member_text(edit, at.field);
    if (!member) return fail(std::string(kReplacedValueNotFound));
    *member = entry.value;
    auto saved = update_template(slot, TemplateUpdateInput{edit.id, edit.name, edit.type,
                                                           edit.color, std::move(edit.fields)});
    if (!saved) return Err{std::move(saved).error()};
    return {};
  }
  if (entry.field.empty()) {
    // The whole record went to the bin: back from it, unless already back.
    if (find_by_id(data.records, at.id)) return {};
    auto restored = restore_recycle_bin_record(slot, at.id);
    if (!restored) return Err{std::move(restored).error()};
    return {};
  }
  const Record* current = find_by_id(data.records, at.id);
  // A single value goes only into an active record. While the record is in the bin this fails and
  // the entry is kept for later.
  if (!current) return fail("记录不存在");
  Record edit = *current;
  if (at.title) {
    edit.title = entry.value;
  } else {
    // A removed field is made anew.
    edit.fields.insert_or_assign(entry.field, entry.value);
  }
  auto saved = update_record(slot, std::move(edit));
  if (!saved) return Err{std::move(saved).error()};
  return {};
}

}  // namespace

Status take_back_replaced_value(SessionSlot& slot, std::string_view entry_id) {
  auto open = visible_session(slot);
  if (!open) return Err{std::move(open).error()};
  // Copied, because the command run below changes the session's document while the id is still
  // needed for the write.
  const std::string vault_id = (*open)->data.vault_id;
  // Held across the command as well, so no entry can be added between reading the list and writing
  // it back. The command must not reach note_replaced_values on this thread, as the mutex is not
  // recursive.
  std::lock_guard<std::mutex> held(replaced_store_lock());
  auto list = read_replaced_values(vault_id);
  if (!list) return Err{std::move(list).error()};
  auto entry = std::find_if(list->begin(), list->end(),
                            [&](const ReplacedValue& v) { return v.id == entry_id; });
  if (entry == list->end()) {
    wipe_replaced_list(*list);
    return fail(std::string(kReplacedValueNotFound));
  }
  // The value goes back first and the entry is removed after: a refused command leaves the entry
  // stored. In the other order a failure would lose the value for good.
  if (auto s = take_back_value(slot, *entry); !s) {
    wipe_replaced_list(*list);
    return s;
  }
  json_wipe(*entry);
  list->erase(entry);
  // An error here reaches the caller although the value is already back in the vault.
  Status written = write_replaced_list(vault_id, *list);
  wipe_replaced_list(*list);
  return written;
}

Status dismiss_replaced_value(SessionSlot& slot, std::string_view entry_id) {
  auto open = visible_session(slot);
  if (!open) return Err{std::move(open).error()};
  return change_replaced_list(
      (*open)->data.vault_id, [&](std::vector<ReplacedValue>& list) -> Status {
        auto entry = std::find_if(list.begin(), list.end(),
                                  [&](const ReplacedValue& v) { return v.id == entry_id; });
        // Failing inside the change also skips the write, so an unknown id leaves the stored list
        // untouched.
        if (entry == list.end()) return fail(std::string(kReplacedValueNotFound));
        json_wipe(*entry);
        list.erase(entry);
        return {};
      });
}

}  // namespace quillmar
