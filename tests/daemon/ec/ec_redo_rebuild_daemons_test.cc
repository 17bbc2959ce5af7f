// The redo's rebuild of rows on an osd that kept no record of a replayed
// write, through six real daemons with one osd each and the stand-in's 4+2
// group. Each chunk starts from block files laid down from the test's own
// encode; with the daemons stopped, the master (column 0) is given a
// prepared record of a small write inside column 0 and one parity osd
// (column 4) a committed one, the other parity osd (column 5) none: the redo
// replays the write on the two and rebuilds column 5's rows from four sources, the master, the
// untouched columns 1-3 and, as spare, column 4. Some of the untouched
// columns lose their block file once the redo order has opened it (an
// injected ENOENT on every later open). One lost: the next osd serves and
// column 5 holds the test's own encode of the new data. Two lost: fewer
// than k can serve, column 5 keeps its old bytes and no temp file, and the
// master marks it for EC resync. One cluster start for the table.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/chunk_path.h"
#include "common/socket_tk.h"
#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/read_chunk_msg.h"
#include "net/sock/socket_exception.h"
#include "net/sock/standard_socket.h"
#include "storage/kv/kv_test_util.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/ec_shadow.h"
#include "support/process/child_process.h"
#include "support/process/ec_layout.h"
#include "support/test_seed.h"

using namespace std::chrono_literals;

namespace {

constexpr int64_t kBs = 4096;
constexpr int64_t kWidth = 4 * kBs;
// The replayed write: 3000 bytes inside column 0 of row 1.
constexpr int64_t kOff = kWidth + 100;
constexpr int64_t kCnt = 3000;
const std::string kKey = std::to_string(kOff) + "." + std::to_string(kCnt) + ".41.7.0";
const std::vector<std::string> kArgs = {"osd_down_timeout_sec=1", "interval_update_osd_states=1"};
constexpr size_t kTarget = 5;  // the column without a record

PathInfo Parent() {
  PathInfo pi;
  pi.ownerId = 0x2E;
  pi.parentEntryId = "ecrebuild";
  return pi;
}

std::string RandomBytes(std::mt19937& rng, int64_t n) {
  std::string b(static_cast<size_t>(n), '\0');
  for (auto& ch : b) ch = static_cast<char>(rng());
  return b;
}

struct Case {
  const char* name;
  std::string chunk;
  std::vector<size_t> lost;  // columns whose block file goes after the redo order
  bool rebuilt;
};

class ECRebuildRig {
 public:
  explicit ECRebuildRig(ECLayout layout) : l_(std::move(layout)), cluster_(l_.daemons) {}

  DaemonCluster& cluster() { return cluster_; }
  const ECLayoutGroup& group() const { return *l_.Group(1); }
  uint16_t OsdOf(size_t column) const { return group().osds.at(column); }
  DaemonInstance& DaemonOf(size_t column) {
    return cluster_.daemon(static_cast<size_t>(l_.Where(OsdOf(column)).first));
  }
  std::string OsdDir(size_t column) {
    auto [d, n] = l_.Where(OsdOf(column));
    return cluster_.daemon(static_cast<size_t>(d)).osd(n);
  }

  bool Start(std::string* why) {
    if (!cluster_.StartStandIn(l_.Scenario())) return (*why = cluster_.why()), false;
    return Restart(why);
  }
  bool Restart(std::string* why) {
    if (!cluster_.StartAll(60s, kArgs) || !cluster_.WaitMeshed(30s)) return (*why = cluster_.why()), false;
    return true;
  }
  bool StopAll(std::string* why) {
    for (size_t i = 0; i < cluster_.size(); ++i)
      if (int rc = cluster_.daemon(i).Stop(30s); rc != 0)
        return (*why = "daemon " + std::to_string(i) + " stopped with " + std::to_string(rc)), false;
    return true;
  }

  std::string ChunkPath(size_t column, const std::string& chunk) {
    PathInfo pi = Parent();
    return OsdDir(column) + "/ec/" + StorageTk::GetFileChunkPath(&pi, chunk);
  }
  std::string Place(const std::string& chunk, const ECShadowChunk& shadow) {
    return PlaceECColumnFiles(shadow, group().osds, [&](uint16_t osd) {
      for (size_t c = 0; c < group().osds.size(); ++c)
        if (group().osds[c] == osd) return ChunkPath(c, chunk);
      return std::string();
    });
  }

  // A record of the write on `column`'s osd (daemons stopped), its
  // key-value entry and `share` at `loff`: prepared (2), in a temp file;
  // committed (3), already in the block file.
  std::string Record(size_t column, const std::string& chunk, int status, int64_t loff,
                     const std::string& share) {
    const std::string path = ChunkPath(column, chunk);
    if (status == 2) {
      WriteFile(path.substr(0, path.rfind('/')) + "/." + chunk + "." + kKey, share);
    } else {
      const int fd = open(path.c_str(), O_WRONLY);
      const bool ok =
          fd >= 0 && pwrite(fd, share.data(), share.size(), loff) == static_cast<ssize_t>(share.size());
      if (fd >= 0) close(fd);
      if (!ok) return "cannot write the block file of column " + std::to_string(column);
    }
    LocalKV kv;
    ConfigureTestKV(kv, OsdDir(column) + "/kv");
    if (kv.OpenDB() != ZarnErr_OK) return "cannot open the kv of column " + std::to_string(column);
    const std::string value =
        std::to_string(status) + ":" + std::to_string(loff) + ":" + std::to_string(share.size());
    if (kv.Put(kv::kEcPrepareData, chunk + ":" + kKey, value) != ZarnErr_OK) return "cannot put the record";
    return "";
  }

  int64_t Read(const std::string& chunk, int64_t len) {
    try {
      auto s = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
      IpAddr ip;
      SocketTk::IpstrToAddr(l_.Addr(0).c_str(), &ip);
      s->Connect(ip, cluster_.daemon(0).port());
      ChunkTarget t;
      t.osd = group().id;
      t.session = 23;
      t.path_info = Parent();
      t.read_features = ReadChunkMsg::kEC | ReadChunkMsg::kStripe;
      t.ec_block_size = static_cast<int32_t>(kBs);
      std::string buf(static_cast<size_t>(len), '\0');
      int64_t got = 0;
      return ChunkClient(s.get()).Read(t, chunk, 0, len, buf.data(), &got);
    } catch (const SocketException&) {
      return -1000;
    }
  }

  // The master's ".ecresyncstat" mark of `column`'s osd; 0 when none. The
  // file is preallocated: its text lines sit among NUL bytes.
  int ResyncMark(size_t column) {
    std::string text = ReadWholeFile(OsdDir(0) + "/.ecresyncstat");
    std::replace(text.begin(), text.end(), '\0', '\n');
    std::istringstream in(text);
    std::string line;
    const std::string prefix = std::to_string(OsdOf(column)) + "=";
    while (std::getline(in, line))
      if (line.rfind(prefix, 0) == 0) return std::stoi(line.substr(prefix.size()));
    return 0;
  }

 private:
  ECLayout l_;
  DaemonCluster cluster_;
};

TEST(ECRedoRebuildDaemons, RowsOfAnOsdWithoutTheRecordComeFromReadableSources) {
  const Case cases[] = {
      {"a source lost its block file: the spare serves", "rb-one", {1}, true},
      {"two sources lost theirs: fewer than k, marked for resync", "rb-few", {1, 2}, false},
  };
  ECRebuildRig rig(ECLayoutSixByOne("ecb"));
  std::string why;
  ASSERT_TRUE(rig.Start(&why)) << why;
  ASSERT_EQ(rig.group().k, 4);
  ASSERT_EQ(rig.group().m, 2);
  TestSeed seed;
  std::mt19937 rng(seed.u32());

  std::vector<ECShadowChunk> old_data, new_data;
  for (const Case& c : cases) {
    old_data.emplace_back(4, 2, kBs, 0);
    old_data.back().Write(0, RandomBytes(rng, 6 * kWidth + 1234));
    ASSERT_EQ(rig.Place(c.chunk, old_data.back()), "");
    new_data.push_back(old_data.back());
    new_data.back().Write(kOff, RandomBytes(rng, kCnt));
    for (int col = 0; col < 6; ++col) ASSERT_EQ(new_data.back().PositionOf(col), col);
  }
  // Every osd is clean once its start-up wait is over; then a clean stop.
  ASSERT_TRUE(WaitFor([&] { return rig.Read(cases[0].chunk, 1 << 20) == 0; }, 60s, 100ms))
      << rig.cluster().Tails(30);
  ASSERT_TRUE(rig.StopAll(&why)) << why << rig.cluster().Tails(30);

  // The records: column 0 holds its span of the write as prepared, column
  // 4 its whole block of row 1 as committed, which makes the redo replay
  // the write.
  std::map<size_t, std::string> rules;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string col0 = new_data[i].ColumnFile(0);
    const std::string col4 = new_data[i].ColumnFile(4);
    ASSERT_EQ(rig.Record(0, c.chunk, 2, kBs + 100, col0.substr(kBs + 100, kCnt)), "");
    ASSERT_EQ(rig.Record(4, c.chunk, 3, kBs, col4.substr(kBs, kBs)), "");
    // The redo order opens the file once; the gather read comes next.
    for (size_t col : c.lost)
      rules[col] += "op=open path=" + rig.ChunkPath(col, c.chunk) + " after=1 err=ENOENT\n";
  }
  for (const auto& [col, text] : rules) {
    const std::string file = rig.DaemonOf(col).dir() + "/fault-rules";
    WriteFile(file, text);
    rig.DaemonOf(col).SetStartEnv({"ZARN_FAULT_FILE=" + file});
  }
  std::vector<size_t> marks;
  for (size_t d = 0; d < rig.cluster().size(); ++d) marks.push_back(rig.cluster().daemon(d).LogMark());
  ASSERT_TRUE(rig.Restart(&why)) << why;
  DaemonInstance& master = rig.cluster().daemon(0);

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string m = std::to_string(rig.OsdOf(0));
    const std::string done = c.rebuilt ? "Rebuilt rows of a replayed write local_osd_id=" + m + " eid=" + c.chunk
                                       : "Marking osd=" + std::to_string(rig.OsdOf(kTarget)) +
                                             " for ec resync: no record of a replayed write local_osd_id=" + m +
                                             " eid=" + c.chunk;
    const std::string finished = "Finished redo prepare data local_osd_id=" + m + " eid=" + c.chunk;
    // Reads through the master queue the redo until one reaches the
    // rebuild; no read is sent after that, so none meets the lost files.
    const std::string rebuilding = "Rebuild rows of a replayed write local_osd_id=" + m + " eid=" + c.chunk;
    ASSERT_TRUE(WaitFor(
        [&] {
          if (master.LogHasAfter(marks[0], rebuilding)) return true;
          (void)rig.Read(c.chunk, 1 << 20);  // its answer is of no account: it queues the redo
          return false;
        },
        60s, 100ms))
        << master.Tail(60);
    ASSERT_TRUE(master.WaitLog(done, 30s, marks[0])) << master.Tail(40);
    ASSERT_TRUE(master.WaitLog(finished, 30s, master.Log().find(done))) << master.Tail(30);

    // Each lost source was left out on its DontExist, not read as zeros.
    for (size_t col : c.lost)
      EXPECT_TRUE(master.LogHasAfter(marks[0], "Failed to read rows from osd=" + std::to_string(rig.OsdOf(col)) +
                                                   " eid=" + c.chunk + " offset=" + std::to_string(kBs) +
                                                   " err=DontExist"))
          << master.Tail(40);
    const ECShadowChunk& want = c.rebuilt ? new_data[i] : old_data[i];
    EXPECT_EQ(CompareColumnFile(ReadWholeFile(rig.ChunkPath(kTarget, c.chunk)),
                                want.ColumnFile(static_cast<int>(kTarget))),
              "");
    // The replayed columns hold the new data either way; the untouched ones
    // never change.
    for (size_t col = 0; col < kTarget; ++col) {
      SCOPED_TRACE("column " + std::to_string(col));
      EXPECT_EQ(CompareColumnFile(ReadWholeFile(rig.ChunkPath(col, c.chunk)),
                                  new_data[i].ColumnFile(static_cast<int>(col))),
                "");
    }
    const std::string target = rig.ChunkPath(kTarget, c.chunk);
    if (DIR* d = opendir(target.substr(0, target.rfind('/')).c_str())) {
      while (dirent* e = readdir(d))
        EXPECT_NE(std::string(e->d_name).rfind("." + c.chunk + ".", 0), 0u) << "temp file left: " << e->d_name;
      closedir(d);
    }
    if (c.rebuilt) {
      EXPECT_EQ(rig.ResyncMark(kTarget), 0);
    } else {
      EXPECT_TRUE(
          master.LogHasAfter(marks[0], "Too few osds to rebuild rows from local_osd_id=" + m + " eid=" + c.chunk))
          << master.Tail(40);
      EXPECT_NE(rig.ResyncMark(kTarget), 0) << ReadWholeFile(rig.OsdDir(0) + "/.ecresyncstat");
    }
  }
}

}  // namespace
