// Field-level three-way merge of JSON value trees, decided by the field
// versions of the three sides' sync metadata.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/value.h"
#include "document/sync_metadata.h"

namespace quillmar {

// The sync metadata of the base and of both sides of one merge.
struct MergeMetadata {
  const SyncMetadata& base;
  const SyncMetadata& local;
  const SyncMetadata& remote;
};

// A stamp of a side whose value lost to the other side's, recorded at or
// below the place of the loss, that the winner never saw and whose value
// the merge dropped: the merged metadata takes the winner's stamp there
// (none when it has none), so that a stamp always describes its value.
struct LostStamp {
  std::string path;
  bool tombstone = false;
  std::optional<HlcStamp> winner;
  // Not a loss: the merge combined both sides' values there (a record's
  // tags), a value neither side's stamp describes; the merge driver stamps
  // it anew, so that a copy holding only one side's stamp cannot replace it.
  bool combined = false;
  // The winner removed the value (a field, a list element) without having
  // seen the change this stamp describes. The stamp stays: the removal's own
  // stamps decide, and the loser's is its history.
  bool removed = false;
  // Not a loss either: a stamp the winner had seen, where the winner holds
  // another value under an element's or a parent's stamp only (a restored
  // version's). It goes, so that it cannot stand for the winning value.
  bool seen = false;
};
using LostStamps = std::vector<LostStamp>;

// Notes the stamps of the losing side at or below `path` that describe a
// value other than the winner's, those the winner had seen too where it has
// no stamp of its own there (`seen`). A winning removal (null) notes the
// loser's field versions there that it never saw, marked `removed`.
void note_lost_stamps(std::string_view path, const json::Value& winner, const json::Value& loser,
                      const SyncMetadata& winner_metadata, const SyncMetadata& loser_metadata,
                      LostStamps& lost);
// Gives the merged metadata the winners' stamps where a side's value lost
// (combined values are left to the driver, removed ones keep theirs).
void settle_lost_stamps(SyncMetadata& merged, const LostStamps& lost);

// How a value is merged that one side left as the base had it.
enum class OneSidedMerge { take_local, take_remote, descend };

// The value at `path` equals the base on the local side (`local_unchanged`)
// or on the remote side. The changed side wins, unless the unchanged side
// holds a strictly newer stamp at or below the path, which lets an undo
// beat a concurrent change of the same value. Where both sides hold stamps
// newer than the base below the path and the values can be gone down into
// (`descendable`: objects, id-keyed lists, a record's tag set), the
// children are merged one by one instead: stamps of different children
// never decide against each other. A change of this device that the remote
// side never saw, and a remote removal met without a base, go down too.
OneSidedMerge merge_one_sided_change(bool local_unchanged, bool descendable, std::string_view path,
                                     const MergeMetadata& metadata);

// How every merge at `path` begins, before it goes down: sides equal to
// each other (`same`) are taken as they are; a side left as the base had
// it is decided by merge_one_sided_change; else the merge goes down.
enum class MergeTop { same, take_local, take_remote, descend };
MergeTop merge_top(bool same, bool local_unchanged, bool remote_unchanged, bool descendable,
                   std::string_view path, const MergeMetadata& metadata);

// Merges the three values found at `path` ("/" + section name, or
// "/record_entities"). A missing value is passed as null; a null result
// means the value is absent. Never fails. The result is built from the
// sides' values, so callers done with them pass them by std::move. The
// stamps of values that lost go to `lost` when given.
json::Value merge_json_three_way(const json::Value& base, json::Value local, json::Value remote,
                                 std::string_view path, const MergeMetadata& metadata,
                                 LostStamps* lost = nullptr);

// Element-by-element merge of id-keyed lists; the result is in ascending id order.
json::Value merge_json_arrays_by_id(const json::Value& base, json::Value local, json::Value remote,
                                    std::string_view path, const MergeMetadata& metadata,
                                    LostStamps* lost = nullptr);

// The member, or null when it or the object is missing.
const json::Value& json_member_or_null(const json::Value& object, std::string_view key);

// Elements of an id-keyed list by id, sorted by id bytes, one per id.
template <class V>
using IdIndex = std::vector<std::pair<std::string_view, V*>>;

// Elements that are objects with a text "id" (or the member `key`; a later
// duplicate wins). Ids and elements point into `array`, which must outlive
// the index.
IdIndex<const json::Value> index_array_by_id(const json::Value& array, std::string_view key = "id");

// Calls f(id, a's element, b's, c's) once per id of any index, in ascending
// byte order; an index without the id gives null.
template <class A, class B, class C, class F>
void for_each_id(const IdIndex<A>& a, const IdIndex<B>& b, const IdIndex<C>& c, F&& f) {
  std::size_t i = 0, j = 0, k = 0;
  while (i < a.size() || j < b.size() || k < c.size()) {
    std::string_view id;
    bool found = false;
    auto lowest = [&](const auto& index, std::size_t at) {
      if (at < index.size() && (!found || index[at].first < id)) {
        id = index[at].first;
        found = true;
      }
    };
    lowest(a, i);
    lowest(b, j);
    lowest(c, k);
    A* in_a = i < a.size() && a[i].first == id ? a[i++].second : nullptr;
    B* in_b = j < b.size() && b[j].first == id ? b[j++].second : nullptr;
    C* in_c = k < c.size() && c[k].first == id ? c[k++].second : nullptr;
    f(id, in_a, in_b, in_c);
  }
}

// Every element of both arrays is an object with a text "id" (or the member
// `key`), and they are not both empty.
bool arrays_have_string_ids(const json::Value& a, const json::Value& b,
                            std::string_view key = "id");

// The member that keys the elements of the list at `path`: "key" for a
// template's field list ("/templates/{id}/fields"), else "id". Merged and
// stamped element by element under it; a keyed list other than by "id"
// keeps its order (the other side's when only that side reordered it).
std::string_view list_element_key(std::string_view path);

// The lists of texts that are sets: a record's tags
// ("/record_entities/{id}/record/tags") and the deleted system template
// types. Their elements are stamped one by one below the list's path
// (path + "/" + text) and merged as sets.
bool is_set_list(std::string_view path);

// Active records and recycle-bin entries of a document as one id-keyed list
// of entities with their "location"; moves them out of `document`.
json::Value record_entities_view(json::Value document);
// One element's entity in that list: an active record's tree wrapped with its
// location and empty bin fields, or a recycle-bin entry's tree with its
// location. Null, `element` dropped, when it has no text "id".
json::Value record_entity(json::Value element, bool recycled);

}  // namespace quillmar
