#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "storage/chunk/fake_node.h"
#include "storage/chunk/session_store.h"
#include "support/log_capture.h"
#include "support/loop_fs.h"
#include "support/real_parts.h"
#include "support/test_dir.h"

namespace {

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}
std::string Le32(uint32_t v) {
  return Bytes({int(v & 0xff), int((v >> 8) & 0xff), int((v >> 16) & 0xff), int(v >> 24)});
}
std::string Le64(uint64_t v) { return Le32(static_cast<uint32_t>(v)) + Le32(static_cast<uint32_t>(v >> 32)); }
std::string Str(const std::string& s) { return Le32(static_cast<uint32_t>(s.size())) + s + std::string(1, '\0'); }

// Takes every block left on the file system: one large reservation, then
// single blocks until the disk says no.
bool FillDisk(const std::string& path) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  off_t size = 0;
  for (off_t step = 8 << 20; step >= 4096; step /= 2)
    while (fallocate(fd, 0, size, step) == 0) size += step;
  std::string block(4096, 'x');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  bool full = errno == ENOSPC;
  close(fd);
  return full;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void WriteFile(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
}

class SessionFileTest : public ::testing::Test {
 protected:
  SessionFileTest() {
    env.settings = &settings;
    nodes.Install(env);
    nodes.Add(0x10002);
  }

  // Session 5 holds a mirrored file on osd 1; session 9 one file on osd 2.
  void Fill(SessionStore& store) {
    Session* s5 = store.RefSession(5, true);
    auto* f = new SessionLocalFile(env, "f1", 1, "f1", 2, 1);
    f->next_offset = 4096;
    f->crash_suspected = true;
    f->SetMirrorNodeExclusive(nodes.nodes[2]);
    f->seq_write_bytes = 10;
    f->seq_read_bytes = 20;
    f->readahead_mark = 30;
    s5->files.UnrefFile(s5->files.AddAndRefFile(f), false);
    store.UnrefSession(s5);
    Session* s9 = store.RefSession(9, true);
    s9->files.UnrefFile(s9->files.AddAndRefFile(new SessionLocalFile(env, "g", 2, "g", 0, 0)), false);
    store.UnrefSession(s9);
  }

  // The osd-1 file of Fill, written out by hand.
  static std::string Fixture() {
    return Le32(2) +  // sessions in the store
           Le32(5) + Le32(5) + Le32(1) +  // key, id, files on osd 1
           Str("f1.m@1") + Bytes({0}) + Str("f1") + Bytes({1, 0}) + Str("f1") + Le32(2) + Le64(4096) + Le32(1) +
           Bytes({1}) + Bytes({2, 0}) + Le64(10) + Le64(20) + Le64(30) + Le32(9) + Le32(9) +
           Le32(0);  // no file of session 9 on osd 1
  }

  ChunkSettings settings;
  SessionEnv env;
  FakeNodes nodes;
  TestDir dir;
};

TEST_F(SessionFileTest, SavedFileMatchesTheHandWrittenBytes) {
  SessionStore store(env);
  Fill(store);
  std::string path = dir / "sessions";
  ASSERT_TRUE(store.SaveToFile(path, 1));
  std::string fixture = Fixture();
  EXPECT_EQ(fixture.size(), 4u + 12 + 71 + 12);
  EXPECT_EQ(ReadFileText(path), fixture);
}

TEST_F(SessionFileTest, LoadThenSaveGivesTheSameBytes) {
  std::string in = dir / "in";
  WriteFile(in, Fixture());
  SessionStore store(env);
  ASSERT_TRUE(store.LoadFromFile(in, 1));
  EXPECT_EQ(store.GetSize(), 2u);
  Session* s5 = store.RefSession(5, false);
  ASSERT_NE(s5, nullptr);
  SessionLocalFile* f = s5->files.RefFile("f1", 1, 1);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->read_fd.load(), -1);
  EXPECT_EQ(f->next_offset.load(), 4096);
  EXPECT_TRUE(f->crash_suspected);
  ASSERT_NE(f->GetMirrorNode(), nullptr);
  EXPECT_EQ(f->GetMirrorNode()->id, 0x10002u);
  EXPECT_EQ(s5->files.GetRefCount("f1.m@1"), 1);  // restored unreferenced
  s5->files.UnrefFile(f, false);
  store.UnrefSession(s5);
  EXPECT_EQ(store.GetRefCount(5), 0);

  std::string out = dir / "out";
  ASSERT_TRUE(store.SaveToFile(out, 1));
  EXPECT_EQ(ReadFileText(out), Fixture());
}

TEST_F(SessionFileTest, EmptyStoreSavesFourZeroBytes) {
  SessionStore store(env);
  std::string path = dir / "sessions";
  ASSERT_TRUE(store.SaveToFile(path, 1));
  EXPECT_EQ(ReadFileText(path), Le32(0));
  SessionStore loaded(env);
  EXPECT_TRUE(loaded.LoadFromFile(path, 1));
  EXPECT_EQ(loaded.GetSize(), 0u);
}

TEST_F(SessionFileTest, EmptyOrMissingFileFails) {
  LogCapture log;
  std::string path = dir / "sessions";
  WriteFile(path, "");
  SessionStore store(env);
  EXPECT_FALSE(store.LoadFromFile(path, 1));
  EXPECT_TRUE(log.Contains("[INFO]"));
  EXPECT_TRUE(log.Contains("File size is zero file_path=" + path));
  EXPECT_FALSE(store.LoadFromFile(dir / "none", 1));
  EXPECT_TRUE(log.Contains("Failed to open. file_path="));
  EXPECT_FALSE(store.LoadFromFile("", 1));
  EXPECT_FALSE(store.SaveToFile("", 1));
}

// The save at stop meets a full disk: it fails loudly and the file written at
// the previous stop is still whole and loads.
TEST_F(SessionFileTest, SaveOnAFullDiskFailsAndKeepsThePreviousFile) {
  LoopFs fs(16 << 20, {"-b", "4096", "-m", "0", "-O", "^has_journal", "-N", "64", "-E", "nodiscard"});
  if (!fs.ok()) ZARN_SKIP_WITHOUT(RealPart::kLoopDevices, "no loop-mounted file system here: " + fs.why_not());
  SessionStore store(env);
  Fill(store);
  const std::string path = fs.root() + "/sessions";
  ASSERT_TRUE(store.SaveToFile(path, 1));
  ASSERT_EQ(ReadFileText(path), Fixture());

  // The sessions change while the daemon runs, then the disk fills up. The
  // new file needs more blocks than the old one frees, so writing it over
  // the old one would lose both.
  Session* s = store.RefSession(11, true);
  s->files.UnrefFile(s->files.AddAndRefFile(new SessionLocalFile(env, "h", 1, std::string(3 * 4096, 'c'), 0, 0)),
                     false);
  store.UnrefSession(s);
  const std::string filler = fs.root() + "/filler";
  ASSERT_TRUE(FillDisk(filler));

  {
    LogCapture log;
    EXPECT_FALSE(store.SaveToFile(path, 1));
    bool logged = false;
    for (const std::string& line : log.Lines())
      if (line.find("Failed to write file. file_path=" + path + ".tmp, sys_err=") != std::string::npos)
        logged = line.find("[ERR]") != std::string::npos;
    EXPECT_TRUE(logged) << log.Text();
    EXPECT_FALSE(log.Contains("Saved session file."));
  }
  EXPECT_EQ(ReadFileText(path), Fixture());
  EXPECT_FALSE(Exists(path + ".tmp"));  // nothing half-written left to hold space
  {
    SessionStore loaded(env);
    EXPECT_TRUE(loaded.LoadFromFile(path, 1));
    EXPECT_EQ(loaded.GetSize(), 2u);
  }

  // With room again the next save replaces the file.
  ASSERT_EQ(unlink(filler.c_str()), 0);
  ASSERT_TRUE(store.SaveToFile(path, 1));
  EXPECT_FALSE(Exists(path + ".tmp"));
  SessionStore loaded(env);
  EXPECT_TRUE(loaded.LoadFromFile(path, 1));
  EXPECT_EQ(loaded.GetSize(), 3u);
}

// A save that cannot put its file in place (here the path is a directory, so
// the rename is refused) fails and leaves what was there.
TEST_F(SessionFileTest, SaveThatCannotReplaceThePathFailsAndLeavesIt) {
  SessionStore store(env);
  Fill(store);
  const std::string path = dir / "sessions";
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  WriteFile(path + "/keep", "k");
  LogCapture log;
  EXPECT_FALSE(store.SaveToFile(path, 1));
  EXPECT_TRUE(log.Contains("Failed to rename file. file_path=" + path)) << log.Text();
  EXPECT_EQ(ReadFileText(path + "/keep"), "k");
  EXPECT_FALSE(Exists(path + ".tmp"));
}

// Cut at every length: what decoded whole before the cut stays, the rest is
// dropped, and the load reports the failure.
TEST_F(SessionFileTest, TruncatedFileKeepsTheWholeSessionsBeforeTheCut) {
  std::string fixture = Fixture();
  const size_t first_session_end = 4 + 12 + 71;
  for (size_t cut = 1; cut < fixture.size(); cut++) {
    std::string path = dir / "cut";
    WriteFile(path, fixture.substr(0, cut));
    LogCapture log;
    SessionStore store(env);
    EXPECT_FALSE(store.LoadFromFile(path, 1)) << cut;
    EXPECT_TRUE(log.Contains("Failed to decode data. file_path=" + path)) << cut;
    EXPECT_EQ(store.GetSize(), cut >= first_session_end ? 1u : 0u) << cut;
  }
}

// A session restored without files is reclaimable like one released
// empty: a full table gives it up for a new session. Files it gets from a
// later osd's file keep it, and the table then refuses.
TEST_F(SessionFileTest, RestoredSessionsWithoutFilesAreReclaimable) {
  SessionStore store(env);
  Fill(store);
  const std::string one = dir / "sessions1", two = dir / "sessions2";
  ASSERT_TRUE(store.SaveToFile(one, 1));
  ASSERT_TRUE(store.SaveToFile(two, 2));
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, uint16_t>> loads;
    std::vector<uint32_t> left;
    const char* log;
  } cases[] = {
      {"osd 1 only: session 9 holds nothing", {{one, 1}}, {5, 7}, "session_id=7 reclaimed_session_id=9 limit=2"},
      {"both osds: every session holds a file",
       {{one, 1}, {two, 2}},
       {5, 9},
       "Session limit reached; refusing a new session. session_id=7 limit=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(LogWarn);
    SessionStore loaded(env, 2);
    for (const auto& [path, osd] : c.loads) ASSERT_TRUE(loaded.LoadFromFile(path, osd));
    Session* s = loaded.RefSession(7, true);
    EXPECT_EQ(s != nullptr, c.left.back() == 7);
    if (s != nullptr) loaded.UnrefSession(s);
    std::vector<uint32_t> ids;
    loaded.GetAllSessionID(&ids);
    EXPECT_EQ(ids, c.left);
    EXPECT_TRUE(log.Contains(c.log)) << log.Text();
  }
}

TEST_F(SessionFileTest, RecordOfAnotherOsdEndsTheLoadKeepingEarlierSessions) {
  SessionStore store(env);
  for (uint32_t id : {3u, 5u}) {
    Session* s = store.RefSession(id, true);
    std::string fh = "f" + std::to_string(id);
    s->files.UnrefFile(s->files.AddAndRefFile(new SessionLocalFile(env, fh, 1, fh, 2, 1)), false);
    store.UnrefSession(s);
  }
  std::string path = dir / "sessions";
  ASSERT_TRUE(store.SaveToFile(path, 1));
  std::string data = ReadFileText(path);
  size_t at = data.find("f5.m@1");
  ASSERT_NE(at, std::string::npos);
  data[at + 5] = '3';  // the key now names osd 3
  WriteFile(path, data);

  SessionStore loaded(env);
  EXPECT_FALSE(loaded.LoadFromFile(path, 1));
  EXPECT_EQ(loaded.GetSize(), 1u);
  EXPECT_NE(loaded.RefSession(3, false), nullptr);
  EXPECT_EQ(loaded.RefSession(5, false), nullptr);
}

TEST_F(SessionFileTest, DamagedRecordsAreRefused) {
  struct {
    const char* name;
    std::string data;
  } cases[] = {
      // A key that is not the record's own (fh g, not f1): its releases
      // would never find it.
      {"KeyOfAnotherFile", Le32(1) + Le32(5) + Le32(5) + Le32(1) + Str("g.m@1") + Bytes({0}) + Str("f1") +
                               Bytes({1, 0}) + Str("f1") + Le32(2) + Le64(0) + Le32(1) + Bytes({0, 0, 0}) +
                               Le64(0) + Le64(0) + Le64(0)},
      // A session filed under another id than its own.
      {"SessionKeyNotItsId", Le32(1) + Le32(5) + Le32(6) + Le32(0)},
      // A mirror node the node store does not know.
      {"UnknownMirrorNode", Le32(1) + Le32(5) + Le32(5) + Le32(1) + Str("f1.m@1") + Bytes({0}) + Str("f1") +
                                Bytes({1, 0}) + Str("f1") + Le32(2) + Le64(0) + Le32(1) + Bytes({0, 7, 0}) +
                                Le64(0) + Le64(0) + Le64(0)},
      // A string without its NUL.
      {"StringWithoutNul", Le32(1) + Le32(5) + Le32(5) + Le32(1) + Le32(2) + "ab" + "x"},
      // A string length far past the end is refused before anything is copied.
      {"HugeStringLength", Le32(1) + Le32(5) + Le32(5) + Le32(1) + Le32(0xfffffff0u) + "ab"},
  };
  for (const auto& c : cases) {
    std::string path = dir / c.name;
    WriteFile(path, c.data);
    SessionStore store(env);
    EXPECT_FALSE(store.LoadFromFile(path, 1)) << c.name;
    EXPECT_EQ(store.GetSize(), 0u) << c.name;
  }
}

TEST_F(SessionFileTest, MirrorIdZeroRestoresWithoutPeer) {
  std::string data = Le32(1) + Le32(5) + Le32(5) + Le32(1) + Str("f1.m@1") + Bytes({1}) + Str("f1") +
                     Bytes({1, 0}) + Str("f1") + Le32(2) + Le64(-1) + Le32(1) + Bytes({0, 0, 0}) + Le64(0) +
                     Le64(0) + Le64(0);
  std::string path = dir / "sessions";
  WriteFile(path, data);
  int64_t asked_osd = -1;
  std::string asked_chunk;
  env.local_chunk = [&](uint16_t osd, const std::string& chunk) {
    asked_osd = osd;
    asked_chunk = chunk;
    return std::shared_ptr<tiering::LocalChunk>();
  };
  settings.enable_dio_read = true;
  SessionStore store(env);
  ASSERT_TRUE(store.LoadFromFile(path, 1));
  Session* s = store.RefSession(5, false);
  SessionLocalFile* f = s->files.RefFile("f1", 1, 1);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->GetMirrorNode(), nullptr);
  EXPECT_TRUE(f->close_pending);
  EXPECT_TRUE(f->dio_read);
  EXPECT_EQ(asked_osd, 1);
  EXPECT_EQ(asked_chunk, "f1");
  s->files.UnrefFile(f, false);  // close-pending: goes with its last release
  EXPECT_EQ(s->files.GetSize(), 0u);
  store.UnrefSession(s);
}

TEST_F(SessionFileTest, FilesOfTwoOsdsMergeIntoOneSession) {
  SessionStore store(env);
  Fill(store);
  Session* s5 = store.RefSession(5, false);
  s5->files.UnrefFile(s5->files.AddAndRefFile(new SessionLocalFile(env, "h", 2, "h", 0, 0)), false);
  store.UnrefSession(s5);
  std::vector<OsdSessionDir> osds;
  for (uint16_t osd : {1, 2}) {
    std::string d = dir / ("osd" + std::to_string(osd));
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    osds.push_back({osd, d});
  }
  ASSERT_TRUE(SaveSessions(store, osds));
  SessionStore loaded(env);
  ASSERT_TRUE(LoadSessions(loaded, osds));
  EXPECT_EQ(loaded.GetSize(), 2u);
  Session* s = loaded.RefSession(5, false);
  EXPECT_EQ(s->files.GetSize(), 2u);  // f1 from osd 1, h from osd 2
  loaded.UnrefSession(s);
  s = loaded.RefSession(9, false);
  EXPECT_EQ(s->files.GetSize(), 1u);
  loaded.UnrefSession(s);

  // Loading the same osd again merges duplicates away.
  LogCapture log;
  EXPECT_TRUE(loaded.LoadFromFile(osds[0].path + "/sessions", 1));
  EXPECT_TRUE(log.Contains("MergeFiles:"));
  EXPECT_TRUE(log.Contains("Found the same id. file_id=f1.m@1"));
  EXPECT_EQ(loaded.GetSize(), 2u);

  ASSERT_TRUE(DeleteSessionFiles(osds));
  struct stat st;
  EXPECT_NE(stat((osds[0].path + "/sessions").c_str(), &st), 0);
  EXPECT_FALSE(SaveSessions(store, {{3, ""}}));
}

}  // namespace
