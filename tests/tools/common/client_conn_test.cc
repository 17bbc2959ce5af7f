#include "tools/common/client_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/sock/standard_socket.h"
#include "support/test_dir.h"
#include "tools/common/tool_cli.h"

namespace {

// The connection options on a tool's command line: each value is read
// whole, and a bad one is a usage error (exit 2) that names the option.
TEST(ClientConn, ConnOptions) {
  struct Case {
    std::vector<std::string> args;
    int rc;  // toolcli::Parse: -1 taken, 2 a usage error
    std::string named;  // in the error line
  } cases[] = {
      {{"--host", "::1"}, -1, ""},
      {{"--port", "7100"}, -1, ""},
      {{"--port", "abc"}, 2, "--port"},
      {{"--port", "70000"}, 2, "--port"},
      {{"--auth", "0x10"}, -1, ""},
      {{"--auth", "16k"}, 2, "--auth"},
      {{"--auth-file", "/f"}, -1, ""},
      {{"--auth", "1", "--auth-file", "/f"}, 2, "excludes"},
      {{"--peer", "3:9"}, -1, ""},
      {{"--peer", "3"}, 2, "--peer"},
      {{"--peer", "3:x"}, 2, "--peer"},
      {{"--host"}, 2, "--host"},
      {{"--osd", "4"}, 2, "--osd"},
      {{"--bind", "127.0.0.2"}, -1, ""},
      {{"--bind", "host-name"}, 2, "--bind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    CLI::App app;
    toolcli::Setup(app, "tool");
    ClientConnOptions o;
    AddConnOptions(app, &o);
    testing::internal::CaptureStderr();
    EXPECT_EQ(toolcli::Parse(app, c.args), c.rc);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.rc == 2) {
      EXPECT_NE(err.find(c.named), std::string::npos) << err;
    }
  }
}

// The values land in the options.
TEST(ClientConn, ConnOptionValues) {
  CLI::App app;
  ClientConnOptions o;
  AddConnOptions(app, &o);
  ASSERT_EQ(toolcli::Parse(app, {"--host", "::1", "--port", "7100", "--auth", "0x10", "--peer", "3:9", "--bind",
                                 "127.0.0.2"}),
            -1);
  EXPECT_EQ(o.host, "::1");
  EXPECT_EQ(o.port, 7100);
  EXPECT_TRUE(o.has_auth);
  EXPECT_EQ(o.auth, 0x10u);
  EXPECT_TRUE(o.has_peer);
  EXPECT_EQ(o.peer_type, 3u);
  EXPECT_EQ(o.peer_id, 9u);
  EXPECT_EQ(o.bind, "127.0.0.2");
  ClientConnOptions d;
  CLI::App plain;
  AddConnOptions(plain, &d);
  ASSERT_EQ(toolcli::Parse(plain, std::vector<std::string>{}), -1);
  EXPECT_EQ(d.port, 7002);
  EXPECT_FALSE(d.has_auth);
  EXPECT_FALSE(d.has_peer);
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
