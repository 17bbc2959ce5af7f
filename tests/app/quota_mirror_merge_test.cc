// The mirror master's project usage over real sockets: the master's figures
// come from the quotactl seam, its slave is a tools/fake_peer node that
// answers 2126 with chosen figures (or refuses, or stays silent), and the
// fetch goes the daemon's way (AskMirrorSlave, MsgLib::SendReqToOsd).
#include <linux/dqblk_xfs.h>
#include <linux/quota.h>

#include <cstdio>

#include "app/app_quota_queries.h"
#include "cluster/osd_rpc/osd_rpc_fixture.h"
#include "common/process_registry.h"
#include "common/quota_ctl.h"
#include "net/message/catalogue/quota_info_msgs.h"
#include "net/message/net_message_factory.h"
#include "quota/get_project_quota_data_msg_ex.h"
#include "support/log_capture.h"

namespace {

// Projects 77 and 78 on the master's XFS device: 4 and 40 blocks local.
class MasterDevice : public QuotaCtl {
 public:
  MasterDevice() { ProcessRegistry::Get().quota_ctl = this; }
  ~MasterDevice() override { ProcessRegistry::Get().quota_ctl = nullptr; }
  int Call(int cmd, const std::string&, uint32_t id, void* record) override {
    if ((cmd >> SUBCMDSHIFT) != Q_XGETQUOTA || (id != 77 && id != 78)) return ENOENT;
    auto* q = static_cast<fs_disk_quota*>(record);
    q->d_bcount = id == 77 ? 4 : 40;
    return 0;
  }
};

std::string Hex(const std::string& b) {
  std::string out;
  char two[3];
  for (unsigned char c : b) {
    snprintf(two, sizeof(two), "%02x", c);
    out += two;
  }
  return out;
}

ProjectQuotaRecord Rec(int64_t project, int64_t used, int64_t mixed) {
  ProjectQuotaRecord r;
  r.project_id = project;
  r.used_count = used;
  r.local_used = used;
  r.mixed_used = mixed;
  return r;
}

// A whole 2126 as the slave sends it.
std::string SlaveAnswer(int32_t result, std::list<ProjectQuotaRecord> records) {
  GetProjectQuotaDataRespMsg m;
  m.header.featureFlags = GetProjectQuotaDataRespMsg::kLocalFigures;
  m.result = result;
  m.records = std::move(records);
  std::string wire(m.MeasureMessage(), '\0');
  Encoder enc = m.EncodeMessage(wire.data(), static_cast<uint32_t>(wire.size()));
  EXPECT_FALSE(enc.Failed());
  return wire;
}

class QuotaMirrorMerge : public OsdRpcTest {
 protected:
  void SetUp() override {
    OsdRpcTest::SetUp();
    RegisterQuotaInfoAnswers(factory_);
    ProcessRegistry::Get().msg_factory.store(&factory_);
  }
  void TearDown() override {
    ProcessRegistry::Get().msg_factory.store(nullptr);
    OsdRpcTest::TearDown();
  }
  NetMessageFactory factory_;
};

TEST_F(QuotaMirrorMerge, LargerSideWinsAndAFailedFetchKeepsTheMaster) {
  struct Case {
    const char* name;
    std::vector<std::string> peer;
    std::vector<int64_t> used;  // per project after the merge
    int64_t mixed77;
    const char* log;
    size_t asks;  // a silent slave is asked again by the request library's one retry
  };
  const std::string larger = SlaveAnswer(0, {Rec(77, 9000, 5), Rec(78, 100, 0)});
  const Case cases[] = {
      {"per project the larger used_count wins with its figures",
       {"--answer", "2125=" + Hex(larger)},
       {9000, 20480},
       5,
       "",
       1},
      {"a slave that answers 1 leaves the master's figures",
       {"--answer", "2125=" + Hex(SlaveAnswer(1, {Rec(77, 9000, 5)}))},
       {2048, 20480},
       0,
       "Failed to get project quota space used. id=1, err=InternalError",
       1},
      {"a slave that does not answer leaves the master's figures",
       {"--silent", "2125"},
       {2048, 20480},
       0,
       "Failed to comm with osd for get projquota. id=1",
       2},
  };
  MasterDevice kernel;
  uint32_t node = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Osd 5 is local (the master), the slave osd lives on the peer node.
    const uint16_t slave_osd = static_cast<uint16_t>(node);
    FakePeerProcess& peer = AddPeer(node, {slave_osd}, c.peer);
    std::list<uint16_t> promoted;
    ASSERT_TRUE(mirror.SyncGroupsFromLists({1}, {OsdGroup{5, slave_osd}}, 999, nullptr, promoted));
    ++node;

    QuotaQueryEnv env;
    env.device_of = [](uint16_t osd) -> std::optional<QuotaBlockDevice> {
      if (osd != 5) return std::nullopt;
      return QuotaBlockDevice("/m", "/dev/master", QuotaBlockDeviceFsType_XFS, "/m/osd");
    };
    env.mirror_osd = [this](uint16_t g, bool slave) -> uint16_t {
      OsdGroup grp = mirror.group(g);
      return slave ? grp.slave : grp.master;
    };
    MirrorSlaveRoute route{&mirror, &osd_map, &nodes, 1000};
    env.ask_mirror_slave = [route](uint16_t g, GetProjectQuotaDataMsg& req,
                                   std::unique_ptr<GetProjectQuotaDataRespMsg>* resp) {
      return AskMirrorSlave(route, g, req, resp);
    };
    LogCapture log(LogInfo);
    GetProjectQuotaDataMsg req;
    req.id = 1;
    req.header.featureFlags = GetProjectQuotaDataMsg::kMirror;
    req.project_ids.own = {77, 78};
    std::list<ProjectQuotaRecord> out;
    EXPECT_EQ(GetProjectQuotaDataMsgEx::Answer(env, req, 100, &out), 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.front().used_count, c.used[0]);
    EXPECT_EQ(out.back().used_count, c.used[1]);
    EXPECT_EQ(out.front().mixed_used, c.mixed77);
    if (*c.log) {
      EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
    // The slave was asked for its own osd, with the slave bit added.
    auto reqs = peer.Lines("req");
    ASSERT_EQ(reqs.size(), c.asks);
    EXPECT_EQ(reqs[0].f["op"], GetProjectQuotaDataMsg::kOpcode);
    EXPECT_EQ(reqs[0].f["aux16"], slave_osd);
    const std::string sent = peer.Recorded(reqs[0].f["seq"], "msg");
    NetMessageHeader h;
    ASSERT_TRUE(NetMessageHeader::Parse(sent.data(), sent.size(), &h));
    EXPECT_EQ(h.featureFlags, GetProjectQuotaDataMsg::kMirror | GetProjectQuotaDataMsg::kSlave);
  }
}

}  // namespace
