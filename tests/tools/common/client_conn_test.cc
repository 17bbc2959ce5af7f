#include "tools/common/client_conn.h"

#include <gtest/gtest.h>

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
      {{"--host", "::1"}, ConnOption::kTaken, 2},
      {{"--port", "7100"}, ConnOption::kTaken, 2},
      {{"--auth", "0x10"}, ConnOption::kTaken, 2},
      {{"--auth-file", "/f"}, ConnOption::kTaken, 2},
      {{"--peer", "3:9"}, ConnOption::kTaken, 2},
      {{"--peer", "3"}, ConnOption::kBad, 2},
      {{"--host"}, ConnOption::kBad, 1},
      {{"--osd", "4"}, ConnOption::kNotMine, 1},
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

TEST(ClientConn, ValuesLandInTheOptions) {
  Argv av({"--host", "::1", "--port", "7100", "--auth", "0x10", "--peer", "3:9"});
  ClientConnOptions o;
  for (int i = 1; i < av.argc(); i++) ASSERT_EQ(TakeConnOption(av.argc(), av.ptrs.data(), &i, &o), ConnOption::kTaken);
  EXPECT_EQ(o.host, "::1");
  EXPECT_EQ(o.port, 7100);
  EXPECT_TRUE(o.has_auth);
  EXPECT_EQ(o.auth, 0x10u);
  EXPECT_TRUE(o.has_peer);
  EXPECT_EQ(o.peer_type, 3u);
  EXPECT_EQ(o.peer_id, 9u);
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
