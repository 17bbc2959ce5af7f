// The running daemon against connections that name a new session id in
// every request, past the size of the session table: the forged sessions
// never lock a new client out, whether their requests leave nothing behind
// (reads of a missing chunk), leave an empty session (a write and a close
// of its file), keep a file open that they only read, or keep a file they
// wrote: one address fills at most its share of the table.
#include <dirent.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/chunk_path.h"
#include "common/count_or_err.h"
#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/close_chunk_msg.h"
#include "handlers/chunk/read_chunk_msg.h"
#include "handlers/chunk/write_chunk_msg.h"
#include "net/message/request_msgs.h"
#include "net/sock/standard_socket.h"
#include "storage/chunk/session_store.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

// More forged sessions than the table holds.
constexpr uint32_t kForged = SessionStore::kDefaultMaxSessions + 512;
constexpr uint32_t kFirstForgedId = 100000;
constexpr uint32_t kClientId = 7;
// The part of the table one address may fill.
constexpr uint32_t kShare = SessionStore::kDefaultMaxSessions / SessionStore::kSenderShareDivisor;
// The flooding address, and another client's: loopback addresses that no
// node of the cluster map has (the daemon's own, 127.0.0.1, counts as a
// storage server's, whose sessions no share bounds).
constexpr char kFlooder[] = "127.0.0.50";
constexpr char kOther[] = "127.0.0.51";

PathInfo Path() {
  PathInfo p;
  p.ownerId = 0x10;
  p.parentEntryId = "P";
  return p;
}

// A read of the first `len` bytes of the chunk `chunk`.
std::string ReadFrom(uint16_t osd, uint32_t session, const std::string& chunk, uint32_t len) {
  ReadChunkMsg m;
  std::string fh = "0#" + chunk;
  m.SetFh(fh);
  m.off = 0;
  m.len = len;
  m.session_id = session;
  m.osd = osd;
  m.path_info = Path();
  return EncodeMessage(m);
}

// One byte `b` written at offset 0 of the chunk `chunk`.
std::string OneByteWrite(uint16_t osd, uint32_t session, const std::string& chunk, char b) {
  WriteChunkMsg w;
  std::string fh = "0#" + chunk;
  w.SetFh(fh);
  w.off = 0;
  w.count = 1;
  w.flags = WriteChunkMsg::kReadWriteIntent;
  w.client = session;
  w.osd = osd;
  w.path_info = Path();
  return EncodeMessage(w) + std::string(1, b);
}

std::string MissingChunkRead(uint16_t osd, uint32_t session) { return ReadFrom(osd, session, "5A-0-404", 4096); }

// One byte written to a chunk that all the forged sessions share, then the
// close of the session's file: the session stays, empty.
std::string WriteAndClose(uint16_t osd, uint32_t session) {
  CloseChunkMsg c;
  c.sfid = session;
  c.fh = "0#5A-0-1";
  c.path_info = Path();
  c.osd = osd;
  c.header.featureFlags = CloseChunkMsg::kNoAttribs;
  return OneByteWrite(osd, session, "5A-0-1", 'x') + EncodeMessage(c);
}

// The data of a read answer (its pieces up to the closing word), or "!"
// and the closing word when that is not 0.
std::string RecvReadAnswer(Socket& s) {
  std::string data;
  for (;;) {
    int64_t w = 0;
    s.RecvExactT(&w, 8, 0, 20000);
    if (w < 0) return "!" + std::to_string(w);
    if (w == 0) return data;
    if (w > 4096) return "!long";
    std::string piece(static_cast<size_t>(w), '\0');
    s.RecvExactT(piece.data(), piece.size(), 0, 20000);
    data += piece;
  }
}

// The 8-byte word of a write answer; INT64_MIN when the answer is not one.
int64_t RecvWriteAnswer(Socket& s) {
  std::string wa = RecvMessage(s);
  int64_t word = INT64_MIN;
  if (wa.size() == 48) memcpy(&word, wa.data() + 40, 8);
  return word;
}

int64_t OpenFds(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int64_t n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

// The closing word of a read answer that carries no data; the word itself
// when it is not 0, -1000 for data.
int64_t RecvEmptyReadAnswer(Socket& s) {
  int64_t w = 0;
  s.RecvExactT(&w, 8, 0, 20000);
  return w > 0 ? -1000 : w;
}

// One thread per connection c of `conns` into `threads`, each running
// `body(c, ids)` with the forged ids that connection carries (id i on
// connection i % conns), in order: the senders and the readers of a flood
// walk the same ids.
template <class Body>
void PerConnection(uint32_t conns, std::vector<std::thread>* threads, Body body) {
  for (uint32_t c = 0; c < conns; c++)
    threads->emplace_back([=] {
      std::vector<uint32_t> ids;
      for (uint32_t i = c; i < kForged; i += conns) ids.push_back(kFirstForgedId + i);
      body(c, ids);
    });
}

class SessionFlood : public testing::Test {
 protected:
  void SetUp() override {
    mgr_ = env_.StartStandIn({"first_osd_id=101", "osd_states=101:0:0"});
    ASSERT_NE(mgr_, nullptr) << env_.MgrLog();
    // INFO: the lines of each request are left out, what the flood makes
    // the daemon write is not.
    daemon_ = std::make_unique<Child>(env_.StartOss({"log_level=3"}));
    ASSERT_TRUE(env_.WaitLog("Service ready for io", 60s)) << env_.Log() << env_.MgrLog();
    osd_ = static_cast<uint16_t>(std::stoul(ReadFileText(env_.osd(1) + "/osdid")));
  }

  // Sends the requests of the forged ids over one connection from each of
  // the `sources` addresses (id i on connection i % their number), each
  // from a thread of its own, while one thread per connection reads the
  // answers with `answer`, which says whether each was sound. A ping goes
  // last; its pong must follow the last answer.
  template <class MakeRequest, class CheckAnswer>
  void Flood(const std::vector<std::string>& sources, MakeRequest request, CheckAnswer answer) {
    const uint32_t conns = static_cast<uint32_t>(sources.size());
    const size_t log_before = env_.Log().size();
    std::vector<std::unique_ptr<StandardSocket>> socks;
    for (const std::string& from : sources) socks.push_back(ConnectClient(env_.oss_port(), from));
    std::vector<std::thread> threads;
    PerConnection(conns, &threads, [&](uint32_t c, const std::vector<uint32_t>& ids) {
      std::string batch;
      for (uint32_t id : ids) {
        batch += request(id);
        if (batch.size() >= (1u << 20)) {
          if (!SendAll(socks[c]->GetFD(), batch)) return;
          batch.clear();
        }
      }
      batch += EncodeMessage(MirrorPingMsg());
      (void)SendAll(socks[c]->GetFD(), batch);  // a short send shows as the reader's failure
    });
    std::vector<uint32_t> sound(conns, 0);
    std::vector<std::string> failure(conns);
    PerConnection(conns, &threads, [&](uint32_t c, const std::vector<uint32_t>& ids) {
      try {
        for (size_t n = 0; n < ids.size(); n++) sound[c] += answer(*socks[c]) ? 1 : 0;
        if (RecvMessage(*socks[c]).size() != 44) failure[c] = "no pong after the last answer";
      } catch (const SocketException& e) {
        failure[c] = e.what();
      }
    });
    for (auto& t : threads) t.join();
    uint32_t all = 0;
    for (uint32_t c = 0; c < conns; c++) {
      EXPECT_EQ(failure[c], "") << "connection " << c << " after " << sound[c] << " answers";
      all += sound[c];
    }
    EXPECT_EQ(all, kForged);
    // A few lines per burst at most, never one per forged session.
    const std::string log = env_.Log();
    EXPECT_LT(log.size() - log_before, 16384u) << log.substr(log_before, 4096);
  }

  // A client that was never seen writes a chunk and reads it back, from
  // the address `from`.
  void NewClientWritesAndReadsBack(const std::string& from) {
    auto s = ConnectClient(env_.oss_port(), from);
    ChunkClient c(s.get(), 20000);
    ChunkTarget t;
    t.osd = osd_;
    t.session = kClientId;
    t.path_info = Path();
    std::string data(65536, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 131 + 7);
    ASSERT_EQ(c.Write(t, "5A-1-9", 0, data.data(), static_cast<int64_t>(data.size())),
              static_cast<int64_t>(data.size()))
        << env_.Log();
    std::string back(data.size(), '\0');
    int64_t got = -1;
    EXPECT_EQ(c.Read(t, "5A-1-9", 0, static_cast<int64_t>(data.size()), back.data(), &got), 0);
    EXPECT_EQ(got, static_cast<int64_t>(data.size()));
    EXPECT_TRUE(back == data);
  }

  // Stops the daemon, which writes its sessions on the way out.
  void Stop() {
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->Wait(30s), 0) << env_.Log();
  }

  DaemonEnv env_;
  std::unique_ptr<Child> mgr_;
  std::unique_ptr<Child> daemon_;
  uint16_t osd_ = 0;
};

TEST_F(SessionFlood, ReadsOfAMissingChunkUnderNewIdsLeaveNoSession) {
  Flood(
      {kFlooder}, [&](uint32_t id) { return MissingChunkRead(osd_, id); },
      [](Socket& s) { return RecvEmptyReadAnswer(s) == 0; });
  NewClientWritesAndReadsBack(kFlooder);
  EXPECT_FALSE(env_.LogHas("Session limit reached")) << env_.Log();
  Stop();
  // The new client's session is the only one.
  EXPECT_TRUE(env_.LogHas("1 sessions stored")) << env_.Log();
}

TEST_F(SessionFlood, EmptySessionsGiveWayToANewClient) {
  // Four addresses, each of which may fill a quarter of the table, fill it.
  Flood(
      {"127.0.0.61", "127.0.0.62", "127.0.0.63", "127.0.0.64"},
      [&](uint32_t id) { return WriteAndClose(osd_, id); },
      [](Socket& s) {
        std::string wa = RecvMessage(s), ca = RecvMessage(s);
        int64_t written = 0;
        if (wa.size() != 48) return false;
        memcpy(&written, wa.data() + 40, 8);
        CloseChunkRespMsg c;
        return written == 1 && DecodeAnswer(ca, &c) && c.result == 0;
      });
  // Each address gave up its own oldest sessions past its share.
  EXPECT_TRUE(env_.LogHas("Session share of a sender reached; reclaimed its least recently used idle session."))
      << env_.Log();
  // A fifth address finds the table full.
  NewClientWritesAndReadsBack("127.0.0.65");
  EXPECT_FALSE(env_.LogHas("refusing a new session")) << env_.Log();
  // One line per burst, with the count of the reclaims it stands for.
  EXPECT_TRUE(env_.LogHas("reclaimed the least recently used idle session.")) << env_.Log();
  Stop();
  EXPECT_TRUE(env_.LogHas(std::to_string(SessionStore::kDefaultMaxSessions) + " sessions stored")) << env_.Log();
}

// One address reads one byte of one chunk under a new session id per
// request: each session keeps the chunk open, only read. Past the address's
// share its own least recently used sessions go, with their descriptors,
// so every read is served and another address still writes and reads.
TEST_F(SessionFlood, ReadsOfOneChunkFromOneAddressLeaveRoomForOthers) {
  {
    auto s = ConnectClient(env_.oss_port(), kFlooder);
    ChunkClient c(s.get(), 20000);
    ChunkTarget t;
    t.osd = osd_;
    t.session = kClientId + 1;
    t.path_info = Path();
    ASSERT_EQ(c.Write(t, "5A-0-7", 0, "r", 1), 1) << env_.Log();
  }
  const int64_t fds_before = OpenFds(daemon_->pid());
  Flood(
      {kFlooder}, [&](uint32_t id) { return ReadFrom(osd_, id, "5A-0-7", 1); },
      [](Socket& s) { return RecvReadAnswer(s) == "r"; });
  const int64_t fds_after = OpenFds(daemon_->pid());
  // The figure of this run; the idle files' own bound holds the count.
  printf("daemon descriptors before the read flood %lld, after %lld\n", static_cast<long long>(fds_before),
         static_cast<long long>(fds_after));
  EXPECT_TRUE(env_.LogHas("Session share of a sender reached; reclaimed its least recently used idle session."))
      << env_.Log();
  NewClientWritesAndReadsBack(kOther);
  EXPECT_FALSE(env_.LogHas("refusing a new session")) << env_.Log();
  Stop();
  // The address's share (the writer of the chunk among them) and the other
  // client's session.
  EXPECT_TRUE(env_.LogHas(std::to_string(kShare + 1) + " sessions stored")) << env_.Log();
}

// One address writes a new chunk under a new session id per request: each
// session keeps a file it wrote, which nothing may take from it. The
// address's share is served, the rest refused, and another address still
// writes and reads.
TEST_F(SessionFlood, WritesToNewChunksFromOneAddressLeaveRoomForOthers) {
  std::atomic<uint32_t> written{0}, refused{0};
  Flood(
      {kFlooder}, [&](uint32_t id) { return OneByteWrite(osd_, id, "5A-3-" + std::to_string(id), 'w'); },
      [&](Socket& s) {
        const int64_t word = RecvWriteAnswer(s);
        if (word == 1) {
          written++;
        } else if (word == CountOrErr::Err(ZarnErr_QuantityExceeded).ToWire()) {
          refused++;
        } else {
          return false;
        }
        return true;
      });
  EXPECT_EQ(written.load(), kShare);
  EXPECT_EQ(refused.load(), kForged - kShare);
  EXPECT_TRUE(env_.LogHas("Session share of a sender reached; refusing a new session.")) << env_.Log();
  NewClientWritesAndReadsBack(kOther);
  EXPECT_FALSE(env_.LogHas("Session limit reached")) << env_.Log();
  Stop();
  EXPECT_TRUE(env_.LogHas(std::to_string(kShare + 1) + " sessions stored")) << env_.Log();
}

}  // namespace
