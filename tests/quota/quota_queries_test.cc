// The two usage query handlers over a scripted environment and the kernel
// stand-in: device selection, the range and list bounds, the send-buffer
// cut, the project target resolution, the multiplier and the mirror merge.
#include <gtest/gtest.h>

#include <memory>

#include "fake_quota_ctl.h"
#include "quota/get_project_quota_data_msg_ex.h"
#include "quota/get_quota_info_msg_ex.h"
#include "support/log_capture.h"

namespace {

const QuotaBlockDevice kExt("/m1", "/dev/ext", QuotaBlockDeviceFsType_EXTX, "/m1/osd");
const QuotaBlockDevice kXfs("/m2", "/dev/xfs", QuotaBlockDeviceFsType_XFS, "/m2/osd");

// Local osds 1 (ext4) and 2 (xfs); mirror group 10 = 2/30, standby 20 =
// master 1, EC group 40 = master 2.
struct Env : QuotaQueryEnv {
  Env() {
    all_devices = [] { return std::map<uint16_t, QuotaBlockDevice>{{1, kExt}, {2, kXfs}}; };
    device_of = [](uint16_t osd) -> std::optional<QuotaBlockDevice> {
      if (osd == 1) return kExt;
      if (osd == 2) return kXfs;
      return std::nullopt;
    };
    inode_support = [] { return QuotaInodeSupport_SUPPORTED; };
    mirror_osd = [](uint16_t g, bool slave) -> uint16_t { return g == 10 ? (slave ? 30 : 2) : 0; };
    standby_master = [](uint16_t g) -> uint16_t { return g == 20 ? 1 : 0; };
    ec_master = [](uint16_t g) -> uint16_t { return g == 40 ? 2 : 0; };
    ask_mirror_slave = [this](uint16_t group, GetProjectQuotaDataMsg& req,
                              std::unique_ptr<GetProjectQuotaDataRespMsg>* resp) -> ZarnErr {
      asked.push_back({group, req.header.featureFlags});
      if (slave_err != ZarnErr_OK) return slave_err;
      auto a = std::make_unique<GetProjectQuotaDataRespMsg>();
      a->result = slave_result;
      a->records = slave_records;
      *resp = std::move(a);
      return ZarnErr_OK;
    };
  }
  std::vector<std::pair<uint16_t, uint16_t>> asked;
  ZarnErr slave_err = ZarnErr_OK;
  int32_t slave_result = 0;
  std::list<ProjectQuotaRecord> slave_records;
};

std::unique_ptr<GetQuotaInfoMsg> Query(int32_t query, int32_t selection, uint16_t osd = 0) {
  auto p = std::make_unique<GetQuotaInfoMsg>();
  GetQuotaInfoMsg& m = *p;
  m.query_type = query;
  m.type = QuotaDataType_USER;
  m.target_selection = selection;
  m.target_osd_id = osd;
  return p;
}

TEST(GetQuotaInfo, SelectionsAndSupport) {
  Env env;
  FakeQuotaCtl k;
  k.Ext(USRQUOTA, "/dev/ext", 7, 100, 1);
  k.Xfs(USRQUOTA, "/dev/xfs", 7, 2, 1);
  struct Case {
    const char* name;
    int32_t selection;
    uint16_t osd;
    int32_t support;
    uint64_t size;  // of the one record; 0 for none
  };
  const Case cases[] = {
      {"all local osds", QuotaTargetSelection_ALL, 0, 1, 100 + 1024},
      {"one osd", QuotaTargetSelection_SINGLE, 2, 1, 1024},
      {"one osd by alias", QuotaTargetSelection_SINGLE_ALIAS, 1, 1, 100},
      {"an osd that is not local", QuotaTargetSelection_SINGLE, 9, 0, 0},
      {"an unknown selection", 7, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(LogWarn);
    auto q = Query(QuotaQueryType_SINGLE_ID, c.selection, c.osd);
    GetQuotaInfoMsg& m = *q;
    m.id_range_start = 7;
    int32_t support = -1;
    std::list<QuotaData> out;
    GetQuotaInfoMsgEx::Collect(env, m, 100, &support, &out);
    EXPECT_EQ(support, c.support);
    if (c.size == 0) {
      EXPECT_TRUE(out.empty());
      EXPECT_TRUE(log.Contains("No quota block devices"));
    } else {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out.front().size, c.size);
    }
  }
}

TEST(GetQuotaInfo, LongRangesAndListsAndBigAnswersAreCut) {
  Env env;
  env.max_ids = 10;
  env.all_devices = [] { return std::map<uint16_t, QuotaBlockDevice>{{1, kExt}}; };
  FakeQuotaCtl k;
  for (uint32_t id = 0; id < 40; ++id) k.Ext(USRQUOTA, "/dev/ext", id, 1, 1);
  {
    LogCapture log(LogWarn);
    auto q = Query(QuotaQueryType_ID_RANGE, QuotaTargetSelection_ALL);
    GetQuotaInfoMsg& m = *q;
    m.id_range_start = 5;
    m.id_range_end = 4294967295u;
    int32_t support = 0;
    std::list<QuotaData> out;
    GetQuotaInfoMsgEx::Collect(env, m, 100, &support, &out);
    EXPECT_EQ(out.size(), 10u);
    EXPECT_EQ(out.back().id, 14u);
    EXPECT_EQ(k.calls.size(), 10u);
    EXPECT_TRUE(log.Contains("asked=5..4294967295, served=5..14")) << log.Text();
  }
  {
    auto q = Query(QuotaQueryType_ID_RANGE, QuotaTargetSelection_ALL);
    GetQuotaInfoMsg& m = *q;
    m.id_range_start = 0;
    m.id_range_end = 9;  // exactly the bound: not cut
    int32_t support = 0;
    std::list<QuotaData> out;
    GetQuotaInfoMsgEx::Collect(env, m, 100, &support, &out);
    EXPECT_EQ(out.size(), 10u);
  }
  {
    LogCapture log(LogWarn);
    auto q = Query(QuotaQueryType_ID_LIST, QuotaTargetSelection_ALL);
    GetQuotaInfoMsg& m = *q;
    for (uint32_t id = 20; id < 35; ++id) m.id_list.own.push_back(id);
    int32_t support = 0;
    std::list<QuotaData> out;
    GetQuotaInfoMsgEx::Collect(env, m, 4, &support, &out);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out.front().id, 20u);
    EXPECT_TRUE(log.Contains("asked=15, served=10"));
    EXPECT_TRUE(log.Contains("records=10, sent=4"));
  }
}

std::unique_ptr<GetProjectQuotaDataMsg> ProjectQuery(uint16_t id, uint16_t bits, std::list<uint64_t> ids) {
  auto m = std::make_unique<GetProjectQuotaDataMsg>();
  m->id = id;
  m->header.featureFlags = bits;
  m->project_ids.own = std::move(ids);
  return m;
}

TEST(GetProjectQuotaData, TargetsMultiplierAndFailures) {
  FakeQuotaCtl k;
  k.Xfs(PRJQUOTA, "/dev/xfs", 77, 4, 0);
  k.Xfs(PRJQUOTA, "/dev/xfs", 100000077, 2, 0);
  k.Fail(QCMD(Q_XGETQUOTA, PRJQUOTA), "/dev/xfs", 5, ENOENT);
  k.Fail(QCMD(Q_XGETQUOTA, PRJQUOTA), "/dev/xfs", 100000005, ENOENT);
  k.Fail(QCMD(Q_XGETQUOTA, PRJQUOTA), "/dev/ext", 77, ENOSYS);
  struct Case {
    const char* name;
    uint16_t id, bits;
    int32_t multiplier;
    std::list<uint64_t> ids;
    int32_t result;
    std::vector<int64_t> local, mixed;
    const char* log;
  };
  const Case cases[] = {
      {"plain osd", 2, 0, 1, {77, 5}, 0, {2048, 0}, {1024, 0}, ""},
      {"empty list", 2, 0, 1, {}, 0, {}, {}, ""},
      {"mirror slave asked directly", 10, 0x1 | 0x8, 1, {77}, 1, {}, {}, "osd_id=30"},
      {"standby group", 20, 0x4, 1, {77}, 1, {}, {}, "Failed to get local project quota space used"},
      {"erasure-coded group triples", 40, 0x10, 3, {77}, 0, {6144}, {3072}, ""},
      {"an unmapped group", 99, 0x1 | 0x8, 1, {77}, 1, {}, {}, "osd_id=0"},
      {"an osd that is not local", 9, 0, 1, {77}, 1, {}, {}, "osd_id=9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    LogCapture log(LogWarn);
    auto q = ProjectQuery(c.id, c.bits, c.ids);
    GetProjectQuotaDataMsg& m = *q;
    m.multiplier = c.multiplier;
    std::list<ProjectQuotaRecord> out;
    EXPECT_EQ(GetProjectQuotaDataMsgEx::Answer(env, m, 100, &out), c.result);
    if (c.result == 0) {
      ASSERT_EQ(out.size(), c.local.size());
      auto r = out.begin();
      for (size_t i = 0; i < c.local.size(); ++i, ++r) {
        EXPECT_EQ(r->local_used, c.local[i]);
        EXPECT_EQ(r->mixed_used, c.mixed[i]);
        EXPECT_EQ(r->used_count, c.local[i]);
      }
    }
    if (*c.log) {
      EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
    EXPECT_TRUE(env.asked.empty());  // none of these forwards
  }
}

ProjectQuotaRecord Rec(int64_t project, int64_t used, int64_t local, int64_t mixed) {
  ProjectQuotaRecord r;
  r.project_id = project;
  r.used_count = used;
  r.local_used = local;
  r.s3_used = 1;
  r.mixed_used = mixed;
  return r;
}

TEST(GetProjectQuotaData, MirrorMergeKeepsTheLargerSide) {
  FakeQuotaCtl k;
  k.unlisted_err = ENOENT;
  k.Xfs(PRJQUOTA, "/dev/xfs", 77, 4, 0);  // 2048 on the master
  k.Xfs(PRJQUOTA, "/dev/xfs", 78, 40, 0);  // 20480 on the master
  struct Case {
    const char* name;
    std::function<void(Env&)> slave;
    std::vector<int64_t> used;
    const char* log;
  };
  const Case cases[] = {
      {"per project the larger side wins with its figures",
       [](Env& e) {
         e.slave_records = {Rec(77, 9000, 9000, 5), Rec(78, 100, 100, 0)};
       },
       {9000, 20480},
       ""},
      {"a shorter slave list pairs by position",
       [](Env& e) { e.slave_records = {Rec(77, 3000, 3000, 0)}; },
       {3000, 20480},
       ""},
      {"a refusing slave leaves the local figures",
       [](Env& e) {
         e.slave_result = 1;
         e.slave_records = {Rec(77, 9000, 9000, 5)};
       },
       {2048, 20480},
       "id=10, err=InternalError"},
      {"no answer leaves the local figures",
       [](Env& e) { e.slave_err = ZarnErr_RpcSendFailed; },
       {2048, 20480},
       "Failed to comm with osd for get projquota. id=10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    c.slave(env);
    LogCapture log(LogInfo);
    auto q = ProjectQuery(10, 0x1, {77, 78});
    GetProjectQuotaDataMsg& m = *q;
    std::list<ProjectQuotaRecord> out;
    EXPECT_EQ(GetProjectQuotaDataMsgEx::Answer(env, m, 100, &out), 0);
    ASSERT_EQ(env.asked.size(), 1u);
    EXPECT_EQ(env.asked[0], (std::pair<uint16_t, uint16_t>{10, 0x1 | 0x8}));
    EXPECT_EQ(m.header.featureFlags, 0x1);  // the request itself is left as it came
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.front().used_count, c.used[0]);
    EXPECT_EQ(out.back().used_count, c.used[1]);
    if (c.used[0] == 9000) {
      EXPECT_EQ(out.front().mixed_used, 5);
      EXPECT_EQ(out.front().s3_used, 1);
    }
    if (*c.log) {
      EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
  }
}

TEST(GetProjectQuotaData, AnswerBeyondTheSendBufferIsCutAndFails) {
  Env env;
  FakeQuotaCtl k;
  k.unlisted_err = ENOENT;
  auto q = ProjectQuery(2, 0, {1, 2, 3, 4});
  GetProjectQuotaDataMsg& m = *q;
  std::list<ProjectQuotaRecord> out;
  LogCapture log(LogWarn);
  EXPECT_EQ(GetProjectQuotaDataMsgEx::Answer(env, m, 3, &out), 1);
  EXPECT_EQ(out.size(), 3u);
  EXPECT_TRUE(log.Contains("records=4, sent=3"));
}

}  // namespace
