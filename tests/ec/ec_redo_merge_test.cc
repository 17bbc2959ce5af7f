// The merge of a group's prepared-write reports: committed anywhere wins
// in any order, keys of one osd alone reach everyone, and which attributes
// are kept.
#include "ec/ec_redo_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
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
