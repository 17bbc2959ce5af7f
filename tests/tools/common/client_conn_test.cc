#include "tools/common/client_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "net/sock/standard_socket.h"
#include "support/test_dir.h"

namespace {

// argv as the tools see it: one option at argv[1], maybe its value after it.
struct Argv {
  explicit Argv(std::vector<std::string> args) : words(std::move(args)) {
    words.insert(words.begin(), "tool");
    for (auto& w : words) ptrs.push_back(w.data());
  }
  int argc() const { return static_cast<int>(ptrs.size()); }
  std::vector<std::string> words;
  std::vector<char*> ptrs;
};

TEST(ClientConn, TakeConnOption) {
  struct Case {
    std::vector<std::string> args;
    ConnOption result;
    int index_after;  // where *i stands afterwards
  } cases[] = {
      {{"--host", "::1"}, ConnOption::kTaken, 2},
      {{"--port", "7100"}, ConnOption::kTaken, 2},
      {{"--auth", "0x10"}, ConnOption::kTaken, 2},
      {{"--auth-file", "/f"}, ConnOption::kTaken, 2},
      {{"--peer", "3:9"}, ConnOption::kTaken, 2},
      {{"--peer", "3"}, ConnOption::kBad, 2},
      {{"--host"}, ConnOption::kBad, 1},
      {{"--osd", "4"}, ConnOption::kNotMine, 1},
      {{"1105"}, ConnOption::kNotMine, 1},
      {{"--bind", "127.0.0.2"}, ConnOption::kTaken, 2},
      {{"--bind", "host-name"}, ConnOption::kBad, 2},
  };
  for (const auto& c : cases) {
    Argv av(c.args);
    int i = 1;
    ClientConnOptions o;
    EXPECT_EQ(TakeConnOption(av.argc(), av.ptrs.data(), &i, &o), c.result) << c.args[0];
    EXPECT_EQ(i, c.index_after) << c.args[0];
  }
}

// The connection options land in the options, everything else (with the
// value it takes) goes to the tool, in order; a refused word ends the walk.
TEST(ClientConn, ParseClientArgs) {
  Argv av({"--host", "::1", "--osd", "4", "--port", "7100", "--auth", "0x10", "--peer", "3:9", "1105"});
  ClientConnOptions o;
  std::vector<std::string> own;
  auto take = [&](const std::string& a, const std::function<const char*()>& next) {
    own.push_back(a);
    if (a == "--osd") own.push_back(next());
    return true;
  };
  ASSERT_TRUE(ParseClientArgs(av.argc(), av.ptrs.data(), &o, take));
  EXPECT_EQ(own, (std::vector<std::string>{"--osd", "4", "1105"}));
  EXPECT_EQ(o.host, "::1");
  EXPECT_EQ(o.port, 7100);
  EXPECT_TRUE(o.has_auth);
  EXPECT_EQ(o.auth, 0x10u);
  EXPECT_TRUE(o.has_peer);
  EXPECT_EQ(o.peer_type, 3u);
  EXPECT_EQ(o.peer_id, 9u);

  Argv refused({"--bogus", "--port", "1"});
  ClientConnOptions r;
  EXPECT_FALSE(ParseClientArgs(refused.argc(), refused.ptrs.data(), &r,
                               [](const std::string&, const std::function<const char*()>&) { return false; }));
  EXPECT_EQ(r.port, 7002) << "the walk stops at a refused word";
  Argv no_value({"1105", "--port"});
  EXPECT_FALSE(ParseClientArgs(no_value.argc(), no_value.ptrs.data(), &r,
                               [](const std::string&, const std::function<const char*()>&) { return true; }));
}

TEST(ClientConn, ResolveAuthFile) {
  TestDir dir;
  ClientConnOptions none;
  EXPECT_EQ(ResolveAuthFile(&none), AuthFile::kOk);
  EXPECT_FALSE(none.has_auth);

  ClientConnOptions both;
  both.has_auth = true;
  both.auth_file = dir / "absent";
  EXPECT_EQ(ResolveAuthFile(&both), AuthFile::kConflict);

  ClientConnOptions missing;
  missing.auth_file = dir / "absent";
  EXPECT_EQ(ResolveAuthFile(&missing), AuthFile::kUnreadable);
  EXPECT_FALSE(missing.has_auth);
}

// --bind: the connection leaves from that address (any of 127/8 is this
// host's), which is what the server sees as the peer.
TEST(ClientConn, OpenChannelSendsFromTheBindAddress) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t len = sizeof(a);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(lfd, 4), 0);
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);

  ClientConnOptions o;
  o.port = ntohs(a.sin_port);
  o.bind = "127.0.0.7";
  std::unique_ptr<StandardSocket> s = OpenChannel(o, true);
  sockaddr_in peer{};
  len = sizeof(peer);
  int fd = accept(lfd, reinterpret_cast<sockaddr*>(&peer), &len);
  ASSERT_GE(fd, 0);
  char host[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &peer.sin_addr, host, sizeof(host));
  EXPECT_STREQ(host, "127.0.0.7");
  close(fd);
  close(lfd);
}

}  // namespace
