/*
 * Runs tables of cases through merge_json_three_way, which combines a base, a local and a remote
 * JSON value with the sync metadata of the three. In outline, a side that still equals the base
 * yields to the side that changed, unless stamps show that its value is the newer one. Where both
 * changed, objects are merged by member and lists whose elements have text ids by id; for other
 * values the newer stamp wins. Helper tests near the end cover detecting id-keyed lists, indexing
 * them, and turning records and recycle bin into one list of entities.
 */
#include "sync_merge/json_merge.h"

#include "sync_support.h"

namespace quillmar {
namespace {

using testing::js;
using testing::meta;
using testing::st;

struct MergeCase {
  const char* name;
  const char* base;
  const char* local;
  const char* remote;
  SyncMetadata base_meta, local_meta, remote_meta;
  const char* want;
  // Comes last with a default so that rows can leave it out; rows that test other parts of the
  // document, such as /categories, set it.
  const char* path = "/s";
};

void run(const MergeCase& c) {
  const MergeMetadata m{c.base_meta, c.local_meta, c.remote_meta};
  const json::Value got = merge_json_three_way(js(c.base), js(c.local), js(c.remote), c.path, m);
  EXPECT_EQ(got.dump(), js(c.want).dump()) << c.name;
}

// A side equal to the base can still win by its stamps, as happens when a change was made and
// undone. Local sets a to 2 at time 10 while remote has 1 stamped 20: the result is 1. This takes
// a stamp on the changed side and one on the unchanged side that is newer than the base's; if the
// base already holds the same 20, or local has no stamp, local's 2 is taken. Removing a member is
// weighed likewise, so local's removal at 10 loses to remote's stamp 11 below it.
TEST(MergeJsonThreeWay, ScalarsAndObjects) {
  // When both sides changed a value and no stamp decides, the greater text wins: "b" beats "a" and
  // "ab" beats "a", whichever side holds it, so two devices with the roles swapped reach the same
  // result. Stamps decide first where present, and a stamp on an ancestor counts: local's 50 at
  // /s/t beats remote's 40 at /s/t/v. Keys are escaped before the lookup, so "a/b" finds its stamp
  // at /s/a~1b.
  const MergeCase cases[] = {
      {"same on both sides", R"({"a":1})", R"({"a":2})", R"({"a":2})", meta(), meta(), meta(),
       R"({"a":2})"},
      {"local change, no stamps", R"({"a":1})", R"({"a":2})", R"({"a":1})", meta(), meta(), meta(),
       R"({"a":2})"},
      {"remote change, no stamps", R"({"a":1})", R"({"a":1})", R"({"a":3})", meta(), meta(), meta(),
       R"({"a":3})"},
      {"unchanged remote with a newer stamp keeps its value", R"({"a":1})", R"({"a":2})",
       R"({"a":1})", meta(), meta({{"/s/a", st(10, 1, "l")}}), meta({{"/s/a", st(20, 2, "r")}}),
       R"({"a":1})"},
      {"unchanged remote without a local stamp loses", R"({"a":1})", R"({"a":2})", R"({"a":1})",
       meta(), meta(), meta({{"/s/a", st(20, 2, "r")}}), R"({"a":2})"},
      {"unchanged remote stamp not newer than the base loses", R"({"a":1})", R"({"a":2})",
       R"({"a":1})", meta({{"/s/a", st(20, 2, "r")}}), meta({{"/s/a", st(10, 1, "l")}}),
       meta({{"/s/a", st(20, 2, "r")}}), R"({"a":2})"},
      {"unchanged local with a newer stamp keeps its value", R"({"a":1})", R"({"a":1})",
       R"({"a":5})", meta(), meta({{"/s/a/x", st(30, 3, "l")}}), meta({{"/s/a", st(20, 2, "r")}}),
       R"({"a":1})"},
      {"local removal wins without remote stamps", R"({"a":1,"b":2})", R"({"b":2})",
       R"({"a":1,"b":2})", meta(), meta({{"/s/a", st(10, 1, "l")}}), meta(), R"({"b":2})"},
      {"local removal loses to a newer remote stamp below", R"({"a":{"x":1},"b":2})", R"({"b":2})",
       R"({"a":{"x":1},"b":2})", meta(), meta({{"/s/a", st(10, 1, "l")}}),
       meta({{"/s/a/x", st(11, 1, "r")}}), R"({"a":{"x":1},"b":2})"},
      {"both changed, no stamps: remote text b beats a", R"({"t":"o"})", R"({"t":"a"})",
       R"({"t":"b"})", meta(), meta(), meta(), R"({"t":"b"})"},
      {"both changed, no stamps: local text b beats a", R"({"t":"o"})", R"({"t":"b"})",
       R"({"t":"a"})", meta(), meta(), meta(), R"({"t":"b"})"},
      {"both changed, text prefix sorts first", R"({"t":"o"})", R"({"t":"ab"})", R"({"t":"a"})",
       meta(), meta(), meta(), R"({"t":"ab"})"},
      {"both changed, equal wall time and counter: greater device wins", R"({"t":"o"})",
       R"({"t":"z"})", R"({"t":"a"})", meta(), meta({{"/s/t", st(1000, 1, "x")}}),
       meta({{"/s/t", st(1000, 1, "y")}}), R"({"t":"a"})"},
      {"both changed, nearest ancestor stamp decides", R"({"t":{"v":0}})", R"({"t":{"v":1}})",
       R"({"t":{"v":2}})", meta(), meta({{"/s/t", st(50, 1, "l")}}),
       meta({{"/s/t/v", st(40, 9, "r")}}), R"({"t":{"v":1}})"},
      {"type change on one side, other changed too", R"({"t":1})", R"({"t":"1"})", R"({"t":[1]})",
       meta(), meta({{"/s/t", st(5, 1, "l")}}), meta({{"/s/t", st(6, 1, "r")}}), R"({"t":[1]})"},
      {"added on both sides without a base: the newer stamp decides a member", "null",
       R"({"a":1,"b":1})", R"({"a":2})", meta(), meta({{"/s", st(2, 1, "l")}}),
       meta({{"/s", st(1, 1, "r")}}), R"({"a":1,"b":1})"},
      // A copied file's first merge: each side's stamped edit survives, and
      // what only one side holds is kept.
      {"added on both sides without a base: merged member by member", "null",
       R"({"title":"mine","pw":"old"})", R"({"title":"old","pw":"theirs","extra":1})", meta(),
       meta({{"/s/title", st(5, 1, "l")}}), meta({{"/s/pw", st(6, 1, "r")}}),
       R"({"extra":1,"pw":"theirs","title":"mine"})"},
      {"lists added on both sides without a base: merged by id", "null", R"([{"id":"x","v":1}])",
       R"([{"id":"y","v":2}])", meta(), meta(), meta(), R"([{"id":"x","v":1},{"id":"y","v":2}])"},
      {"explicit null dropped when merged member by member", R"({"a":1,"n":null})",
       R"({"a":2,"n":null})", R"({"a":1,"n":null,"b":3})", meta(), meta(), meta(),
       R"({"a":2,"b":3})"},
      {"explicit null kept when the parent is taken whole", R"({"a":1})", R"({"a":1})",
       R"({"a":1,"n":null})", meta(), meta(), meta(), R"({"a":1,"n":null})"},
      {"integer forms compare as numbers", R"({"a":1})", R"({"a":1.0})", R"({"a":1})", meta(),
       meta(), meta(), R"({"a":1.0})"},
      {"escaped keys: the stamp at ~1 decides", R"({"a/b":0,"c~d":0})", R"({"a/b":1,"c~d":1})",
       R"({"a/b":2,"c~d":2})", meta(),
       meta({{"/s/a~1b", st(9, 1, "l")}, {"/s/c~0d", st(1, 1, "l")}}),
       meta({{"/s/a~1b", st(1, 1, "r")}, {"/s/c~0d", st(9, 1, "r")}}), R"({"a/b":1,"c~d":2})"},
  };
  // A null base does not make the whole value one conflict: objects are still merged by member and
  // lists by id. In the title and pw row local's stamped title and remote's stamped pw both
  // survive, and extra is kept because only one side holds it. An explicit null member is dropped
  // when an object is merged by member, but survives when a whole side is taken.
  for (const auto& c : cases) run(c);
}

// An element that is gone on one side is dated by its tombstone, and an edit by the newest stamp
// at or below the element. An edit at 5 against a removal at 6 leaves the list empty, an edit at 7
// keeps the element. Equal stamps, or none at all, keep an edited element too, so a tie does not
// lose data. The same holds with the sides exchanged: a local removal at 1 gives way to a remote
// edit at 2.
TEST(MergeJsonThreeWay, Lists) {
  // If only one side changed a list, that list is taken with its order, as with b before a. If
  // both changed, the elements are merged by id and come out sorted by id: a, b, c. With a
  // repeated id the later element counts, so v is 3. Lists of plain texts, or with a numeric id,
  // are one value here, and the newer stamp at the list's own path picks the side.
  const MergeCase cases[] = {
      {"element removed remotely, local unchanged", R"([{"id":"p"}])", R"([{"id":"p"}])", "[]",
       meta(), meta(), meta({}, {{"/s/p", st(5, 1, "r")}}), "[]"},
      {"element removed remotely, local has a newer stamp below the list", R"([{"id":"p"}])",
       R"([{"id":"p"}])", "[]", meta(), meta({{"/s/p/n", st(9, 1, "l")}}),
       meta({}, {{"/s/p", st(5, 1, "r")}}), R"([{"id":"p"}])"},
      {"edited locally, removed remotely later", R"([{"id":"p","n":1}])", R"([{"id":"p","n":2}])",
       "[]", meta(), meta({{"/s/p/n", st(5, 1, "l")}}), meta({}, {{"/s/p", st(6, 1, "r")}}), "[]"},
      {"edited locally later, removed remotely", R"([{"id":"p","n":1}])", R"([{"id":"p","n":2}])",
       "[]", meta(), meta({{"/s/p/n", st(7, 1, "l")}}), meta({}, {{"/s/p", st(6, 1, "r")}}),
       R"([{"id":"p","n":2}])"},
      {"edit and removal with equal stamps keep the local element", R"([{"id":"p","n":1}])",
       R"([{"id":"p","n":2}])", "[]", meta(), meta({{"/s/p/n", st(6, 1, "x")}}),
       meta({}, {{"/s/p", st(6, 1, "x")}}), R"([{"id":"p","n":2}])"},
      {"edit and removal without stamps keep the local element", R"([{"id":"p","n":1}])",
       R"([{"id":"p","n":2}])", "[]", meta(), meta(), meta(), R"([{"id":"p","n":2}])"},
      {"removed locally, edited remotely later", R"([{"id":"p","n":1},{"id":"q"}])",
       R"([{"id":"q"},{"id":"z"}])", R"([{"id":"p","n":3},{"id":"q"}])", meta(),
       meta({}, {{"/s/p", st(1, 1, "l")}}), meta({{"/s/p/n", st(2, 1, "r")}}),
       R"([{"id":"p","n":3},{"id":"q"},{"id":"z"}])"},
      {"local order kept when only local changed", R"([{"id":"a"}])", R"([{"id":"b"},{"id":"a"}])",
       R"([{"id":"a"}])", meta(), meta(), meta(), R"([{"id":"b"},{"id":"a"}])"},
      {"merged by id and sorted when both changed", R"([{"id":"a"}])", R"([{"id":"b"},{"id":"a"}])",
       R"([{"id":"c"},{"id":"a"}])", meta(), meta(), meta(),
       R"([{"id":"a"},{"id":"b"},{"id":"c"}])"},
      {"member edits of one element on both sides", R"([{"id":"a","x":0,"y":0}])",
       R"([{"id":"a","x":1,"y":0}])", R"([{"id":"a","x":0,"y":2}])", meta(), meta(), meta(),
       R"([{"id":"a","x":1,"y":2}])"},
      {"later duplicate id wins in the index", R"([{"id":"a","v":0}])",
       R"([{"id":"a","v":1},{"id":"a","v":3}])", R"([{"id":"b"},{"id":"a","v":0}])", meta(), meta(),
       meta(), R"([{"id":"a","v":3},{"id":"b"}])"},
      {"escaped ids: the tombstone at ~1 decides", R"([{"id":"a/b","n":0}])",
       R"([{"id":"a/b","n":1}])", "[]", meta(), meta({{"/s/a~1b/n", st(1, 1, "l")}}),
       meta({}, {{"/s/a~1b", st(2, 1, "r")}}), "[]"},
      {"plain texts changed on both sides: newer stamp", R"(["x"])", R"(["x","l"])", R"(["r"])",
       meta(), meta({{"/s", st(3, 1, "l")}}), meta({{"/s", st(4, 1, "r")}}), R"(["r"])"},
      {"plain texts changed on both sides: local newer", R"(["x"])", R"(["x","l"])", R"(["r"])",
       meta(), meta({{"/s", st(5, 1, "l")}}), meta({{"/s", st(4, 1, "r")}}), R"(["x","l"])"},
      {"a numeric id makes the list one value", R"([{"id":"a"}])", R"([{"id":1}])",
       R"([{"id":"a"},{"id":"b"}])", meta(), meta({{"/s", st(5, 1, "l")}}),
       meta({{"/s", st(4, 1, "r")}}), R"([{"id":1}])"},
      {"base ids decide when the remote list is not id-keyed", R"([{"id":"a"}])",
       R"([{"id":"a"},{"id":"b"}])", R"([{"id":"a"},7])", meta(), meta(), meta(),
       R"([{"id":"a"},{"id":"b"}])"},
  };
  for (const auto& c : cases) run(c);
}

// The remote copy does not descend from the base (another device's file
// made current without this device's last change): this device's side
// equals the base, yet its metadata holds stamps the remote side never saw;
// and the same with the sides' roles exchanged.
TEST(MergeJsonThreeWay, ARemoteCopyThatMissedThisDevicesChangeDoesNotReplaceIt) {
  // Serves as both base and local metadata. The stamp at 50 is one that the remote side lacks,
  // which shows that remote's differing p is old and not a later edit. Its own stamp there is 10,
  // or absent, so "new" stays, while u stamped 60 is taken from remote.
  const SyncMetadata mine = meta({{"/s/r/p", st(50, 5, "l")}});
  const SyncMetadata mine_removed = meta({}, {{"/s/x", st(50, 5, "l")}});
  // A remote side holding the same stamp 50 or a later one at /s/r/p has seen the change, so its
  // value is taken whole, with its own order: s before r. Where r was replaced by a text, the two
  // stamps are compared directly: 40 loses to 50, and 90 wins.
  const MergeCase cases[] = {
      {"object: the unseen field is kept, the remote field taken", R"({"r":{"p":"new","u":"a"}})",
       R"({"r":{"p":"new","u":"a"}})", R"({"r":{"p":"old","u":"b"}})", mine, mine,
       meta({{"/s/r/p", st(10, 1, "r")}, {"/s/r/u", st(60, 2, "r")}}),
       R"({"r":{"p":"new","u":"b"}})"},
      {"object: without any remote stamp", R"({"r":{"p":"new","u":"a"},"t":1})",
       R"({"r":{"p":"new","u":"a"},"t":1})", R"({"r":{"p":"old","u":"a"},"t":2})", mine, mine,
       meta(), R"({"r":{"p":"new","u":"a"},"t":2})"},
      {"list: the unseen element field is kept, other elements taken",
       R"([{"id":"r","p":"new"},{"id":"q","n":0}])", R"([{"id":"r","p":"new"},{"id":"q","n":0}])",
       R"([{"id":"q","n":1},{"id":"r","p":"old"}])", meta({{"/s/r/p", st(50, 5, "l")}}),
       meta({{"/s/r/p", st(50, 5, "l")}}),
       meta({{"/s/r/p", st(10, 1, "r")}, {"/s/q/n", st(60, 2, "r")}}),
       R"([{"id":"q","n":1},{"id":"r","p":"new"}])"},
      {"list: an unseen removal stays removed", R"([{"id":"q"}])", R"([{"id":"q"}])",
       R"([{"id":"q"},{"id":"x","n":1}])", mine_removed, mine_removed,
       meta({{"/s/x", st(10, 1, "r")}}), R"([{"id":"q"}])"},
      {"list: a removal older than the remote edit of the element loses", R"([{"id":"q"}])",
       R"([{"id":"q"}])", R"([{"id":"q"},{"id":"x","n":1}])", mine_removed, mine_removed,
       meta({{"/s/x", st(10, 1, "r")}, {"/s/x/n", st(70, 2, "r")}}),
       R"([{"id":"q"},{"id":"x","n":1}])"},
      {"scalar below a replaced value: the newer side", R"({"r":{"p":"new"}})",
       R"({"r":{"p":"new"}})", R"({"r":"text"})", mine, mine, meta({{"/s/r", st(40, 1, "r")}}),
       R"({"r":{"p":"new"}})"},
      {"scalar below a replaced value: a newer replacement wins", R"({"r":{"p":"new"}})",
       R"({"r":{"p":"new"}})", R"({"r":"text"})", mine, mine, meta({{"/s/r", st(90, 1, "r")}}),
       R"({"r":"text"})"},
      {"a remote side that saw the change is taken whole", R"([{"id":"r","p":"new"}])",
       R"([{"id":"r","p":"new"}])", R"([{"id":"s"},{"id":"r","p":"newer"}])",
       meta({{"/s/r/p", st(50, 5, "l")}}), meta({{"/s/r/p", st(50, 5, "l")}}),
       meta({{"/s/r/p", st(80, 1, "r")}, {"/s/s", st(80, 2, "r")}}),
       R"([{"id":"s"},{"id":"r","p":"newer"}])"},
      {"a remote side with the same stamp is taken whole", R"({"r":{"p":"new","u":"a"}})",
       R"({"r":{"p":"new","u":"a"}})", R"({"r":{"p":"new","u":"b"}})", mine, mine,
       meta({{"/s/r/p", st(50, 5, "l")}, {"/s/r/u", st(60, 2, "r")}}),
       R"({"r":{"p":"new","u":"b"}})"},
      // The other way round: this device took in an element elsewhere (the
      // sync folder) that the base never held, and the remote side, equal
      // to the base, removed it later without this device seeing that.
      {"list: a remote removal this device never saw stays removed", R"([{"id":"q","n":1}])",
       R"([{"id":"q","n":1},{"id":"x"}])", R"([{"id":"q","n":1}])",
       meta({{"/s/q/n", st(80, 1, "b")}}),
       meta({{"/s/q/n", st(80, 1, "b")}, {"/s/x", st(30, 1, "a")}}),
       meta({{"/s/q/n", st(80, 1, "b")}}, {{"/s/x", st(50, 1, "a")}}), R"([{"id":"q","n":1}])"},
      {"list: an element added here after the remote removal stays", R"([{"id":"q","n":1}])",
       R"([{"id":"q","n":1},{"id":"x"}])", R"([{"id":"q","n":1}])",
       meta({{"/s/q/n", st(80, 1, "b")}}),
       meta({{"/s/q/n", st(80, 1, "b")}, {"/s/x", st(60, 1, "a")}}),
       meta({{"/s/q/n", st(80, 1, "b")}}, {{"/s/x", st(50, 1, "a")}}),
       R"([{"id":"q","n":1},{"id":"x"}])"},
  };
  // In the last two rows remote equals the base, so comparing values alone would keep local's x in
  // both. Remote's tombstone at 50 decides instead: x stamped 30 goes, x stamped 60 stays.
  for (const auto& c : cases) run(c);
}

// Both devices changed one record since the base.
TEST(MergeJsonThreeWay, TwoDevicesEditingOneRecord) {
  // The stamps sit on single fields inside the element, so the merge has to go down through
  // element r and its record. In the first row remote's stamp 20 on u does not touch p, which
  // remote left at "0"; local's "L" stays although its stamp is only 10.
  const char* base = R"([{"id":"r","record":{"p":"0","u":"0"}}])";
  const MergeCase cases[] = {
      {"different fields: both kept", base, R"([{"id":"r","record":{"p":"L","u":"0"}}])",
       R"([{"id":"r","record":{"p":"0","u":"R"}}])", meta(),
       meta({{"/s/r/record/p", st(10, 1, "l")}}), meta({{"/s/r/record/u", st(20, 1, "r")}}),
       R"([{"id":"r","record":{"p":"L","u":"R"}}])"},
      {"same field: the newer local stamp wins", base, R"([{"id":"r","record":{"p":"L","u":"0"}}])",
       R"([{"id":"r","record":{"p":"R","u":"0"}}])", meta(),
       meta({{"/s/r/record/p", st(30, 1, "l")}}), meta({{"/s/r/record/p", st(20, 1, "r")}}),
       R"([{"id":"r","record":{"p":"L","u":"0"}}])"},
      {"same field: the newer remote stamp wins", base,
       R"([{"id":"r","record":{"p":"L","u":"0"}}])", R"([{"id":"r","record":{"p":"R","u":"0"}}])",
       meta(), meta({{"/s/r/record/p", st(10, 1, "l")}}), meta({{"/s/r/record/p", st(20, 1, "r")}}),
       R"([{"id":"r","record":{"p":"R","u":"0"}}])"},
  };
  for (const auto& c : cases) run(c);
}

// One side left a value as the base had it but holds newer stamps below it
// (a change made and undone, a second restore), the other side changed
// another child: the stamps of different children never decide against
// each other, so the other side's change stays. An undo of the same value
// still beats a concurrent change of it.
TEST(MergeJsonThreeWay, StampsOfDifferentChildrenNeverDecideAgainstEachOther) {
  const char* fields = R"({"fields":{"custom_pin":"1","password":"p"}})";
  // The newest stamp of the first rows, on a field whose value equals the base. Weighed against
  // fields as a whole, 30 would beat the pin's 20 and throw the pin change away; compared by
  // member, it meets no change of password and the new pin stays.
  const SyncMetadata undo_password = meta({{"/s/fields/password", st(30, 3, "b")}});
  const SyncMetadata changed_pin = meta({{"/s/fields/custom_pin", st(20, 2, "a")}});
  const SyncMetadata changed_password = meta({{"/s/fields/password", st(20, 2, "a")}});
  const char* list = R"([{"id":"p","n":0},{"id":"q","n":0}])";
  // Tags have no ids, but at this path the merge works tag by tag. Taking the list as one value,
  // as the plain lists under /s are, would let the undo at 30 drop the z that the other side added
  // at 20.
  const char* tags_path = "/record_entities/r1/record/tags";
  const MergeCase cases[] = {
      {"undo of a sibling field, local side undid", fields, fields,
       R"({"fields":{"custom_pin":"2","password":"p"}})", meta(), undo_password, changed_pin,
       R"({"fields":{"custom_pin":"2","password":"p"}})"},
      {"undo of a sibling field, remote side undid", fields,
       R"({"fields":{"custom_pin":"2","password":"p"}})", fields, meta(), changed_pin,
       undo_password, R"({"fields":{"custom_pin":"2","password":"p"}})"},
      {"undo of the same field still wins", fields,
       R"({"fields":{"custom_pin":"1","password":"q"}})", fields, meta(), changed_password,
       undo_password, fields},
      {"an undo older than the change of the same field loses", fields, fields,
       R"({"fields":{"custom_pin":"1","password":"q"}})", meta(),
       meta({{"/s/fields/password", st(10, 1, "b")}}), changed_password,
       R"({"fields":{"custom_pin":"1","password":"q"}})"},
      {"an undo still beats a removal of the same member", fields, fields,
       R"({"fields":{"custom_pin":"1"}})", meta(), undo_password, changed_password, fields},
      {"id-keyed list: an element restored again, another edited", list, list,
       R"([{"id":"p","n":0},{"id":"q","n":1}])", meta(), meta({{"/s/p", st(30, 3, "b")}}),
       meta({{"/s/q/n", st(20, 2, "a")}}), R"([{"id":"p","n":0},{"id":"q","n":1}])"},
      {"id-keyed list: another element removed", list, list, R"([{"id":"p","n":0}])", meta(),
       meta({{"/s/p/n", st(30, 3, "b")}}), meta({}, {{"/s/q", st(20, 2, "a")}}),
       R"([{"id":"p","n":0}])"},
      {"categories: a rename undone, another category renamed",
       R"([{"id":"c1","name":"x"},{"id":"c2","name":"y"}])",
       R"([{"id":"c1","name":"x"},{"id":"c2","name":"y"}])",
       R"([{"id":"c1","name":"x"},{"id":"c2","name":"z"}])", meta(),
       meta({{"/categories/c1/name", st(30, 3, "b")}}),
       meta({{"/categories/c2/name", st(20, 2, "a")}}),
       R"([{"id":"c1","name":"x"},{"id":"c2","name":"z"}])", "/categories"},
      {"templates: a field list element undone, another template changed",
       R"([{"id":"t1","fields":[{"key":"k"}]},{"id":"t2","name":"n"}])",
       R"([{"id":"t1","fields":[{"key":"k"}]},{"id":"t2","name":"n"}])",
       R"([{"id":"t1","fields":[{"key":"k"}]},{"id":"t2","name":"m"}])", meta(),
       meta({{"/templates/t1/fields", st(30, 3, "b")}}),
       meta({{"/templates/t2/name", st(20, 2, "a")}}),
       R"([{"id":"t1","fields":[{"key":"k"}]},{"id":"t2","name":"m"}])", "/templates"},
      {"reminders: one undone, another's time changed",
       R"([{"id":"m1","remind_at":"a"},{"id":"m2","remind_at":"b"}])",
       R"([{"id":"m1","remind_at":"a"},{"id":"m2","remind_at":"b"}])",
       R"([{"id":"m1","remind_at":"a"},{"id":"m2","remind_at":"c"}])", meta(),
       meta({{"/reminders/m1/remind_at", st(30, 3, "b")}}),
       meta({{"/reminders/m2/remind_at", st(20, 2, "a")}}),
       R"([{"id":"m1","remind_at":"a"},{"id":"m2","remind_at":"c"}])", "/reminders"},
      {"tags: a tag added and removed again, another added", R"(["x"])", R"(["x"])", R"(["x","z"])",
       meta(), meta({{tags_path, st(30, 3, "b")}}), meta({{tags_path, st(20, 2, "a")}}),
       R"(["x","z"])", tags_path},
      {"a scalar decided by the stamps of the same value", R"({"t":{"a":0}})", R"({"t":{"a":0}})",
       R"({"t":"text"})", meta(), meta({{"/s/t/a", st(30, 3, "b")}}),
       meta({{"/s/t", st(20, 2, "a")}}), R"({"t":{"a":0}})"},
  };
  for (const auto& c : cases) run(c);
}

// A copy that lacks a tag of the base's list removed it only when it had
// seen that list: one uploaded over it (never holding it) keeps it.
TEST(MergeJsonThreeWay, ATagGoesOnlyWhereASideSawTheListThatHeldIt) {
  const std::string tags = "/record_entities/r1/record/tags";
  SyncMetadata shared = meta({{tags, st(20, 2, "c")}});
  // replica_versions says up to which stamp of a device a copy has seen changes; here it covers
  // the list stamped by device "c", which is unrelated to the tag of the same name.
  shared.replica_versions = {{"c", st(20, 2, "c")}};
  const struct {
    const char* name;
    bool remote_saw_c;
    const char* want;
  } rows[] = {
      {"the other copy never held the list", false, R"(["a","c"])"},
      {"the other copy removed it", true, R"(["a"])"},
  };
  for (const auto& row : rows) {
    // The tags stamp of 30 is the same in both rows and newer than the shared 20, so it cannot
    // tell a removed tag from one that was not there.
    SyncMetadata remote = meta({{tags, st(30, 3, "b")}});
    remote.replica_versions = {{"b", st(30, 3, "b")}};
    // With this entry the copy had seen the list holding "c", so its absence is a removal. Without
    // it the tag is kept.
    if (row.remote_saw_c) remote.replica_versions["c"] = st(20, 2, "c");
    const json::Value got = merge_json_three_way(js(R"(["a","c"])"), js(R"(["a","c"])"),
                                                 js(R"(["a"])"), tags, {shared, shared, remote});
    EXPECT_EQ(got, js(row.want)) << row.name;
  }
}

TEST(MergeJsonThreeWay, RecordMovedToRecycleBinWhileEditedElsewhere) {
  const json::Value record = js(R"({"id":"r1","title":"old"})");
  json::Value edited = record;
  edited["title"] = "new";
  // The view puts active and recycled records in one list keyed by id, so a move to the bin shows
  // up as a change of location inside one element, not as a removal plus an addition.
  const json::Value base = record_entities_view(js(R"({"records":[{"id":"r1","title":"old"}]})"));
  const json::Value local = record_entities_view(js(
      R"({"records":[],"recycle_bin":[{"id":"r1","record":{"id":"r1","title":"old"},
          "reminders":[],"deleted_at":"2026-01-01T00:00:00.000000001Z",
          "purge_at":"2026-01-31T00:00:00Z"}]})"));
  const json::Value remote = record_entities_view(js(R"({"records":[{"id":"r1","title":"new"}]})"));
  const SyncMetadata base_meta = meta();
  // The two edits touch different members, so the title's 11 does not undo the move stamped 10.
  const SyncMetadata local_meta = meta({{"/record_entities/r1/location", st(10, 1, "l")}});
  const SyncMetadata remote_meta = meta({{"/record_entities/r1/record/title", st(11, 1, "r")}});
  const json::Value got = merge_json_three_way(base, local, remote, "/record_entities",
                                               {base_meta, local_meta, remote_meta});
  EXPECT_EQ(got, js(R"([{"id":"r1","location":"recycled","record":{"id":"r1","title":"new"},
                        "reminders":[],"deleted_at":"2026-01-01T00:00:00.000000001Z",
                        "purge_at":"2026-01-31T00:00:00Z"}])"));
}

// Both values must be arrays, every element must be an object with a text id, and at least one
// element must exist. Two empty lists give false, as nothing shows that they are keyed; one empty
// list does not spoil the other.
TEST(ArraysHaveStringIds, Table) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"[]", "[]", false},
      {"[]", R"([{"id":"a"}])", true},
      {R"([{"id":"a"}])", R"([{"id":"b","x":1}])", true},
      {R"([{"id":"a"}])", R"([{"id":1}])", false},
      {R"([{"id":"a"}])", R"([{"name":"a"}])", false},
      {R"([{"id":"a"}])", R"(["a"])", false},
      {R"([{"id":"a"}])", R"({"id":"a"})", false},
      {"null", R"([{"id":"a"}])", false},
  };
  for (const auto& [a, b, want] : cases) {
    EXPECT_EQ(arrays_have_string_ids(js(a), js(b)), want) << a << " " << b;
  }
}

// Six elements give two entries: 7, the numeric id and the object without an id are skipped, and
// the second "b" replaces the first. Entries come out sorted by id, with "a" ahead of "b" although
// "b" comes first in the array.
TEST(IndexArrayById, SkipsElementsWithoutTextIdsAndKeepsTheLastDuplicate) {
  const json::Value array =
      js(R"([{"id":"b","v":1},7,{"id":2},{"v":3},{"id":"a"},{"id":"b","v":2}])");
  const auto index = index_array_by_id(array);
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index[0].first, "a");
  EXPECT_EQ(*index[0].second, js(R"({"id":"a"})"));
  EXPECT_EQ(index[1].first, "b");
  EXPECT_EQ(*index[1].second, js(R"({"id":"b","v":2})"));
  EXPECT_TRUE(index_array_by_id(js(R"({"id":"a"})")).empty());
}

// An active record is wrapped, with the original under record and empty reminders and dates beside
// it. A bin entry keeps the members it has, extra ones included; location is overwritten with
// "recycled" even where it said "active", and absent members are not filled in.
TEST(RecordEntitiesView, Table) {
  // Containers that are not arrays, and entries without a text id, add nothing. Active records
  // come before recycled ones and the order is not sorted by id, as z before a shows.
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "[]"},
      {"{}", "[]"},
      {R"({"records":{"id":"a"},"recycle_bin":"x"})", "[]"},
      {R"({"records":[{"id":"a","title":"t"},{"id":5},"x",{"title":"no id"}]})",
       R"([{"id":"a","location":"active","record":{"id":"a","title":"t"},"reminders":[],
           "deleted_at":"","purge_at":""}])"},
      {R"({"recycle_bin":[{"id":"b","record":{"id":"b"},"reminders":[{"id":"m"}],
           "deleted_at":"d","purge_at":"p","extra":true},{"record":{}}]})",
       R"([{"id":"b","location":"recycled","record":{"id":"b"},"reminders":[{"id":"m"}],
           "deleted_at":"d","purge_at":"p","extra":true}])"},
      {R"({"records":[{"id":"z"}],"recycle_bin":[{"id":"a","location":"active"}]})",
       R"([{"id":"z","location":"active","record":{"id":"z"},"reminders":[],"deleted_at":"",
            "purge_at":""},{"id":"a","location":"recycled"}])"},
  };
  for (const auto& [document, want] : cases) {
    EXPECT_EQ(record_entities_view(js(document)), js(want)) << document;
  }
}

// Merging drops explicit null members from rebuilt objects, so the nulls in base would reveal a
// merge that edited it in place.
TEST(MergeJsonThreeWay, LeavesInputsAlone) {
  const json::Value base = js(R"({"a":[{"id":"x","n":null}],"n":null})");
  const json::Value local = js(R"({"a":[{"id":"y"}],"n":null})");
  const json::Value remote = js(R"({"a":[{"id":"z"}],"n":1})");
  const SyncMetadata m = meta();
  const json::Value got = merge_json_three_way(base, local, remote, "/s", {m, m, m});
  EXPECT_EQ(got, js(R"({"a":[{"id":"y"},{"id":"z"}],"n":1})"));
  EXPECT_EQ(base, js(R"({"a":[{"id":"x","n":null}],"n":null})"));
}

}  // namespace
}  // namespace quillmar
