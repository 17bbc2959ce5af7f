// The running daemon answers a read whose bytes are all in the page cache on
// the listener that read the request, and one whose pages are gone on a
// worker; the bytes are the same either way. Which thread answered shows in
// the thread name of the request's "IOTIMEO" line. A worker that holds its
// connection after an answer reads the next request itself, which shows in
// the thread name of that request's "Received msg" line. A durable (direct)
// read goes through the listener's own ring and is answered by the listener
// when it completes; one that comes back short goes to a worker.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/chunk_path.h"
#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/read_chunk_msg.h"
#include "handlers/chunk/write_chunk_msg.h"
#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

constexpr int kSlot = 4096;
constexpr int kSlots = 16;
const char kChunk[] = "5A-1-71";

std::string SlotBytes(int i) {
  std::string s(kSlot, static_cast<char>('a' + i));
  memcpy(s.data(), &i, sizeof(i));
  return s;
}

PathInfo Path() {
  PathInfo p;
  p.ownerId = 0x10;
  p.parentEntryId = "P";
  return p;
}

// The thread names of the daemon's lines that hold `text`, in order.
std::vector<std::string> ThreadsOf(const DaemonEnv& env, const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(env.Log());
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(text) == std::string::npos) continue;
    // "[CTX] [date time.ns thread function:line] text"
    std::istringstream w(line);
    std::string level, date, time, thread;
    w >> level >> date >> time >> thread;
    out.push_back(thread);
  }
  return out;
}

// The thread names of the daemon's ReadChunk "IOTIMEO" lines, in order.
std::vector<std::string> ReadAnswerers(const DaemonEnv& env) { return ThreadsOf(env, "IOTIMEO \"op=ReadChunk "); }

class ListenerReads : public testing::Test {
 protected:
  void Start(const std::vector<std::string>& vars) {
    mgr_ = env_.StartStandIn({"first_osd_id=101", "osd_states=101:0:0"});
    ASSERT_NE(mgr_, nullptr) << env_.MgrLog();
    daemon_ = std::make_unique<Child>(env_.StartOss({"log_level=5", "nr_conn_listeners=2"}, vars));
    ASSERT_TRUE(env_.WaitLog("Service ready for io", 60s)) << env_.Log() << env_.MgrLog();
    osd_ = static_cast<uint16_t>(std::stoul(ReadFileText(env_.osd(1) + "/osdid")));
    // Kept open: the chunk stays open in its session for the reads.
    writer_ = ConnectLoopback(env_.oss_port());
    ChunkClient c(writer_.get(), 20000);
    std::string all;
    for (int i = 0; i < kSlots; i++) all += SlotBytes(i);
    ASSERT_EQ(c.Write(Target(), kChunk, 0, all.data(), static_cast<int64_t>(all.size())),
              static_cast<int64_t>(all.size()));
    reader_ = ConnectLoopback(env_.oss_port());
  }

  ChunkTarget Target() const {
    ChunkTarget t;
    t.osd = osd_;
    t.session = 7;
    t.path_info = Path();
    if (durable_) {
      // The file stays open as the first request opened it: for both.
      t.write_flags = WriteChunkMsg::kReadWriteIntent | WriteChunkMsg::kDirectIO | WriteChunkMsg::kSyncIO;
      t.read_flags = ReadChunkMsg::kReadWriteIntent | ReadChunkMsg::kDirectIO | ReadChunkMsg::kSyncIO;
    }
    return t;
  }

  // Reads slot `i` and waits for its IOTIMEO line; the thread that answered.
  std::string ReadSlot(int i) { return ReadRange(i, 1, kSlot); }

  // Reads `len` bytes from slot `i` on, of which `want` lie before the end
  // of the chunk, and waits for the read's IOTIMEO line; the thread that
  // answered.
  std::string ReadRange(int i, int slots, int want) {
    const size_t before = ReadAnswerers(env_).size();
    ChunkClient c(reader_.get(), 20000);
    std::string got(static_cast<size_t>(slots) * kSlot, '\0');
    int64_t n = 0;
    EXPECT_EQ(c.Read(Target(), kChunk, static_cast<int64_t>(i) * kSlot, static_cast<int64_t>(got.size()),
                     got.data(), &n),
              0);
    EXPECT_EQ(n, want);
    std::string expect;
    for (int k = i; k < i + slots && k < kSlots; k++) expect += SlotBytes(k);
    got.resize(static_cast<size_t>(std::max<int64_t>(n, 0)));
    EXPECT_EQ(got, expect);
    std::vector<std::string> who;
    for (int k = 0; k < 3000 && (who = ReadAnswerers(env_)).size() <= before; k++)
      std::this_thread::sleep_for(10ms);
    return who.size() > before ? who[before] : "no IOTIMEO line";
  }

  // A worker that answered serves a next request already waiting on its
  // connection itself; a read that must reach a listener after a worker's
  // answer goes on a new connection, which a listener always takes first.
  void NewReader() { reader_ = ConnectLoopback(env_.oss_port()); }

  // Writes the chunk's pages to the disk and puts them out of the page
  // cache, as memory pressure would.
  void DropPages() {
    PathInfo pi = Path();
    const std::string path = env_.osd(1) + "/chunks/" + StorageTk::GetFileChunkPath(&pi, kChunk);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(fdatasync(fd), 0);
    ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    close(fd);
  }

  bool durable_ = false;
  DaemonEnv env_;
  std::unique_ptr<Child> mgr_;
  std::unique_ptr<Child> daemon_;
  uint16_t osd_ = 0;
  std::unique_ptr<StandardSocket> writer_, reader_;
};

// Who answered, from the thread name: a listener ("connlis<n>") or a
// worker (any other name).
const char kListener[] = "listener", kWorker[] = "worker";
std::string Road(const std::string& thread) {
  if (thread == "no IOTIMEO line") return thread;
  return thread.starts_with("connlis") ? kListener : kWorker;
}

TEST_F(ListenerReads, CachedBytesByTheListenerUncachedByAWorker) {
  Start({});
  EXPECT_EQ(Road(ReadSlot(3)), kListener);
  DropPages();
  EXPECT_EQ(Road(ReadSlot(4)), kWorker);
  // The worker's read brought the pages back.
  NewReader();
  EXPECT_EQ(Road(ReadSlot(4)), kListener);
}

TEST_F(ListenerReads, SwitchedOffEveryReadGoesToAWorker) {
  std::vector<std::string> vars = env_.Env();
  vars.push_back("ZARN_TEST_INTERVALS=listener_read_max=0");
  Start(vars);
  for (int i : {1, 1, 2}) EXPECT_EQ(Road(ReadSlot(i)), kWorker);
}

TEST_F(ListenerReads, AWorkerHoldingItsConnectionReadsTheNextRequest) {
  std::vector<std::string> vars = env_.Env();
  // A hold far longer than the turn-around between two reads here.
  vars.push_back("ZARN_TEST_INTERVALS=listener_read_max=0,worker_hold_us=5000000");
  Start(vars);
  for (int i = 0; i < kSlots; i++) EXPECT_EQ(Road(ReadSlot(i)), kWorker);
  const std::vector<std::string> rx = ThreadsOf(env_, "Received msg=ReadChunk ");
  ASSERT_EQ(rx.size(), static_cast<size_t>(kSlots)) << env_.Log();
  EXPECT_EQ(Road(rx[0]), kListener);
  // A work that spent its budget of serving time (a busy machine's slow
  // read) gives the connection back without a hold, so not every read
  // after the first is the worker's; without the hold none would be.
  int by_worker = 0;
  for (size_t i = 1; i < rx.size(); i++) by_worker += Road(rx[i]) == kWorker ? 1 : 0;
  EXPECT_GE(by_worker, 1) << env_.Log();
}

// Durable reads, with the listeners' ring and without: who answers, and
// the same bytes either way.
struct DirectCase {
  const char* name;
  const char* intervals;  // ZARN_TEST_INTERVALS, or null
  const char* road;
};

class ListenerDirectReads : public ListenerReads, public testing::WithParamInterface<DirectCase> {};

TEST_P(ListenerDirectReads, AnsweredByTheRoadTheSettingChooses) {
  durable_ = true;
  std::vector<std::string> vars = env_.Env();
  if (GetParam().intervals != nullptr) vars.push_back(std::string("ZARN_TEST_INTERVALS=") + GetParam().intervals);
  Start(vars);
  // The same slot twice: a direct read never leaves it in the page cache
  // for the listener's other road.
  for (int i : {2, 2, 9}) EXPECT_EQ(Road(ReadSlot(i)), GetParam().road) << i;
  // Two slots at once, and the last one of the chunk with a slot past its
  // end: the ring's read comes back short, a worker reads it again and
  // answers what there is.
  EXPECT_EQ(Road(ReadRange(5, 2, 2 * kSlot)), GetParam().road);
  EXPECT_EQ(Road(ReadRange(kSlots - 1, 2, kSlot)), kWorker);
  NewReader();
  EXPECT_EQ(Road(ReadSlot(kSlots - 1)), GetParam().road);
}

INSTANTIATE_TEST_SUITE_P(Roads, ListenerDirectReads,
                         testing::Values(DirectCase{"Ring", nullptr, kListener},
                                         DirectCase{"Workers", "listener_ring_depth=0", kWorker},
                                         // The ring's road does not lean on the page-cache one.
                                         DirectCase{"RingAlone", "listener_read_max=0", kListener}),
                         [](const testing::TestParamInfo<DirectCase>& p) { return std::string(p.param.name); });

}  // namespace
