// App::GetWorkInfo over records set by hand: which records give rows, the
// threshold, and the records of workers that are gone.
#include <climits>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_modules.h"
#include "common/work.h"
#include "common/work_info.h"

// Outside the anonymous namespace, so its recorded name reads plainly.
class TextWork : public DummyWork {
 public:
  std::string ToStr() const override { return "resync dir 7"; }
};

namespace {

TEST(AppWorkTable, BusyRecordsOnlyAtOrAboveTheThreshold) {
  AppModules m(1, {});  // not started: no worker has a record yet
  App& app = m.app();
  auto idle = std::make_shared<WorkInfo>(1, "idle1");
  auto busy = std::make_shared<WorkInfo>(3, "worker3");
  auto gone = std::make_shared<WorkInfo>(0, "gone1");
  for (const auto& r : {idle, busy, gone}) app.AddWorkInfo(r);
  {
    TextWork w;
    w.SetWorkInfo(busy);
    TextWork g;
    g.SetWorkInfo(gone);
  }
  gone.reset();

  std::vector<std::string> header = {"stale"};
  std::list<std::vector<std::string>> rows;
  app.GetWorkInfo(0, header, rows);
  EXPECT_EQ(header,
            (std::vector<std::string>{"start_time", "name", "osd", "op_type", "used_ms", "details", "from"}));
  ASSERT_EQ(rows.size(), 1u);
  const auto& r = rows.front();
  ASSERT_EQ(r.size(), 7u);
  EXPECT_FALSE(r[0].empty());
  EXPECT_EQ(r[1], "worker3");
  EXPECT_EQ(r[2], "3");
  EXPECT_EQ(r[3], "TextWork");
  // Without a message: the work's own text and no peer.
  EXPECT_EQ(r[5], "resync dir 7");
  EXPECT_EQ(r[6], "");
  // The gone worker's record left the list during that listing.
  EXPECT_EQ(app.LiveWorkInfos().size(), 2u);

  // A threshold no work reaches (the query's -1 taken as unsigned) appends
  // nothing to what the caller had.
  app.GetWorkInfo(UINT_MAX, header, rows);
  EXPECT_EQ(rows.size(), 1u);
  busy->set_not_running();
  rows.clear();
  app.GetWorkInfo(0, header, rows);
  EXPECT_TRUE(rows.empty());
}

}  // namespace
