// The commit of erasure-coded writes through real daemons when a member
// misbehaves. Group 1 (2+1) is osd 11 (the master, daemon 0), osd 12 (a
// real slave, daemon 1) and osd 13, served by a scripted slave in this
// process at an address the stand-in lists as oss node 90. Each row's write
// is followed by a good write on the same client connection. Then the test
// itself plays the master of the real slave and goes away while the slave
// waits for DoCommit: the slave keeps its share in a temp file with a
// status-2 record, finds them again after a restart, and the next write to
// the chunk is refused. One cluster start.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/chunk_path.h"
#include "common/socket_tk.h"
#include "daemon/ec/ec_scripted_slave.h"
#include "net/sock/socket_exception.h"
#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"
#include "support/process/ec_layout.h"
#include "tools/common/ec_write_client.h"

using namespace std::chrono_literals;

namespace {

constexpr uint32_t kBs = 4096;
constexpr int kWordWaitMs = 2000;

PathInfo ThePath() {
  PathInfo p;
  p.parentEntryId = "commitparent";
  return p;
}

ECWriteTarget Target() {
  ECWriteTarget t;
  t.group = 1;
  t.block_size = kBs;
  t.path_info = ThePath();
  return t;
}

class ECCommitDaemons : public ::testing::Test {
 protected:
  void SetUp() override {
    ECLayout six = ECLayoutSixByOne("commit");
    layout_.own_addrs = six.own_addrs;
    layout_.why_shared = six.why_shared;
    layout_.daemons = {six.daemons[0], six.daemons[1]};
    layout_.daemons[0].osd_ids = {11};
    layout_.daemons[1].osd_ids = {12};
    // A slave that never sends its word costs the master its word wait; the
    // rows end in seconds with a short one.
    for (DaemonOptions& d : layout_.daemons)
      for (std::string& e : d.env)
        if (e.rfind("ZARN_TEST_INTERVALS=", 0) == 0) e += ",ec_word_wait=" + std::to_string(kWordWaitMs);
    layout_.groups = {{1, 2, 1, {11, 12, 13}}};
    peer_addr_ = layout_.own_addrs ? "127.0.0.90" : "127.0.0.1";
    slave_ = std::make_unique<ECScriptedSlave>(peer_addr_, 0);
    ASSERT_TRUE(slave_->ok());
    cluster_ = std::make_unique<DaemonCluster>(layout_.daemons);
    std::vector<std::string> keys = {"extra_oss=90:" + std::to_string(slave_->port()) + ":13"};
    if (layout_.own_addrs) keys.push_back("oss_hosts=90:90");
    ASSERT_TRUE(cluster_->StartStandIn(layout_.Scenario(keys))) << cluster_->why();
    ASSERT_TRUE(cluster_->StartAll(60s)) << cluster_->why();
    ASSERT_TRUE(cluster_->WaitMeshed(30s)) << cluster_->why();
    ASSERT_TRUE(cluster_->daemon(0).WaitLog("Add new node name=extra90 id=90 ", 10s)) << cluster_->Tails();
  }

  ECLayout layout_;
  std::string peer_addr_;
  std::unique_ptr<ECScriptedSlave> slave_;
  std::unique_ptr<DaemonCluster> cluster_;
};

TEST_F(ECCommitDaemons, ScriptedSlaveWordsAndALostMaster) {
  auto sock = ConnectClient(cluster_->daemon(0).port());
  // The master answers every write within a few word waits; a longer
  // silence is a write left unanswered.
  ECWriteClient client(sock.get(), 10 * kWordWaitMs);
  // Three whole stripes: no read step, which the scripted slave does not serve.
  const std::string data(3 * 2 * kBs, 'q');
  const int64_t cnt = static_cast<int64_t>(data.size());
  ECWriteTarget t = Target();
  int row_no = 0;
  auto write = [&](const std::string& chunk, int64_t n) -> int64_t {
    try {
      return client.Write(t, chunk, 0, data.data(), n);
    } catch (const SocketException& e) {
      ADD_FAILURE() << "no answer to the write of " << chunk << ": " << e.what() << "\n" << cluster_->Tails(60);
      return INT64_MIN;
    }
  };
  auto good_write = [&](const std::string& why) {
    std::string chunk = "good-" + std::to_string(row_no);
    EXPECT_EQ(write(chunk, cnt), cnt) << why << "\n" << cluster_->Tails(40);
  };

  struct Row {
    const char* name;
    ECScriptedSlave::Step step;
    std::vector<int64_t> answers;  // any of these
    bool drops_connection;
  } rows[] = {
      {"final word -3", {0, -3}, {-3}, false},
      // The peer's disk error: the write stands on the other two once the
      // resync mark can be set, else it fails like any lost member.
      {"final word -31", {0, -31}, {cnt, -3}, false},
      {"final word -14", {0, -14}, {-14}, false},
      {"a 7 where 0 was due", {7, 0}, {-3}, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    row_no++;
    slave_->Push(r.step);
    std::string chunk = "row-" + std::to_string(row_no);
    int64_t got = write(chunk, cnt);
    EXPECT_NE(std::find(r.answers.begin(), r.answers.end(), got), r.answers.end()) << "answered " << got << "\n"
                                                                                   << cluster_->Tails(40);
    // Heads are found by their file handle: the previous good write's head
    // may still be on its way into the record when this row's answer came.
    ECScriptedSlave::Head h;
    ASSERT_TRUE(slave_->WaitHeadOf("0#" + chunk, 10000, &h))
        << "answered " << got << ", connections " << slave_->Connections() << "\n"
        << cluster_->daemon(0).Tail(60);
    EXPECT_EQ(h.osd, 13);
    EXPECT_EQ(static_cast<int64_t>(h.share.size()), h.lcnt);
    if (std::string(r.name) == "final word -3") {
      // Commited withheld and the connection dropped; the master keeps a
      // status-3 record, so the chunk waits for its redo.
      EXPECT_EQ(h.words, std::vector<int64_t>{2});
      EXPECT_EQ(write(chunk, cnt), -22) << cluster_->daemon(0).Tail(40);
    }
    if (std::string(r.name) == "final word -31" && got == cnt) {
      EXPECT_TRUE(cluster_->mgr().WaitLog("osds=13:", 5s)) << "no resync mark for osd 13";
    }
    good_write(r.name);
    if (r.drops_connection) {
      // The good write's head came on a new connection.
      ECScriptedSlave::Head next;
      ASSERT_TRUE(slave_->WaitHeadOf("0#good-" + std::to_string(row_no), 10000, &next));
      EXPECT_NE(next.conn, h.conn) << cluster_->daemon(0).Tail(60);
    }
  }

  // The test as the master of osd 12, from oss node 90's address: the head,
  // the share, the slave's 0, then the connection goes.
  const std::string chunk = "lost-master";
  const int64_t lcnt = 2 * kBs;
  ECWriteTarget head = Target();
  head.features = 0x1;
  head.osd = 12;
  head.loff = 0;
  head.lcnt = lcnt;
  head.task_id = "B.1.1";
  {
    auto m = ConnectClient(cluster_->daemon(1).port(), layout_.own_addrs ? peer_addr_ : "");
    ECWriteClient as_master(m.get());
    as_master.SendRequest(head, chunk, 0, 4 * kBs);
    std::string share(static_cast<size_t>(lcnt), 's');
    m->Send(share.data(), share.size(), 0);
    int64_t w = 99;
    m->RecvExactT(&w, 8, 0, 10000);
    EXPECT_EQ(w, 0) << cluster_->daemon(1).Tail(40);
  }
  ASSERT_TRUE(cluster_->daemon(1).WaitLog("Save data to temp file. osd=12 ", 10s))
      << cluster_->daemon(1).Tail(40);
  PathInfo p = ThePath();
  std::string file = cluster_->daemon(1).osd(1) + "/ec/" + StorageTk::GetFileChunkPath(&p, chunk);
  std::string dir = file.substr(0, file.rfind('/'));
  std::string temp;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name).rfind("." + chunk + ".", 0) == 0) temp = dir + "/" + e->d_name;
    closedir(d);
  }
  ASSERT_FALSE(temp.empty()) << "no temp file in " << dir;
  EXPECT_EQ(ReadWholeFile(temp), std::string(static_cast<size_t>(lcnt), 's'));

  ASSERT_EQ(cluster_->daemon(1).Stop(30s), 0);
  ASSERT_TRUE(cluster_->daemon(1).StartReady(60s)) << cluster_->daemon(1).why();
  size_t mark = 0;
  // Besides this one, osd 12 holds the status-3 record of the first row,
  // whose Commited it never got.
  EXPECT_TRUE(cluster_->daemon(1).WaitLog("Loaded ec prepared records osd=12 count=", 5s, mark))
      << cluster_->daemon(1).Tail(60);
  // The chunk now awaits its redo: the slave refuses its head, and the
  // master fails the write.
  EXPECT_TRUE(WaitFor([&] { return write(chunk, 4 * kBs) == -3; }, 20s)) << cluster_->Tails(40);
  good_write("after the restart");
}

}  // namespace
