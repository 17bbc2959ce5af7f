// Every tool's command line, run as the binary: --help on standard output
// with exit 0, --version with the daemon's version text, and a bad option
// or value named in one line on standard error with exit 2 (nothing on
// standard output, nothing done). One table: tool x case.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/process/child_process.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

struct ToolRun {
  int rc = -1;
  std::string out, err;
};

// The binary with `args`, its standard output and error apart.
ToolRun RunTool(const TestDir& dir, const std::string& bin, const std::vector<std::string>& args) {
  static int n = 0;
  const std::string base = dir / ("run" + std::to_string(++n));
  std::string cmd = "exec '" + bin + "'";
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " >" + base + ".out 2>" + base + ".err </dev/null";
  Child c("/bin/sh", {"-c", cmd}, {}, base + ".sh");
  ToolRun r;
  r.rc = c.Wait(60s);
  r.out = ReadFileText(base + ".out");
  r.err = ReadFileText(base + ".err");
  return r;
}

// The daemon's own text: "zarn-oss version: TEXT".
std::string DaemonVersion(const TestDir& dir) {
  ToolRun r = RunTool(dir, ZARN_OSS_BIN, {"--version"});
  const std::string head = "zarn-oss version: ";
  EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
  return r.out.substr(std::min(head.size(), r.out.size()));
}

struct Tool {
  const char* name;
  const char* bin;
  // A command line whose one fault is a bad value of `bad_option`.
  std::vector<std::string> bad_value;
  const char* bad_option;
};

const Tool kTools[] = {
    {"zarn-chunk", ZARN_CHUNK_BIN, {"--osd", "abc", "write", "c1", "--gen", "1"}, "--osd"},
    {"zarn-client", ZARN_CLIENT_BIN, {"--osd", "abc", "1105"}, "--osd"},
    {"zarn-stress", ZARN_STRESS_BIN, {"--conns", "abc"}, "--conns"},
    {"zarn-groups", ZARN_GROUPS_BIN, {"--mgr", "127.0.0.1:1", "--kind", "ec", "--k", "abc", "--m", "1"}, "--k"},
    {"zarn-etcd",
     ZARN_ETCD_TOOL_BIN,
     {"--endpoints", "http://127.0.0.1:1", "--timeout-sec", "abc", "get", "k"},
     "--timeout-sec"},
    {"zarn-s3", ZARN_S3_BIN, {"--host", "h", "--bucket", "b", "--bucket-id", "abc", "list"}, "--bucket-id"},
    {"zarn-mgr-stand-in", ZARN_MGR_STAND_IN_BIN, {"--udp-port", "abc"}, "--udp-port"},
    {"zarn-fake-peer", ZARN_FAKE_PEER_BIN, {"--port", "abc"}, "--port"},
    {"zarn-fuzz-message", ZARN_FUZZ_BIN, {"--seed", "abc"}, "--seed"},
};

TEST(ToolBinaries, HelpVersionAndUsageErrors) {
  TestDir dir;
  const std::string version = DaemonVersion(dir);
  ASSERT_FALSE(version.empty());
  for (const Tool& t : kTools) {
    struct Case {
      const char* what;
      std::vector<std::string> args;
      int rc;
      std::string out;  // a text of standard output ("" for none at all)
      std::string err;  // the one line of standard error ("" for none at all)
    } cases[] = {
        {"--help", {"--help"}, 0, "Usage: " + std::string(t.name), ""},
        {"-h", {"-h"}, 0, "Usage: " + std::string(t.name), ""},
        {"--version", {"--version"}, 0, std::string(t.name) + " version: " + version, ""},
        {"unknown option",
         {"--no-such-option"},
         2,
         "",
         std::string(t.name) + ": unknown option --no-such-option"},
        {"bad value", t.bad_value, 2, "", std::string(t.name) + ": " + t.bad_option + ": "},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(t.name) + " " + c.what);
      const ToolRun r = RunTool(dir, t.bin, c.args);
      EXPECT_EQ(r.rc, c.rc) << r.out << r.err;
      if (c.out.empty()) {
        EXPECT_EQ(r.out, "");
      } else {
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
      }
      if (c.err.empty()) {
        EXPECT_EQ(r.err, "");
      } else {
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      }
    }
  }
}

// zarn-chunk reads sizes strictly, with binary units, and checks a
// command's options before it connects (no daemon listens on port 1).
TEST(ToolBinaries, ChunkSizesAndCommands) {
  TestDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the start of the one line, with exit code 2
  } cases[] = {
      {{"write", "c", "--gen", "1Q"}, "zarn-chunk: --gen: "},
      {{"write", "c", "--gen", "1.5M"}, "zarn-chunk: --gen: "},
      {{"write", "c", "--gen", "-1"}, "zarn-chunk: --gen: "},
      {{"write", "c"}, "zarn-chunk: "},
      {{"write", "c", "--gen", "1", "--in", "f"}, "zarn-chunk: "},
      {{"read", "c", "--gen", "1"}, "zarn-chunk: unknown option --gen"},
      {{"check", "c", "--gen", "0"}, "zarn-chunk: --gen: "},
      {{"--piece", "0", "check", "c", "--gen", "1"}, "zarn-chunk: --piece: "},
      {{"nosuchcommand", "c"}, "zarn-chunk: "},
      {{}, "zarn-chunk: no command"},
      {{"--mirror", "1", "--standby", "2", "stat", "c"}, "zarn-chunk: --mirror excludes --standby"},
      {{"truncate", "c"}, "zarn-chunk: --size is required"},
      {{"truncate", "c", "--size", "1x"}, "zarn-chunk: --size: "},
      {{"--rdma", "read", "c", "--len", "4k", "--entries", "4096", "--gap", "abc"}, "zarn-chunk: --gap: "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--port", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (!c.args.empty() && c.args[0] == "--rdma") args = c.args;
    SCOPED_TRACE(args.size() > 2 ? args[2] + " " + args.back() : "none");
    const ToolRun r = RunTool(dir, ZARN_CHUNK_BIN, args);
    EXPECT_EQ(r.rc, 2) << r.out << r.err;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// The words of zarn-client's commands are read strictly too.
TEST(ToolBinaries, ClientWords) {
  TestDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"group", "set-ec", "gid=x"}, "zarn-client: group: gid=x: not a number"},
      {{"group", "set-nothing"}, "zarn-client: group: unknown group command"},
      {{"quota", "project", "id=1x"}, "zarn-client: quota: id=1x: not a number"},
      {{"link", "op=zz"}, "zarn-client: link: op=zz: not a number"},
      {{"nic", "dump", "type=q"}, "zarn-client: nic dump: not type=N"},
      {{"1105", "debug", "x"}, "zarn-client: an OPCODE and the command debug"},
      {{"resync-status"}, "zarn-client: OSD is required"},
      {{"resync-status", "70000"}, "zarn-client: OSD: "},
      {{"migrate-status", "--watch", "0"}, "zarn-client: --watch: "},
      {{"--no-payload", "--value", "3", "1105"}, "zarn-client: --value excludes --no-payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = {"--port", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun r = RunTool(dir, ZARN_CLIENT_BIN, args);
    EXPECT_EQ(r.rc, 2) << r.out << r.err;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
}

}  // namespace
