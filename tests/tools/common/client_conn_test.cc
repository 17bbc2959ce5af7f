#include "tools/common/client_conn.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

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
      {{"--host", "::1"}, ConnOption::kTaken, 2},  {{"--port", "7100"}, ConnOption::kTaken, 2},
      {{"--auth", "0x10"}, ConnOption::kTaken, 2}, {{"--auth-file", "/f"}, ConnOption::kTaken, 2},
      {{"--peer", "3:9"}, ConnOption::kTaken, 2},  {{"--peer", "3"}, ConnOption::kBad, 2},
      {{"--host"}, ConnOption::kBad, 1},           {{"--osd", "4"}, ConnOption::kNotMine, 1},
      {{"1105"}, ConnOption::kNotMine, 1},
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

}  // namespace
