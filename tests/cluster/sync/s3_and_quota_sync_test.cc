#include <gtest/gtest.h>

#include "cluster/sync/exceeded_quota_sync.h"
#include "cluster/sync/s3_config_sync.h"
#include "fake_mgr_requester.h"
#include "net/message/catalogue/quota_msgs.h"
#include "net/message/catalogue/s3_config_msgs.h"
#include "net/message/plain_resp_msgs.h"
#include "support/log_capture.h"

namespace {

struct S3Mgr {
  std::list<uint32_t> bids = {1};
  std::list<S3BucketCfg> buckets;
  std::list<uint32_t> tids;
  std::list<S3TieringCfg> tierings;
  std::list<S3LinkCfg> links;
  uint16_t asked_features = 0;
  S3Mgr() {
    S3BucketCfg c;
    c.bucket_id = 1;
    c.bucket_name = "bk";
    c.access = "AKIA-SEEDED-ACCESS";
    c.secret = "SEEDED-SECRET-TEXT";
    c.token = "SEEDED-TOKEN-TEXT";
    buckets.push_back(c);
  }
  void Install(FakeMgrRequester& mgr) {
    mgr.On<GetS3InfoRespMsg>([this](const NetMessage& req) {
      asked_features = req.header.featureFlags;
      auto a = std::make_unique<GetS3InfoRespMsg>();
      a->bucketIds.ref = &bids;
      a->buckets.ref = &buckets;
      a->tieringIds.ref = &tids;
      a->tierings.ref = &tierings;
      a->links.ref = &links;
      return a;
    });
  }
};

TEST(S3ConfigSync, DownloadLogsNoSecretAndFillsStore) {
  LogCapture log(LogCtx);
  Logger::logger_->SetAllLogLevels(LogCtx);
  FakeMgrRequester mgr;
  S3Mgr m;
  m.Install(mgr);
  s3::S3Store store;
  ASSERT_TRUE(S3ConfigSync::UpdateS3Configs(mgr, store));
  EXPECT_EQ(m.asked_features, 0x32);
  EXPECT_EQ(store.GetS3BucketCfg(1).secret, "SEEDED-SECRET-TEXT");
  EXPECT_TRUE(log.Contains("Updated s3 info from mgr=mgr.m1.1"));
  EXPECT_TRUE(log.Contains("bcfg="));
  EXPECT_FALSE(log.Contains("SEEDED"));
  EXPECT_FALSE(log.Contains("AKIA"));
}

TEST(S3ConfigSync, FailuresLeaveTheStore) {
  LogCapture log(LogWarn);
  FakeMgrRequester mgr;
  S3Mgr m;
  m.Install(mgr);
  s3::S3Store store;
  ASSERT_TRUE(S3ConfigSync::UpdateS3Configs(mgr, store));
  mgr.scripts.clear();
  EXPECT_FALSE(S3ConfigSync::UpdateS3Configs(mgr, store));
  EXPECT_TRUE(log.Contains("Failed to fetchS3Info node = mgr.m1.1"));
  EXPECT_TRUE(log.Contains("Failed to fetch s3 info from mgr=mgr.m1.1"));
  mgr.present = false;
  EXPECT_FALSE(S3ConfigSync::UpdateS3Configs(mgr, store));
  EXPECT_TRUE(log.Contains("Failed to ref mgr"));
  EXPECT_TRUE(store.checkS3BucketCfg(1));
}

TEST(S3ConfigSync, ReportSendsEveryStateAlsoNone) {
  FakeMgrRequester mgr;
  std::map<uint32_t, uint8_t> seen = {{99, 99}};
  int32_t answer = 0;
  mgr.On<S3BucketStateRespMsg>([&](const NetMessage& r) {
    seen = static_cast<const S3BucketStateMsg&>(r).states;
    return std::make_unique<S3BucketStateRespMsg>(answer);
  });
  s3::S3Store store;
  EXPECT_TRUE(S3ConfigSync::ReportS3BucketState(mgr, store, 5));
  EXPECT_TRUE(seen.empty());
  store.UpdateS3BucketState(3, S3BucketState_Down);
  answer = 1;
  EXPECT_FALSE(S3ConfigSync::ReportS3BucketState(mgr, store, 5));
  EXPECT_EQ(seen, (std::map<uint32_t, uint8_t>{{3, S3BucketState_Down}}));
}

// A mgr holding exceeded lists per (type, limit), with a result per list.
struct QuotaMgr {
  std::map<std::pair<int32_t, int32_t>, std::list<uint32_t>> lists;
  std::map<std::pair<int32_t, int32_t>, uint32_t> results;
  std::set<std::pair<int32_t, int32_t>> unreachable;
  std::vector<std::pair<int32_t, int32_t>> asked;
  void Install(FakeMgrRequester& mgr) {
    mgr.On<RequestExceededQuotaRespMsg>(
        [this](const NetMessage& r) -> std::unique_ptr<RequestExceededQuotaRespMsg> {
          const auto& q = static_cast<const RequestExceededQuotaMsg&>(r);
          auto key = std::make_pair(q.quota_data_type, q.limit_type);
          asked.push_back(key);
          if (unreachable.count(key)) return nullptr;
          auto a = std::make_unique<RequestExceededQuotaRespMsg>();
          a->quota_data_type = q.quota_data_type;
          a->limit_type = q.limit_type;
          a->ids.own = lists[key];
          a->result = results.count(key) ? results[key] : 0;
          return a;
        });
  }
};

const auto kUserSpace = std::make_pair(int32_t{1}, int32_t{1});
const auto kGroupSpace = std::make_pair(int32_t{2}, int32_t{1});
const auto kGroupInodes = std::make_pair(int32_t{2}, int32_t{2});
const auto kUserInodes = std::make_pair(int32_t{1}, int32_t{2});

TEST(ExceededQuotaSync, NotSupportedSwitchesOffAfterOneRequest) {
  FakeMgrRequester mgr;
  QuotaMgr q;
  q.results[kUserSpace] = ZarnErr_NotSupported;
  q.Install(mgr);
  ExceededQuotaPerOsd stores;
  stores.add(1, true);
  stores.SetQuotaEnforcement(true);
  EXPECT_TRUE(ExceededQuotaSync::downloadExceedQuotaLists(mgr, stores, std::list<uint16_t>{1}));
  EXPECT_FALSE(stores.QuotaEnforcement());
  EXPECT_EQ(q.asked.size(), 1u);
}

TEST(ExceededQuotaSync, EnforcedAtMgrFillsFourSetsInOrder) {
  FakeMgrRequester mgr;
  QuotaMgr q;
  q.lists[kUserSpace] = {1};
  q.lists[kGroupSpace] = {2};
  q.lists[kGroupInodes] = {3};
  q.lists[kUserInodes] = {4};
  q.Install(mgr);
  ExceededQuotaPerOsd stores;
  auto s = stores.add(1, true);
  EXPECT_TRUE(ExceededQuotaSync::downloadExceedQuotaLists(mgr, stores, uint16_t{1}));
  EXPECT_TRUE(stores.QuotaEnforcement());
  EXPECT_EQ(q.asked,
            (std::vector<std::pair<int32_t, int32_t>>{kUserSpace, kGroupSpace, kGroupInodes, kUserInodes}));
  EXPECT_EQ(s->IsQuotaExceeded(1, 0), ExceededQuotaStore::kUserSpace);
  EXPECT_EQ(s->IsQuotaExceeded(0, 2), ExceededQuotaStore::kGroupSpace);
  EXPECT_EQ(s->IsQuotaExceeded(0, 3), ExceededQuotaStore::kGroupInodes);
  EXPECT_EQ(s->IsQuotaExceeded(4, 0), ExceededQuotaStore::kUserInodes);
}

TEST(ExceededQuotaSync, FailuresKeepSetsAndFail) {
  struct Case {
    const char* name;
    bool unreachable;  // else an error answer with an empty list
  };
  for (const Case c : {Case{"exchange fails", true}, Case{"error answer", false}}) {
    LogCapture log(LogWarn);
    FakeMgrRequester mgr;
    QuotaMgr q;
    q.lists[kUserSpace] = {1};
    q.lists[kGroupSpace] = {2};
    q.Install(mgr);
    ExceededQuotaPerOsd stores;
    auto s = stores.add(1, true);
    std::list<uint32_t> old = {30};
    s->UpdExceededQuota(&old, QuotaDataType_GROUP, QuotaLimitType_INODE);
    if (c.unreachable)
      q.unreachable.insert(kGroupInodes);
    else
      q.results[kGroupInodes] = ZarnErr_InternalError;
    EXPECT_FALSE(ExceededQuotaSync::downloadExceedQuotaLists(mgr, stores, uint16_t{1})) << c.name;
    EXPECT_EQ(s->IsQuotaExceeded(1, 0), ExceededQuotaStore::kUserSpace) << c.name;
    EXPECT_EQ(s->IsQuotaExceeded(0, 2), ExceededQuotaStore::kGroupSpace) << c.name;
    // The failed list keeps the set it had: no block is lifted by an error.
    EXPECT_EQ(s->IsQuotaExceeded(0, 30, QuotaLimitType_INODE), ExceededQuotaStore::kGroupInodes) << c.name;
    EXPECT_TRUE(log.Contains("Failed to fetch exceeded file number quota for groups inode")) << c.name;
    EXPECT_EQ(q.asked.size(), 3u) << c.name;
  }
}

TEST(ExceededQuotaSync, MissingStoreAndNoMgr) {
  LogCapture log(LogWarn);
  FakeMgrRequester mgr;
  QuotaMgr q;
  q.Install(mgr);
  ExceededQuotaPerOsd stores;
  stores.add(2, true);
  EXPECT_FALSE(ExceededQuotaSync::downloadExceedQuotaLists(mgr, stores, std::list<uint16_t>{1, 2}));
  EXPECT_TRUE(log.Contains("Failed to access exceeded quota store. osd_id=1"));
  EXPECT_EQ(q.asked.size(), 4u);  // osd 2 was still downloaded
  mgr.present = false;
  EXPECT_FALSE(ExceededQuotaSync::downloadExceedQuotaLists(mgr, stores, uint16_t{2}));
}

TEST(ExceededQuotaSync, ProjectSetReplacedEmptiedAndKept) {
  FakeMgrRequester mgr;
  std::list<uint64_t> ids = {7, 8, 7};
  mgr.On<ListProjectQuotaInfoRespMsg>([&](const NetMessage& r) {
    EXPECT_EQ(static_cast<const ListProjectQuotaInfoMsg&>(r).query_type, 5u);
    auto a = std::make_unique<ListProjectQuotaInfoRespMsg>();
    a->query_type = 5;
    a->project_ids.own = ids;
    return a;
  });
  ProjectQuotaSet set;
  ASSERT_TRUE(ExceededQuotaSync::UpdateExceedSpaceProjQuotaLists(mgr, set));
  EXPECT_EQ(set.Size(), 2u);
  EXPECT_TRUE(set.Contains(8));
  mgr.scripts.clear();
  LogCapture log(LogErr);
  EXPECT_FALSE(ExceededQuotaSync::UpdateExceedSpaceProjQuotaLists(mgr, set));
  EXPECT_TRUE(log.Contains("Communication with master mgr failed."));
  EXPECT_EQ(set.Size(), 2u);
  ids.clear();
  mgr.On<ListProjectQuotaInfoRespMsg>([&](const NetMessage&) {
    auto a = std::make_unique<ListProjectQuotaInfoRespMsg>();
    a->query_type = 5;
    return a;
  });
  ASSERT_TRUE(ExceededQuotaSync::UpdateExceedSpaceProjQuotaLists(mgr, set));
  EXPECT_EQ(set.Size(), 0u);
}

}  // namespace
