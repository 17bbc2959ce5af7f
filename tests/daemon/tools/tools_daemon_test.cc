// The tools as an operator runs them against a real daemon: sizes with
// units write the bytes they name, results print by name and number and a
// failure exits non-zero, and zarn-client decodes the progress answers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/daemon/daemon_fixture.h"
#include "support/daemon/one_daemon_test.h"
#include "tools/zarn-chunk/write_data.h"

using namespace std::chrono_literals;

namespace {

class ToolsDaemon : public OneDaemonTest {
 protected:
  struct Run {
    int rc = -1;
    std::string text;  // standard output and error
  };
  Run Tool(const char* bin, const std::vector<std::string>& words) {
    std::vector<std::string> args = {"--port", std::to_string(env_.oss_port())};
    args.insert(args.end(), words.begin(), words.end());
    const std::string out = env_.dir() / ("tool" + std::to_string(++runs_) + ".txt");
    Child tool(bin, args, {}, out);
    Run r;
    r.rc = tool.Wait(60s);
    r.text = ReadFileText(out);
    return r;
  }

  int runs_ = 0;
};

// --gen takes binary units: 1M writes 1,048,576 bytes (not 1), 4k and 4K
// 4096; a size that is no size writes nothing and exits 2.
TEST_F(ToolsDaemon, ChunkSizesWriteWhatTheyName) {
  struct Row {
    const char* gen;
    int rc;
    int64_t bytes;  // read back from the chunk (-1: nothing to read)
  } rows[] = {
      {"1M", 0, 1048576}, {"4k", 0, 4096}, {"4K", 0, 4096}, {"1000", 0, 1000}, {"abc", 2, -1}, {"1m2", 2, -1},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.gen);
    const std::string chunk = "units-" + std::to_string(++n);
    Run w = Tool(ZARN_CHUNK_BIN, {"--osd", osd_, "write", chunk, "--gen", r.gen});
    EXPECT_EQ(w.rc, r.rc) << w.text;
    const std::string back = env_.dir() / (chunk + ".bin");
    Run rd = Tool(ZARN_CHUNK_BIN, {"--osd", osd_, "read", chunk, "--out", back});
    if (r.bytes < 0) {
      EXPECT_NE(w.text.find("zarn-chunk: --gen: "), std::string::npos) << w.text;
      EXPECT_EQ(ReadFileText(back), "") << "nothing was written";
      continue;
    }
    ASSERT_EQ(rd.rc, 0) << rd.text;
    const std::string data = ReadFileText(back);
    EXPECT_EQ(data.size(), static_cast<size_t>(r.bytes));
    EXPECT_TRUE(data == Generated(r.bytes));
  }
  // --osd abc is no osd 0: refused before anything is sent.
  Run bad = Tool(ZARN_CHUNK_BIN, {"--osd", "abc", "write", "units-x", "--gen", "1"});
  EXPECT_EQ(bad.rc, 2) << bad.text;
  EXPECT_NE(bad.text.find("zarn-chunk: --osd: "), std::string::npos) << bad.text;
}

// A result code prints by name and number, and a failure exits non-zero.
TEST_F(ToolsDaemon, ResultsByNameAndFailuresExitNonZero) {
  struct Row {
    const char* bin;
    std::vector<std::string> words;
    int rc;
    std::string text;
  } rows[] = {
      {ZARN_CHUNK_BIN, {"--osd", "999", "fsync", "nothing"}, 1, "result=UnknownOsd(15)"},
      {ZARN_CHUNK_BIN, {"--osd", "999", "write", "c999", "--gen", "4k"}, 1, "answered UnknownOsd(15)"},
      {ZARN_CHUNK_BIN, {"--osd", osd_, "check", "named", "--gen", "64k"}, 0, "ok: 65536 bytes"},
      {ZARN_CLIENT_BIN, {"debug", "nosuchword"}, 1, "Unknown/invalid operation"},
      {ZARN_CLIENT_BIN, {"debug", "chunklockstoresize", osd_}, 0, "0\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.words[r.words.size() - 2] + " " + r.words.back());
    Run t = Tool(r.bin, r.words);
    EXPECT_EQ(t.rc, r.rc) << t.text;
    EXPECT_NE(t.text.find(r.text), std::string::npos) << t.text;
  }
}

// resync-status and migrate-status decode the answers by field name: an osd
// that never resynced, an EC pair without a job, no migration; --watch asks
// again; a sender that is no mgr is refused the migration figures.
TEST_F(ToolsDaemon, ProgressQueries) {
  struct Row {
    const char* what;
    std::vector<std::string> words;
    int rc;
    std::vector<std::string> texts;
  } rows[] = {
      {"mirror resync of an osd without a job",
       {"resync-status", osd_},
       0,
       {"osd=" + osd_ +
        " status=IDLE(0) start_time=0 end_time=0 discovered_files=0 discovered_dirs=0 "
        "queued_files=0 queued_dirs=0 synced_files=0 synced_dirs=0 failed_files=0 failed_dirs=0 kv_fetched=0 "
        "kv_synced=0 kv_failed=0 resync_start_ts=0 is_fullresync=0\n"}},
      {"EC resync of a pair without a job",
       {"resync-status", osd_, "7"},
       0,
       {"osd=" + osd_ + " peer=7 status=IDLE(0) start_time=0 ", " resync_start_ts=0 is_fullresync=0\n"}},
      {"migrations", {"migrate-status"}, 0, {"migrations=0\n"}},
      {"migrations, watched",
       {"migrate-status", "--watch", "1", "--count", "2"},
       0,
       {"time=", "migrations=0\ntime="}},
      {"migrations asked by a stranger",
       {"--bind", "127.0.0.2", "migrate-status"},
       1,
       {"refused: special=", "Permission denied."}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Run t = Tool(ZARN_CLIENT_BIN, r.words);
    EXPECT_EQ(t.rc, r.rc) << t.text;
    for (const std::string& want : r.texts)
      EXPECT_NE(t.text.find(want), std::string::npos) << want << "\n" << t.text;
  }
  EXPECT_TRUE(daemon_->Running());
}

}  // namespace
