// The read step against real daemons: two zarn-oss processes on one mgr
// stand-in hold osds 2 and 3 of a 2+1 group whose master osd 1 is this
// process. The block files are written into the daemons' ec trees; the read
// step asks the daemons' own read handler through their listeners, and one
// loop's columns must equal a direct ISA-L encode of the new content. One
// cluster start for the table.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "align_loop.h"
#include "align_rig.h"
#include "common/chunk_path.h"
#include "ec/align/ec_align_read.h"
#include "support/process/daemon_instance.h"

using namespace std::chrono_literals;

namespace {

DaemonOptions Peer(const std::string& name, uint32_t id, uint16_t osd) {
  DaemonOptions o;
  o.node_name = name;
  o.node_id = id;
  o.osd_ids = {osd};
  o.numa_tree = false;
  o.args = {"log_level=4", "interval_update_osd_states=600"};
  return o;
}

TEST(ECAlignReadDaemons, RealPeersServeTheReadStep) {
  TestDir top;
  StandInProcess mgr(ZARN_MGR_STAND_IN_BIN, top.path());
  // The test process is the group's master: listed as an oss node on
  // 127.0.0.1, so that the daemons serve its peer reads.
  ASSERT_TRUE(mgr.Start({"peer_oss_id=0", "osd_states=2:0:0,3:0:0", "extra_oss=99:1:1"})) << mgr.Log();
  std::vector<std::unique_ptr<DaemonInstance>> daemons;
  for (uint16_t osd : {2, 3}) {
    std::string d = top.path() + "/d" + std::to_string(osd);
    ::mkdir(d.c_str(), 0755);
    daemons.push_back(std::make_unique<DaemonInstance>(ZARN_OSS_BIN, d, mgr,
                                                       Peer("oss-" + std::to_string(osd), 40 + osd, osd)));
  }
  for (auto& d : daemons) ASSERT_TRUE(d->Start()) << d->why();
  for (auto& d : daemons) ASSERT_TRUE(d->WaitReady(60s)) << d->why() << d->Tail(60);

  // The group in this process: osd 1 local, osds 2 and 3 behind the daemons.
  AlignRig rig(2, 1);
  rig.Redirect(2, daemons[0]->port());
  rig.Redirect(3, daemons[1]->port());
  const uint32_t bs = 4096;
  struct Row {
    const char* name;
    uint32_t start;
    int64_t off, cnt;
    uint16_t warning;  // an osd the read step must decode around, 0 none
  };
  const std::vector<Row> rows = {
      {"inside one block", 0, 5000, 1000, 0},
      {"whole head and tail", 1, 1000, 20000, 0},
      {"recode head and tail", 2, 4096 + 100, 3996 + 8192 + 300, 0},
      {"decode around a peer in warning", 0, 1000, 20000, 3},
      {"beyond what the peers hold", 1, 30000, 20000, 0},
  };
  int i = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string chunk = "D" + std::to_string(i++);
    const std::string old = Pattern(32768, 31);
    rig.WriteChunk(chunk, old, bs, r.start);
    // The daemons' copies: their own ec trees get what the rig wrote for them.
    for (uint16_t osd : {2, 3}) {
      DaemonInstance& d = *daemons[osd - 2];
      PathInfo pi = AlignRig::Path();
      std::string path = d.osd(1) + "/ec/" + StorageTk::GetFileChunkPath(&pi, chunk);
      std::string dir = path.substr(0, path.rfind('/'));
      for (size_t at = 1; at <= dir.size(); ++at)
        if (at == dir.size() || dir[at] == '/') ::mkdir(dir.substr(0, at).c_str(), 0755);
      WriteWholeFile(path, ReadWholeFile(rig.FilePath(osd, chunk)));
    }
    rig.SetState(3, 0, r.warning == 3 ? 2 : 0);
    SessionLocalFile* file = rig.OpenMasterFile(chunk);
    NetMessage::RespCtx ctx;
    ECAlignRead ar(AlignRig::Params(chunk, r.off, r.cnt, bs, r.start), ctx, file);
    ASSERT_EQ(ar.LoadAlignData(), ZarnErr_OK) << daemons[0]->Tail(30) << daemons[1]->Tail(30);
    EXPECT_TRUE(LoopMatchesNewContent(rig, ar, bs, old, r.off, Pattern(static_cast<size_t>(r.cnt), 32)));
  }
  // Every read went to the daemons, none to the rig's own listeners, and
  // the peer in warning was decoded around.
  EXPECT_EQ(rig.AllReads(), 0u);
  for (auto& d : daemons)
    EXPECT_NE(d->Log().find("Received read msg=(fh=0#D0 "), std::string::npos) << d->Tail(30);
  EXPECT_NE(daemons[0]->Log().find("Received read msg=(fh=0#D3 "), std::string::npos);
  EXPECT_EQ(daemons[1]->Log().find("Received read msg=(fh=0#D3 "), std::string::npos);
  for (auto& d : daemons) EXPECT_EQ(d->Stop(30s), 0) << d->Tail(40);
}

}  // namespace
