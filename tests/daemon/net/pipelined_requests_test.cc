// The running daemon under many connections that each send their requests
// back to back without waiting for the answers: every request is answered
// once, in order on its connection, and a connection whose next request is
// slow in coming keeps no worker from the others.
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/chunk_path.h"
#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/read_chunk_msg.h"
#include "net/message/request_msgs.h"
#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

constexpr int kSlots = 64;  // 4 KiB slots of the chunk: reads of whole pages
constexpr int kSlot = 4096;
const char kChunk[] = "5A-1-9";

// Slot `i` holds its own number and a check word, so a read that answers
// the wrong request shows.
std::string SlotBytes(int i) {
  std::string s(kSlot, static_cast<char>(i));
  uint64_t a = static_cast<uint64_t>(i), b = a * 0x9e3779b97f4a7c15ull + 1;
  memcpy(s.data(), &a, 8);
  memcpy(s.data() + 8, &b, 8);
  return s;
}

PathInfo Path() {
  PathInfo p;
  p.ownerId = 0x10;
  p.parentEntryId = "P";
  return p;
}

std::string ReadRequestBytes(uint16_t osd, uint32_t session, int slot) {
  ReadChunkMsg m;
  std::string fh = std::string("0#") + kChunk;
  m.SetFh(fh);
  m.off = static_cast<int64_t>(slot) * kSlot;
  m.len = kSlot;
  m.session_id = session;
  m.osd = osd;
  m.path_info = Path();
  return EncodeMessage(m);
}

// One read answer off the stream: its data words, then the closing word.
std::string RecvReadAnswer(Socket& s) {
  std::string data;
  for (;;) {
    int64_t w = 0;
    s.RecvExactT(&w, 8, 0, 20000);
    if (w < 0) return "error " + std::to_string(w);
    if (w == 0) return data;
    if (w > kSlot) return "too long";
    std::string piece(static_cast<size_t>(w), '\0');
    s.RecvExactT(piece.data(), piece.size(), 0, 20000);
    data += piece;
  }
}

class PipelinedRequests : public testing::Test {
 protected:
  void SetUp() override {
    mgr_ = env_.StartStandIn(
        {"first_osd_id=101", "osd_states=101:0:0", "tcp_port=" + std::to_string(mgr_tcp_port_)});
    ASSERT_NE(mgr_, nullptr) << env_.MgrLog();
    // Few workers, so a worker held by one connection would starve the rest.
    daemon_ = std::make_unique<Child>(env_.StartOss({"nr_conn_listeners=2", "nr_work_queues=1", "nr_workers=2"}));
    ASSERT_TRUE(env_.WaitLog("Service ready for io", 60s)) << env_.Log() << env_.MgrLog();
    osd_ = static_cast<uint16_t>(std::stoul(ReadFileText(env_.osd(1) + "/osdid")));
    writer_ = ConnectLoopback(env_.oss_port());
    ChunkClient c(writer_.get(), 20000);
    ChunkTarget t;
    t.osd = osd_;
    t.session = 7;
    t.path_info = Path();
    std::string all;
    for (int i = 0; i < kSlots; i++) all += SlotBytes(i);
    ASSERT_EQ(c.Write(t, kChunk, 0, all.data(), static_cast<int64_t>(all.size())),
              static_cast<int64_t>(all.size()));
  }

  DaemonEnv env_;
  const uint16_t mgr_tcp_port_ = FreePort();
  std::unique_ptr<Child> mgr_;
  std::unique_ptr<Child> daemon_;
  uint16_t osd_ = 0;
  // Kept open: the chunk stays open in its session for the readers.
  std::unique_ptr<StandardSocket> writer_;
};

TEST_F(PipelinedRequests, EachAnsweredOnceInOrderWhileASlowSenderWaits) {
  // The slow connection: one whole request, then part of the next one's
  // header, and nothing more until the others are done. Whoever serves its
  // first request must not wait there for the second.
  auto slow = ConnectLoopback(env_.oss_port());
  std::string first = ReadRequestBytes(osd_, 7, 5), second = ReadRequestBytes(osd_, 7, 6);
  std::string slow_bytes = first + second.substr(0, 20);
  ASSERT_EQ(::send(slow->GetFD(), slow_bytes.data(), slow_bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(slow_bytes.size()));
  EXPECT_EQ(RecvReadAnswer(*slow), SlotBytes(5));

  constexpr int kConns = 16, kPerConn = 1000;
  std::vector<std::unique_ptr<StandardSocket>> conns;
  for (int c = 0; c < kConns; c++) conns.push_back(ConnectLoopback(env_.oss_port()));
  auto slot_of = [](int c, int k) { return (c * 257 + k * 13) % kSlots; };
  std::vector<std::thread> senders;
  for (int c = 0; c < kConns; c++)
    senders.emplace_back([&, c] {
      // All requests back to back, a ping last: its pong must be the next
      // thing after the last answer, so no request is answered twice.
      std::string burst;
      for (int k = 0; k < kPerConn; k++) burst += ReadRequestBytes(osd_, 7, slot_of(c, k));
      burst += EncodeMessage(MirrorPingMsg());
      (void)SendAll(conns[c]->GetFD(), burst);  // a short send shows as the reader's failure
    });
  std::vector<int> in_order(kConns, 0);
  std::vector<std::string> first_wrong(kConns);
  std::vector<std::thread> readers;
  for (int c = 0; c < kConns; c++)
    readers.emplace_back([&, c] {
      try {
        for (int k = 0; k < kPerConn; k++) {
          std::string got = RecvReadAnswer(*conns[c]);
          if (got != SlotBytes(slot_of(c, k))) {
            first_wrong[c] = "request " + std::to_string(k) + " answered wrongly";
            return;
          }
          in_order[c]++;
        }
        std::string pong = RecvMessage(*conns[c]);
        if (pong.size() != 44) first_wrong[c] = "no pong after the last answer, " + std::to_string(pong.size());
      } catch (const SocketException& e) {
        first_wrong[c] = e.what();
      }
    });
  for (auto& t : senders) t.join();
  for (auto& t : readers) t.join();
  for (int c = 0; c < kConns; c++) {
    EXPECT_EQ(in_order[c], kPerConn) << "connection " << c;
    EXPECT_EQ(first_wrong[c], "") << "connection " << c;
  }

  // The slow connection's second request, once whole, is served as usual.
  // A whole header is due within 5 s of its first byte, and on a busy
  // machine the burst can outlast that: the daemon then drops the slow
  // connection for its deadline (and says so), and only then may the
  // answer be missing.
  sockaddr_in local{};
  socklen_t local_len = sizeof(local);
  ASSERT_EQ(::getsockname(slow->GetFD(), reinterpret_cast<sockaddr*>(&local), &local_len), 0);
  const std::string dropped = "Connection timed out from=127.0.0.1:" + std::to_string(ntohs(local.sin_port));
  std::string rest = second.substr(20);
  (void)::send(slow->GetFD(), rest.data(), rest.size(), MSG_NOSIGNAL);  // a dropped one shows next
  std::string answer;
  try {
    answer = RecvReadAnswer(*slow);
  } catch (const SocketException& e) {
    EXPECT_TRUE(env_.WaitLog(dropped, 30s)) << e.what() << "\n" << env_.Log();
    return;
  }
  EXPECT_EQ(answer, SlotBytes(6));
}

}  // namespace
