#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/process/fake_peer_process.h"
#include "support/test_dir.h"

namespace {

// A chunk write's header and the start of its payload (off, count, flags):
// enough for the peer to find the count.
std::string WriteReq(int64_t count, uint16_t osd) {
  std::string m(40 + 20, '\0');
  uint32_t len = static_cast<uint32_t>(m.size());
  uint16_t op = 3009;
  std::memcpy(m.data(), &len, 4);
  m[6] = 1;
  std::memcpy(m.data() + 16, &op, 2);
  std::memcpy(m.data() + 18, &osd, 2);
  int64_t off = 0;
  std::memcpy(m.data() + 40, &off, 8);
  std::memcpy(m.data() + 48, &count, 8);
  return m;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void SendAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t w = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

// What arrives until the peer closes or `quiet_ms` pass without a byte;
// `closed` tells which.
std::string Drain(int fd, int quiet_ms, bool* closed) {
  std::string got;
  *closed = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, quiet_ms) <= 0) return got;
    char buf[4096];
    ssize_t k = ::recv(fd, buf, sizeof(buf), 0);
    if (k <= 0) {
      *closed = true;
      return got;
    }
    got.append(buf, static_cast<size_t>(k));
  }
}

// Exactly `n` bytes, or fewer when the peer closes or 5 s pass.
std::string RecvN(int fd, size_t n) {
  std::string got;
  while (got.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    char buf[256];
    ssize_t k = ::recv(fd, buf, std::min(sizeof(buf), n - got.size()), 0);
    if (k <= 0) break;
    got.append(buf, static_cast<size_t>(k));
  }
  return got;
}

struct Row {
  const char* name;
  std::vector<std::string> args;
  size_t answer_len;  // bytes expected back
  uint16_t answer_op;
  int64_t answer_value;  // checked for whole 48-byte answers
  bool closed;
  int64_t data_recorded;
  bool whole;
};

class FakePeerProcessTest : public ::testing::TestWithParam<Row> {};

TEST_P(FakePeerProcessTest, ConsumesDataAndAnswersAsScripted) {
  const Row& row = GetParam();
  TestDir dir;
  FakePeerProcess peer(ZARN_FAKE_PEER_BIN, dir.path(), row.args);
  ASSERT_TRUE(peer.ready());
  int fd = Connect(peer.port());
  ASSERT_GE(fd, 0);
  const std::string data = Pattern(1000);
  SendAll(fd, WriteReq(1000, 7) + data);
  ASSERT_TRUE(peer.WaitForLines("req", 1, std::chrono::milliseconds(5000)));
  bool closed = false;
  // Answers go out at once; a quiet gap of 300 ms means none is coming.
  std::string got = Drain(fd, 300, &closed);
  ::close(fd);
  EXPECT_EQ(got.size(), row.answer_len);
  if (got.size() >= 18) {
    uint16_t op;
    std::memcpy(&op, got.data() + 16, 2);
    EXPECT_EQ(op, row.answer_op);
  }
  if (got.size() == 48) {
    int64_t v;
    std::memcpy(&v, got.data() + 40, 8);
    EXPECT_EQ(v, row.answer_value);
  }
  EXPECT_EQ(closed, row.closed);
  auto req = peer.Lines("req");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].f["op"], 3009);
  EXPECT_EQ(req[0].f["aux16"], 7);
  EXPECT_EQ(req[0].f["data"], row.data_recorded);
  EXPECT_EQ(req[0].f["whole"], row.whole ? 1 : 0);
  EXPECT_EQ(peer.Recorded(req[0].f["seq"], "data"), data.substr(0, static_cast<size_t>(row.data_recorded)));
  EXPECT_EQ(peer.Recorded(req[0].f["seq"], "msg"), WriteReq(1000, 7));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FakePeerProcessTest,
    ::testing::Values(
        Row{"WholeDataThenResult",
            {"--data", "3009", "--reply", "3009=3010:1000"},
            48,
            3010,
            1000,
            false,
            1000,
            true},
        Row{"NegativeResult", {"--data", "3009", "--reply", "3009=3010:-31"}, 48, 3010, -31, false, 1000, true},
        Row{"WrongOpcode", {"--data", "3009", "--reply", "3009=3999:0"}, 48, 3999, 0, false, 1000, true},
        Row{"ShortAnswer",
            {"--data", "3009", "--reply", "3009=3010:1000", "--short", "3009=44"},
            44,
            3010,
            0,
            false,
            1000,
            true},
        Row{"SplitAnswer",
            {"--data", "3009", "--reply", "3009=3010:9", "--split", "3009=20", "--split-pause", "3009=5"},
            48,
            3010,
            9,
            false,
            1000,
            true},
        Row{"NoAnswer", {"--data", "3009", "--silent", "3009"}, 0, 0, 0, false, 1000, true},
        Row{"Int32Answer", {"--data", "3009", "--reply32", "3009=3010:-3"}, 44, 3010, 0, false, 1000, true},
        Row{"CloseInData", {"--data-close", "3009=300", "--reply", "3009=3010:1000"}, 0, 0, 0, true, 300, false},
        Row{"StopInData", {"--data-stop", "3009=300", "--reply", "3009=3010:1000"}, 0, 0, 0, false, 300, false},
        Row{"DropAfterData", {"--data", "3009", "--drop", "3009"}, 0, 0, 0, true, 1000, true}),
    [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

TEST(FakePeerProcessHold, AnswersWaitForReleaseOrForEnoughRequests) {
  struct Case {
    const char* hold;
    bool by_signal;
  };
  for (Case c : {Case{"0", true}, Case{"3", false}}) {
    SCOPED_TRACE(c.hold);
    TestDir dir;
    FakePeerProcess peer(ZARN_FAKE_PEER_BIN, dir.path(),
                         {"--data", "3009", "--reply", "3009=3010:1", "--hold", c.hold});
    ASSERT_TRUE(peer.ready());
    std::vector<int> fds;
    for (int i = 0; i < 2; ++i) {
      fds.push_back(Connect(peer.port()));
      SendAll(fds.back(), WriteReq(0, static_cast<uint16_t>(i)));
    }
    ASSERT_TRUE(peer.WaitForLines("req", 2, std::chrono::milliseconds(5000)));
    bool closed = false;
    EXPECT_EQ(Drain(fds[0], 200, &closed).size(), 0u);
    EXPECT_TRUE(peer.Lines("ans").empty());
    if (c.by_signal) {
      peer.Release();
    } else {
      fds.push_back(Connect(peer.port()));
      SendAll(fds.back(), WriteReq(0, 2));
    }
    for (int fd : fds) {
      EXPECT_EQ(RecvN(fd, 48).size(), 48u);
      ::close(fd);
    }
    EXPECT_TRUE(peer.WaitForLines("ans", fds.size(), std::chrono::milliseconds(5000)));
  }
}

}  // namespace
