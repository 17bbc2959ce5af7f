// The merge of a group's prepared-write reports: committed anywhere wins
// in any order, keys of one osd alone reach everyone, and which attributes
// are kept.
#include "ec/ec_redo_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

SettableFileAttribs At(int64_t mtime, uint32_t mode) {
  SettableFileAttribs a;
  a.mtime_sec = mtime;
  a.mode = mode;
  return a;
}

}  // namespace

TEST(ECRedoMerge, DecisionsDoNotDependOnTheOrderOfReports) {
  // k1 prepared locally, committed on one slave; k2 prepared everywhere it
  // is known; k3 reported by one slave only; k4 committed with stray upper
  // bytes in its status word.
  const std::vector<ECPrepStatusRecordContents> reports = {
      {{"k1", {2, 0, 1}}, {"k2", {2, 0, 1}}},
      {{"k1", {3, 0, 1}}, {"k2", {2, 0, 1}}},
      {{"k3", {2, 0, 1}}, {"k4", {0x7f03, 0, 1}}},
  };
  const ECRedoOpMap want = {{"k1", 1}, {"k2", 0}, {"k3", 0}, {"k4", 1}};
  std::vector<size_t> order = {0, 1, 2};
  do {
    ECRedoOpMap ops;
    SettableFileAttribs merged;
    for (size_t i : order) MergeECRedoStatus(reports[i], {}, ops, merged);
    EXPECT_EQ(ops, want) << order[0] << order[1] << order[2];
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(ECRedoMerge, TheLatestAttributesAreKeptTheFirstOfEquals) {
  struct Case {
    const char* what;
    std::vector<SettableFileAttribs> reports;
    SettableFileAttribs want;
  };
  const Case cases[] = {
      {"latest wins", {At(10, 1), At(30, 2), At(20, 3)}, At(30, 2)},
      {"first of equals", {At(30, 1), At(30, 2)}, At(30, 1)},
      {"no time never replaces zero", {At(0, 1), At(-5, 2)}, SettableFileAttribs{}},
      {"no time after a real one", {At(7, 1), At(0, 2)}, At(7, 1)},
  };
  for (const Case& c : cases) {
    ECRedoOpMap ops;
    SettableFileAttribs merged;
    for (const SettableFileAttribs& a : c.reports) MergeECRedoStatus({}, a, ops, merged);
    EXPECT_EQ(merged, c.want) << c.what;
    EXPECT_TRUE(ops.empty()) << c.what;
  }
}

TEST(ECRedoMerge, RowsOfAReplayedWriteOnOsdsWithoutItsRecord) {
  // A 4+2 group, indexes 0..5, the master at index 0. "w" is replayed,
  // "d" dropped. By default the write changes every column.
  struct Case {
    const char* name;
    std::vector<std::set<std::string>> reported;
    std::vector<bool> usable;
    std::set<size_t> untouched;  // columns the write leaves alone
    std::vector<size_t> targets;
    std::vector<size_t> sources;  // empty: no rebuild
    bool resync;
    std::vector<size_t> spares = {};  // further osds that can serve
  };
  const std::set<std::string> w = {"w"};
  const std::set<std::string> none;
  const std::vector<bool> all(6, true);
  const Case cases[] = {
      {"everyone holds it", {w, w, w, w, w, w}, all, {}, {}, {}, false},
      {"the master lacks it", {none, w, w, w, w, w}, all, {}, {0}, {1, 2, 3, 4}, false, {5}},
      {"a slave lacks it: master first among the sources",
       {w, w, none, w, w, w},
       all,
       {},
       {2},
       {0, 1, 3, 4},
       false,
       {5}},
      {"two lack it", {none, w, w, none, w, w}, all, {}, {0, 3}, {1, 2, 4, 5}, false},
      {"an untouched column needs nothing and serves as a source",
       {w, none, none, w, w, none},
       all,
       {1},
       {2, 5},
       {0, 1, 3, 4},
       false},
      {"a bad osd is neither target nor source",
       {w, none, w, w, w, w},
       {true, true, true, false, true, true},
       {},
       {1},
       {0, 2, 4, 5},
       false},
      {"untouched columns beyond k wait as spares",
       {w, none, none, none, w, none},
       all,
       {1, 2, 3},
       {5},
       {0, 1, 2, 3},
       false,
       {4}},
      {"fewer than k can serve: marked for resync",
       {none, w, w, none, w, none},
       {true, true, true, true, true, false},
       {},
       {0, 3},
       {},
       true},
  };
  const ECRedoOpMap ops = {{"d", ECRedoOp_Drop}, {"w", ECRedoOp_Replay}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto touched = [&](size_t i, const std::string&) { return c.untouched.count(i) == 0; };
    const ECRowRebuildPlan plan = PlanRowRebuilds(ops, c.reported, c.usable, 0, 4, touched);
    const std::vector<ECRowRebuild>& got = c.resync ? plan.resync : plan.rebuilds;
    EXPECT_TRUE((c.resync ? plan.rebuilds : plan.resync).empty());
    if (c.targets.empty()) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].key, "w");
    EXPECT_EQ(got[0].targets, c.targets);
    if (!c.resync) {
      EXPECT_EQ(got[0].sources, c.sources);
      EXPECT_EQ(got[0].spares, c.spares);
    }
  }
}
