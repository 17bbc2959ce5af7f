#include <gtest/gtest.h>

#include <thread>

#include "cluster/maps/pool.h"
#include "net/message/catalogue/quota_msgs.h"
#include "quota/exceeded_quota_per_osd.h"
#include "quota/set_exceeded_quota_msg_ex.h"
#include "support/log_capture.h"

namespace {

void Fill(ExceededQuotaStore& s, int32_t type, int32_t limit, std::list<uint32_t> ids) {
  s.UpdExceededQuota(&ids, type, limit);
}

TEST(ExceededQuotaStore, LookupOrderAndLimitForms) {
  ExceededQuotaStore s;
  Fill(s, QuotaDataType_USER, QuotaLimitType_INODE, {10});
  Fill(s, QuotaDataType_GROUP, QuotaLimitType_SIZE, {20});
  struct Case {
    uint32_t uid, gid;
    int32_t limit;  // 0: the two-argument form
    int want;
  };
  const Case cases[] = {
      {10, 20, 0, 2},  // user sets before group sets
      {10, 20, QuotaLimitType_SIZE, 3},
      {10, 20, QuotaLimitType_INODE, 2},
      {1, 20, 0, 3},
      {1, 2, 0, 0},
      {10, 20, 3, 0},
      {10, 20, -1, 0},
  };
  for (const auto& c : cases) {
    int got = c.limit == 0 ? s.IsQuotaExceeded(c.uid, c.gid) : s.IsQuotaExceeded(c.uid, c.gid, c.limit);
    EXPECT_EQ(got, c.want) << c.uid << "/" << c.gid << "/" << c.limit;
  }
  EXPECT_EQ(s.IsQuotaExceeded(10, 20, 0), 0);  // limit 0 selects nothing
}

TEST(ExceededQuotaStore, UpdateReplacesCollapsesAndCounts) {
  ExceededQuotaStore s;
  EXPECT_FALSE(s.SomeQuotaExceeded());
  Fill(s, QuotaDataType_USER, QuotaLimitType_SIZE, {5, 5, 3});
  std::list<uint32_t> out = {99};
  s.GetExceededQuota(&out, QuotaDataType_USER, QuotaLimitType_SIZE);
  EXPECT_EQ(out, (std::list<uint32_t>{99, 3, 5}));
  EXPECT_TRUE(s.SomeQuotaExceeded());
  Fill(s, QuotaDataType_NONE, QuotaLimitType_SIZE, {});  // selects nothing
  EXPECT_TRUE(s.SomeQuotaExceeded());
  Fill(s, QuotaDataType_USER, QuotaLimitType_SIZE, {});
  EXPECT_FALSE(s.SomeQuotaExceeded());
  EXPECT_STREQ(QuotaExceededText(3), "Group size quota exceeded.");
  EXPECT_STREQ(QuotaExceededText(7), "Unknown Type");
}

TEST(ExceededQuotaStore, ReadersSeeWholeSets) {
  ExceededQuotaStore s;
  std::list<uint32_t> a = {1, 2, 3}, b = {4, 5, 6};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) s.UpdExceededQuota(i % 2 ? &a : &b, QuotaDataType_USER, QuotaLimitType_SIZE);
    stop = true;
  });
  while (!stop) {
    std::list<uint32_t> out;
    s.GetExceededQuota(&out, QuotaDataType_USER, QuotaLimitType_SIZE);
    ASSERT_TRUE(out.empty() || out == a || out == b);
  }
  writer.join();
}

TEST(ExceededQuotaPerOsd, AddKeepsExistingAndLogsUnlessQuiet) {
  LogCapture log(LogInfo);
  ExceededQuotaPerOsd m;
  auto first = m.add(3, true);
  EXPECT_EQ(m.add(3, true), first);
  EXPECT_FALSE(log.Contains("already exists"));
  EXPECT_EQ(m.add(3, false), first);
  EXPECT_TRUE(log.Contains("Tried to add exceeded quota store, which already exists.osd_id=3"));
  auto held = m.get(3);
  m.remove(3);
  m.remove(3);
  EXPECT_EQ(m.get(3), nullptr);
  Fill(*held, QuotaDataType_USER, QuotaLimitType_SIZE, {1});  // a holder keeps it usable
  EXPECT_TRUE(held->SomeQuotaExceeded());
}

struct NoticeFixture {
  ExceededQuotaPerOsd stores;
  std::shared_ptr<Pool> pool = std::make_shared<Pool>(7, "p");
  SetExceededQuotaEnv env;
  NoticeFixture() {
    env.stores = &stores;
    env.get_pool = [this](uint16_t id) { return id == 7 ? pool : nullptr; };
    env.local_osds = [] { return std::list<uint16_t>{1, 2, 3}; };
  }
};

TEST(SetExceededQuotaNotice, Answers) {
  LogCapture log(LogInfo);
  NoticeFixture f;
  SetExceededQuotaMsg msg;
  msg.pool_id = 7;
  msg.quota_data_type = QuotaDataType_GROUP;
  msg.limit_type = QuotaLimitType_SIZE;
  msg.ids.own = {42};
  // Enforcement off: 1 and the configuration text, even for an empty list.
  EXPECT_EQ(SetExceededQuotaMsgEx::Apply(f.env, msg, "mgr1"), ZarnErr_InternalError);
  EXPECT_TRUE(log.Contains("The mgr on mgr1 has quota enforcement enabled, but not this oss"));
  f.stores.SetQuotaEnforcement(true);
  SetExceededQuotaMsg other = SetExceededQuotaMsg();
  other.pool_id = 8;
  EXPECT_EQ(SetExceededQuotaMsgEx::Apply(f.env, other, "mgr1"), ZarnErr_UnknownPool);
  // A pool none of whose osds is local changes nothing and answers 0.
  EXPECT_EQ(SetExceededQuotaMsgEx::Apply(f.env, msg, "mgr1"), ZarnErr_OK);

  // Osds 1 and 3 in the pool: 1 has a store and is updated, 3 has none: 15,
  // and the osd handled before keeps its new set.
  f.pool->AddOsd(1, 100);
  f.pool->AddOsd(3, 100);
  auto s1 = f.stores.add(1, true);
  EXPECT_EQ(SetExceededQuotaMsgEx::Apply(f.env, msg, "mgr1"), ZarnErr_UnknownOsd);
  EXPECT_EQ(s1->IsQuotaExceeded(0, 42), ExceededQuotaStore::kGroupSpace);
  f.stores.add(3, true);
  msg.ids.own.clear();
  EXPECT_EQ(SetExceededQuotaMsgEx::Apply(f.env, msg, "mgr1"), ZarnErr_OK);
  EXPECT_FALSE(s1->SomeQuotaExceeded());
}

}  // namespace
