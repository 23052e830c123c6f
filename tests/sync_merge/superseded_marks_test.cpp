// The marks a merge leaves for a computer whose value lost: which ones a
// later merge or save drops, and how many a document keeps at most.
#include <gtest/gtest.h>

#include <string>

#include "sync_merge/replaced_values.h"

namespace quillmar {
namespace {

constexpr std::string_view kPath = "/record_entities/r-1/record/fields/password";
constexpr std::string_view kLocation = "/record_entities/r-1/location";

HlcStamp stamp(std::int64_t ms, std::string device) { return HlcStamp{ms, 1, std::move(device)}; }

// The loser's stamp, the winner's, and what the loser wrote later.
const HlcStamp kLost = stamp(1000, "loser");
const HlcStamp kWon = stamp(2000, "winner");
const HlcStamp kLater = stamp(3000, "loser");

// A side of a merge as the cases build it.
struct Side {
  bool marked = false;
  // The stamp it holds at the marked path, if any.
  std::optional<HlcStamp> at_path;
  // What it has seen of the loser.
  std::optional<HlcStamp> seen_of_loser;

  SyncMetadata metadata(std::string_view path) const {
    SyncMetadata m;
    if (marked) m.superseded.emplace(std::string(path), kLost);
    if (at_path) m.field_versions.emplace(std::string(path), *at_path);
    if (seen_of_loser) m.replica_versions.emplace("loser", *seen_of_loser);
    m.replica_versions.emplace("winner", kWon);
    return m;
  }
};

struct MarkCase {
  const char* name;
  std::string_view path;
  Side local;
  Side remote;
  std::string own;
  bool kept;
};

const MarkCase kMarkCases[] = {
    // The winner's copy and the loser's copy before it learned.
    {"LoserNotYetTold", kPath, {true, kWon, std::nullopt}, {false, kLost, kLost}, "winner", true},
    // The loser merges: it is told by this very merge.
    {"TheLoserMerging", kPath, {false, kLost, kLost}, {true, kWon, std::nullopt}, "loser", false},
    // A copy that saw the loser's stamp, holds the winner's and no mark.
    {"TheLoserMovedOn", kPath, {true, kWon, std::nullopt}, {false, kWon, kLater}, "winner", false},
    // A copy without the mark that never saw the loser's stamp.
    {"ACopyThatNeverSawIt",
     kPath,
     {true, kWon, std::nullopt},
     {false, kWon, std::nullopt},
     "x",
     true},
    // A record moved into the bin: the loser's copy never holds the move's
    // stamp until it took the result in.
    {"BinnedLoserNotYetTold",
     kLocation,
     {true, kWon, std::nullopt},
     {false, kLost, kLater},
     "x",
     true},
    {"BinnedLoserMovedOn",
     kLocation,
     {true, kWon, std::nullopt},
     {false, kWon, kLater},
     "x",
     false},
};

class SupersededMarks : public ::testing::TestWithParam<MarkCase> {};

TEST_P(SupersededMarks, AMergeKeepsOnlyTheMarksStillNeeded) {
  const MarkCase& c = GetParam();
  const SyncMetadata local = c.local.metadata(c.path);
  const SyncMetadata remote = c.remote.metadata(c.path);
  SyncMetadata merged;
  merged.superseded.emplace(std::string(c.path), kLost);
  merged.field_versions.emplace(std::string(c.path), kWon);
  prune_superseded_marks(merged, local, remote, c.own);
  EXPECT_EQ(merged.superseded.contains(std::string(c.path)), c.kept);
}

INSTANTIATE_TEST_SUITE_P(Cases, SupersededMarks, ::testing::ValuesIn(kMarkCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SupersededMarksAtSave, OnlyTheOwnMarksOfValuesTakenInGo) {
  SyncMetadata m;
  const std::string taken_in = "/record_entities/r-1/record/title";
  const std::string still_held = "/record_entities/r-2/record/title";
  const std::string others = "/record_entities/r-3/record/title";
  // A category removed after the loser's change: its stamp stays as history.
  const std::string removed = "/categories/cat-1/name";
  const std::string removed_before = "/categories/cat-2/name";
  m.superseded = {{taken_in, kLost},
                  {still_held, kLost},
                  {others, stamp(1000, "winner")},
                  {removed, kLost},
                  {removed_before, kLost}};
  m.field_versions = {
      {taken_in, kWon}, {still_held, kLost}, {removed, kLost}, {removed_before, kLost}};
  m.tombstones = {{"/categories/cat-1", kWon}, {"/categories/cat-2", stamp(500, "winner")}};
  drop_told_superseded_marks(m, "loser");
  EXPECT_FALSE(m.superseded.contains(taken_in));
  EXPECT_TRUE(m.superseded.contains(still_held));
  EXPECT_TRUE(m.superseded.contains(others));
  EXPECT_FALSE(m.superseded.contains(removed));
  EXPECT_TRUE(m.superseded.contains(removed_before));
}

TEST(SupersededMarksAtSave, ADocumentKeepsTheNewestUpToTheLimit) {
  SyncMetadata m;
  const std::size_t count = kSupersededMarksLimit + 40;
  for (std::size_t i = 0; i < count; ++i) {
    m.superseded.emplace("/record_entities/r-" + std::to_string(i) + "/record/title",
                         stamp(static_cast<std::int64_t>(1000 + i), "other"));
  }
  drop_told_superseded_marks(m, "loser");
  ASSERT_EQ(m.superseded.size(), kSupersededMarksLimit);
  for (const auto& [path, kept] : m.superseded) EXPECT_GE(kept.wall_time_ms, 1040) << path;

  SyncMetadata merged = m;
  for (std::size_t i = 0; i < 10; ++i) {
    merged.superseded.emplace("/record_entities/n-" + std::to_string(i) + "/record/title",
                              stamp(static_cast<std::int64_t>(5000 + i), "other"));
  }
  prune_superseded_marks(merged, SyncMetadata{}, SyncMetadata{}, "loser");
  EXPECT_EQ(merged.superseded.size(), kSupersededMarksLimit);
  EXPECT_TRUE(merged.superseded.contains("/record_entities/n-0/record/title"));
}

}  // namespace
}  // namespace quillmar
