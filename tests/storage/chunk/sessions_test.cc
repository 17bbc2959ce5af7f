#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "common/local_fs.h"
#include "storage/chunk/fake_node.h"
#include "storage/chunk/osd_dir_fixture.h"
#include "storage/chunk/session_store.h"
#include "support/log_capture.h"
#include "support/test_seed.h"

namespace {

bool FdOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

class SessionsTest : public ::testing::Test {
 public:
  SessionsTest() {
    env.chunk_store = &chunks;
    env.settings = &settings;
    nodes.Install(env);
  }
  ~SessionsTest() override { SessionLocalFileStore::SetIdleBounds(0, 0); }

  SessionLocalFile* NewFile(const std::string& fh, uint16_t osd, uint32_t type, uint32_t flags = O_RDWR) {
    return new SessionLocalFile(env, fh, osd, fh, flags, type);
  }
  // Creates the chunk file of (pi, chunk) on the osd directory.
  void MakeChunk(const std::string& chunk) {
    auto* f = NewFile(chunk, 1, 0);
    SessionQuotaInfo q;
    ASSERT_EQ(f->OpenFile(osd.fd, &pi, &q, true, 0, 0), ZarnErr_OK);
    f->CloseDescriptors();
    delete f;
  }

  ChunkSettings settings;
  ChunkStore chunks{settings};
  SessionEnv env;
  FakeNodes nodes;
  OsdDirFixture osd;
  PathInfo pi{0x1A, "p1"};
  SessionQuotaInfo quota;
};

TEST(SessionKeyTest, KeysAndTheirOsdIds) {
  struct {
    const char* fh;
    uint16_t osd;
    uint32_t type;
    const char* key;
    uint16_t parsed;
  } cases[] = {
      {"ab#c9", 26, 1, "ab#c9.m@1A", 26}, {"ab#c9", 26, 0, "ab#c9@1A", 26}, {"c9", 255, 3, "c9.e@FF", 255},
      {"c9", 1, 2, "c9.s@1", 1},          {"c9", 1, 7, "c9@1", 1},          {"a@b", 5, 0, "a@b@5", 0},
  };
  for (const auto& c : cases) {
    std::string key = SessionLocalFileStore::GenMapKey(c.fh, c.osd, c.type);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(SessionLocalFileStore::ParseOsdIDFromKey(key), c.parsed) << key;
  }
}

TEST_F(SessionsTest, RacingAddsKeepOneFile) {
  SessionLocalFileStore store(env);
  SessionLocalFile* a = store.AddAndRefFile(NewFile("f", 1, 0));
  SessionLocalFile* b = store.AddAndRefFile(NewFile("f", 1, 0));
  EXPECT_EQ(a, b);
  EXPECT_EQ(store.GetSize(), 1u);
  EXPECT_EQ(store.GetRefCount("f@1"), 2);
  store.UnrefFile(a, false);
  store.UnrefFile(b, false);
  EXPECT_EQ(store.GetRefCount("f@1"), 0);
}

TEST_F(SessionsTest, LastUnrefWithoutCloseKeepsTheFileOpen) {
  MakeChunk("c1");
  SessionLocalFileStore store(env);
  SessionLocalFile* f = store.AddAndRefFile(NewFile("c1", 1, 0));
  ASSERT_EQ(f->OpenFile(osd.fd, &pi, &quota, false, 0, 0), ZarnErr_OK);
  int fd = f->read_fd;
  EXPECT_EQ(f->write_fd.load(), fd);  // read-write without direct reads: one descriptor
  store.UnrefFile(f, false);
  ASSERT_TRUE(FdOpen(fd));
  SessionLocalFile* again = store.RefFile("c1", 1, 0);
  ASSERT_EQ(again, f);
  EXPECT_EQ(again->read_fd.load(), fd);
  // The shared descriptor is closed once, with the close flag.
  store.UnrefFile(again, true);
  EXPECT_FALSE(FdOpen(fd));
  EXPECT_EQ(store.GetSize(), 0u);
}

TEST_F(SessionsTest, RemoveWhileHeldClosesAtTheLastRelease) {
  MakeChunk("c2");
  SessionLocalFileStore store(env);
  SessionLocalFile* f = store.AddAndRefFile(NewFile("c2", 1, 0));
  ASSERT_EQ(f->OpenFile(osd.fd, &pi, &quota, false, 0, 0), ZarnErr_OK);
  int fd = f->read_fd;
  SessionLocalFile* out = reinterpret_cast<SessionLocalFile*>(1);
  EXPECT_FALSE(store.RemoveFile("c2", 1, 0, &out));
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(f->close_pending);
  EXPECT_TRUE(FdOpen(fd));  // the request still works with it
  store.UnrefFile(f, false);
  EXPECT_FALSE(FdOpen(fd));
  EXPECT_EQ(store.GetSize(), 0u);

  // Unreferenced: handed to the caller, who closes it.
  f = store.AddAndRefFile(NewFile("c2", 1, 0));
  store.UnrefFile(f, false);
  EXPECT_TRUE(store.RemoveFile("c2", 1, 0, &out));
  EXPECT_EQ(out, f);
  delete out;
  EXPECT_TRUE(store.RemoveFile("c2", 1, 0, &out));
  EXPECT_EQ(out, nullptr);
}

TEST_F(SessionsTest, OpenFileOpensOnceAndResetsTheOffset) {
  MakeChunk("c3");
  auto* f = NewFile("c3", 1, 0);
  f->next_offset = 77;
  ASSERT_EQ(f->OpenFile(osd.fd, &pi, &quota, false, 0, 0), ZarnErr_OK);
  EXPECT_EQ(f->next_offset.load(), 0);
  f->next_offset = 55;
  ASSERT_EQ(f->OpenFile(osd.fd, &pi, &quota, false, 0, 0), ZarnErr_OK);
  EXPECT_EQ(f->next_offset.load(), 55);
  f->CloseDescriptors();
  delete f;

  LogCapture log;
  auto* missing = NewFile("nope", 1, 0);
  missing->next_offset = 9;
  EXPECT_EQ(missing->OpenFile(osd.fd, &pi, &quota, false, 0, 0), ZarnErr_DontExist);
  EXPECT_EQ(missing->read_fd.load(), -1);
  EXPECT_EQ(missing->next_offset.load(), 0);
  EXPECT_FALSE(log.Contains("Failed to open"));
  delete missing;
}

TEST_F(SessionsTest, RequestIdsNeverLeaveTheOsdDirectory) {
  for (const char* bad : {"..", "../../x", "a/b", "."}) {
    auto* f = new SessionLocalFile(env, bad, 1, bad, O_RDWR, 0);
    EXPECT_EQ(f->OpenFile(osd.fd, &pi, &quota, true, 0, 0), ZarnErr_InvalidArgument) << bad;
    EXPECT_EQ(f->write_fd.load(), -1);
    delete f;
  }
  PathInfo up{1, ".."};
  auto* f = NewFile("c", 1, 0);
  EXPECT_EQ(f->OpenFile(osd.fd, &up, &quota, true, 0, 0), ZarnErr_InvalidArgument);
  delete f;
  struct stat st;
  EXPECT_NE(stat((osd.dir.path() + "/x").c_str(), &st), 0);
}

TEST_F(SessionsTest, DirectReadsGetTheirOwnDescriptor) {
  MakeChunk("c4");
  settings.enable_dio_read = true;
  auto* f = NewFile("c4", 1, 0);
  EXPECT_TRUE(f->dio_read);
  ASSERT_EQ(f->OpenFile(osd.fd, &pi, &quota, false, 0, 0), ZarnErr_OK);
  EXPECT_NE(fcntl(f->read_fd, F_GETFL) & O_DIRECT, 0);
  EXPECT_EQ(f->write_fd.load(), -1);
  ASSERT_EQ(f->OpenFile(osd.fd, &pi, &quota, true, 0, 0), ZarnErr_OK);
  EXPECT_NE(f->write_fd.load(), -1);
  EXPECT_NE(f->write_fd.load(), f->read_fd.load());
  int r = f->read_fd, w = f->write_fd;
  f->CloseDescriptors();
  EXPECT_FALSE(FdOpen(r));
  EXPECT_FALSE(FdOpen(w));
  delete f;
}

TEST_F(SessionsTest, WriteOnlyCreateIsNotSharedForReads) {
  auto* f = NewFile("c5", 1, 0, O_WRONLY);
  ASSERT_EQ(f->OpenFile(osd.fd, &pi, &quota, true, 0, 0), ZarnErr_OK);
  EXPECT_NE(f->write_fd.load(), -1);
  EXPECT_EQ(f->read_fd.load(), -1);
  f->CloseDescriptors();
  delete f;
}

TEST_F(SessionsTest, EcAttributesWrittenOnFirstCreateAndKeptAfter) {
  auto* f = NewFile("e1", 1, 3);
  ASSERT_EQ(f->OpenFile(osd.fd, &pi, &quota, true, 4096, 2), ZarnErr_OK);
  int64_t eof = -1, bs = -1;
  uint32_t si = 99;
  ASSERT_EQ(LocalFS::LoadChunkEcInfo(f->write_fd, eof, bs, si).err, ZarnErr_OK);
  EXPECT_EQ(eof, 0);
  EXPECT_EQ(bs, 4096);
  EXPECT_EQ(si, 2u);
  int64_t new_eof = 12345;
  ASSERT_EQ(fsetxattr(f->write_fd, LocalFS::kEcEofAttr, &new_eof, 8, 0), 0);
  f->CloseDescriptors();
  delete f;

  f = NewFile("e1", 1, 3);
  ASSERT_EQ(f->OpenFile(osd.fd, &pi, &quota, true, 8192, 5), ZarnErr_OK);
  ASSERT_EQ(LocalFS::LoadChunkEcInfo(f->write_fd, eof, bs, si).err, ZarnErr_OK);
  EXPECT_EQ(eof, 12345);
  EXPECT_EQ(bs, 4096);
  EXPECT_EQ(si, 2u);
  f->CloseDescriptors();
  delete f;
}

TEST_F(SessionsTest, RemoveMatchedFilesClosesUnheldMarksHeld) {
  MakeChunk("m1");
  MakeChunk("m2");
  SessionLocalFileStore store(env);
  SessionLocalFile* held = store.AddAndRefFile(NewFile("m1", 1, 1));
  SessionLocalFile* idle = store.AddAndRefFile(NewFile("m2", 1, 1));
  SessionLocalFile* other_role = store.AddAndRefFile(NewFile("m2", 1, 0));
  for (auto* f : {held, idle, other_role}) ASSERT_EQ(f->OpenFile(osd.fd, &pi, &quota, false, 0, 0), ZarnErr_OK);
  int held_fd = held->read_fd, idle_fd = idle->read_fd;
  store.UnrefFile(idle, false);
  store.UnrefFile(other_role, false);
  store.RemoveMatchedFiles(1, 1);
  EXPECT_FALSE(FdOpen(idle_fd));
  EXPECT_TRUE(FdOpen(held_fd));
  EXPECT_TRUE(held->close_pending);
  EXPECT_EQ(store.GetSize(), 2u);
  store.UnrefFile(held, false);
  EXPECT_FALSE(FdOpen(held_fd));
  EXPECT_EQ(store.GetSize(), 1u);
}

TEST_F(SessionsTest, RemoveAllFilesNeverHandsOutAHeldFile) {
  MakeChunk("h1");
  SessionLocalFileStore store(env);
  SessionLocalFile* held = store.AddAndRefFile(NewFile("h1", 1, 0));
  store.UnrefFile(store.AddAndRefFile(NewFile("h2", 1, 0)), false);
  ASSERT_EQ(held->OpenFile(osd.fd, &pi, &quota, false, 0, 0), ZarnErr_OK);
  std::list<SessionLocalFile*> files;
  std::list<std::string> busy;
  store.RemoveAllFiles(&files, &busy);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.front()->fh, "h2");
  delete files.front();
  EXPECT_EQ(busy, (std::list<std::string>{"h1@1"}));
  EXPECT_TRUE(FdOpen(held->read_fd));
  int fd = held->read_fd;
  store.UnrefFile(held, false);
  EXPECT_FALSE(FdOpen(fd));
}

TEST_F(SessionsTest, ReleaseAtZeroIsReportedAndStaysZero) {
  LogCapture log;
  SessionStore store(env);
  Session* s = store.RefSession(4, true);
  store.UnrefSession(s);
  EXPECT_FALSE(log.Contains("Bug: refCount"));
  store.UnrefSession(s);
  EXPECT_TRUE(log.Contains("release:"));
  EXPECT_TRUE(log.Contains("Bug: refCount is 0 and release() was called"));
  EXPECT_TRUE(log.Contains("Backtrace:"));
  EXPECT_EQ(store.GetRefCount(4), 0);
}

TEST_F(SessionsTest, RefSessionCreatesOnlyWhenAsked) {
  SessionStore store(env);
  EXPECT_EQ(store.RefSession(8, false), nullptr);
  Session* s = store.RefSession(8, true);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(store.RefSession(8, false), s);
  EXPECT_EQ(store.GetRefCount(8), 2);
  store.UnrefSession(s);
  store.UnrefSession(s);
  std::vector<uint32_t> ids;
  EXPECT_EQ(store.GetAllSessionID(&ids), 1u);
}

// Runs steps against a store. Each step is an operation, a session id and,
// after "@", the sender's letter (A is 127.0.0.1, B 127.0.0.2 ...; none:
// no sender): "+N" references N (made when new) and holds it, "-N" releases
// the held N, "wN" gives the held N an idle file it wrote, "rN" an idle
// file it only read (of a chunk that exists), "cN" closes that file, "oN"
// is one whole request of N, "xN" is a new N that must be refused.
class SessionSteps {
 public:
  SessionSteps(SessionsTest& t, SessionStore& store) : t_(t), store_(store) {}
  ~SessionSteps() {
    for (auto& [id, sessions] : held_)
      for (Session* s : sessions) store_.UnrefSession(s);
  }

  static IpAddr Sender(char letter) {
    IpAddr a;
    a.type = IpAddrType_V4;
    a.addr[0] = 127;
    a.addr[3] = static_cast<uint8_t>(1 + letter - 'A');
    return a;
  }

  void Run(const std::string& step) {
    SCOPED_TRACE(step);
    const size_t at = step.find('@');
    const uint32_t id = static_cast<uint32_t>(std::stoul(step.substr(1, at - 1)));
    const IpAddr from = at == std::string::npos ? IpAddr{} : Sender(step[at + 1]);
    const std::string chunk = "k" + std::to_string(id);
    switch (step[0]) {
      case '+': {
        Session* s = store_.RefSession(id, true, nullptr, from);
        ASSERT_NE(s, nullptr);
        held_[id].push_back(s);
        break;
      }
      case '-':
        ASSERT_FALSE(held_[id].empty());
        store_.UnrefSession(held_[id].back());
        held_[id].pop_back();
        break;
      case 'w':
      case 'r': {
        ASSERT_FALSE(held_[id].empty());
        Session* s = held_[id].back();
        if (step[0] == 'r') t_.MakeChunk(chunk);
        SessionLocalFile* f = s->files.AddAndRefFile(t_.NewFile(chunk, 1, 0));
        ASSERT_EQ(f->OpenFile(t_.osd.fd, &t_.pi, &t_.quota, step[0] == 'w', 0, 0), ZarnErr_OK);
        if (step[0] == 'r') {
          struct stat st;
          ASSERT_EQ(fstat(f->read_fd.load(), &st), 0);
          read_files_[id] = {f->read_fd.load(), st.st_ino};
        }
        s->files.UnrefFile(f, false);
        break;
      }
      case 'c': {
        ASSERT_FALSE(held_[id].empty());
        SessionLocalFile* out = nullptr;
        ASSERT_TRUE(held_[id].back()->files.RemoveFile(chunk, 1, 0, &out));
        ASSERT_NE(out, nullptr);
        out->CloseDescriptors();
        delete out;
        read_files_.erase(id);
        break;
      }
      case 'o': {
        Session* s = store_.RefSession(id, true, nullptr, from);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->session_id, id);
        store_.UnrefSession(s);
        break;
      }
      case 'x': EXPECT_EQ(store_.RefSession(id, true, nullptr, from), nullptr); break;
    }
  }

  // The read files of the sessions still there are open; those of the
  // sessions that went are closed.
  void ExpectReadFilesOf(const std::vector<uint32_t>& left) {
    for (const auto& [id, file] : read_files_) {
      struct stat st;
      const bool open = fstat(file.fd, &st) == 0 && st.st_ino == file.ino;
      const bool kept = std::find(left.begin(), left.end(), id) != left.end();
      EXPECT_EQ(open, kept) << "session " << id;
    }
  }

 private:
  struct ReadFile {
    int fd;
    ino_t ino;
  };
  SessionsTest& t_;
  SessionStore& store_;
  std::map<uint32_t, std::vector<Session*>> held_;
  std::map<uint32_t, ReadFile> read_files_;
};

// Any peer may name a new session id per request. A full table gives up
// the least recently used session that is unreferenced and holds nothing a
// client relies on (no file, or only idle files it read, whose descriptors
// then close); only when every session is in use or holds files it wrote is
// a new one refused.
TEST_F(SessionsTest, FullTableReclaimsTheOldestIdleSessionElseRefuses) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::vector<uint32_t> left;  // the session ids at the end
    const char* log;  // a line the steps wrote; empty: no reclaim and no refusal line
  } cases[] = {
      {"least recently released goes first",
       {"o1", "o2", "o3", "o1", "o4"},
       {1, 3, 4},
       "reclaimed the least recently used idle session. session_id=4 reclaimed_session_id=2 limit=3"},
      {"each new one takes the next oldest",
       {"o1", "o2", "o3", "o4", "o5", "o6", "o7"},
       {5, 6, 7},
       "reclaimed_session_id=1 limit=3 reclaimed_unlogged=0"},
      {"sessions holding files they wrote all stay: refused",
       {"+1", "w1", "-1", "+2", "w2", "-2", "+3", "w3", "-3", "x4", "x5", "o2"},
       {1, 2, 3},
       "Session limit reached; refusing a new session. session_id=4 limit=3"},
      {"an older session with a written file is passed over",
       {"+1", "w1", "-1", "o2", "+3", "w3", "-3", "+4", "x5"},
       {1, 3, 4},
       "reclaimed_session_id=2 limit=3"},
      {"a held session is never reclaimed, also when listed before",
       {"o1", "o2", "o3", "+1", "+2", "+3", "x4", "-2", "o4"},
       {1, 3, 4},
       "reclaimed_session_id=2 limit=3"},
      {"a session emptied by its last request is reclaimable again",
       {"+1", "w1", "-1", "+2", "w2", "-2", "+3", "w3", "-3", "x4", "+2", "c2", "-2", "o4"},
       {1, 3, 4},
       "reclaimed_session_id=2 limit=3"},
      {"a session that only read goes with its descriptors closed",
       {"+1", "w1", "-1", "+2", "r2", "-2", "+3", "r3", "-3", "o4", "o5"},
       {1, 4, 5},
       "reclaimed_session_id=2 limit=3"},
      {"a session that read and then wrote stays",
       {"+1", "r1", "w1", "-1", "+2", "r2", "-2", "o3", "o4", "o5"},
       {1, 4, 5},
       "reclaimed_session_id=2 limit=3"},
      {"room left: nothing is reclaimed", {"o1", "+2", "r2", "-2", "o3"}, {1, 2, 3}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(LogWarn);
    SessionStore store(env, 3);
    SessionSteps steps(*this, store);
    for (const std::string& step : c.steps) steps.Run(step);
    std::vector<uint32_t> ids;
    store.GetAllSessionID(&ids);
    EXPECT_EQ(ids, c.left);
    steps.ExpectReadFilesOf(c.left);
    if (*c.log != '\0') {
      EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    } else {
      EXPECT_EQ(log.Text().find("Session limit reached"), std::string::npos) << log.Text();
    }
  }
}

// The sessions one sender made fill at most its share of the table: past
// it the sender gives up its own least recently used reclaimable session,
// not another sender's, and is refused when it has none, while the others
// still get theirs. Sessions charged to no sender have no share.
TEST_F(SessionsTest, EachSenderFillsAtMostItsShareOfTheTable) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::vector<uint32_t> left;
    size_t of_a;  // sessions charged to A at the end
    const char* log;  // a line the steps wrote; empty: none about a share
  } cases[] = {
      {"a sender past its share gives up its own oldest, not an older one of another",
       {"o1@B", "o2@A", "o3@A", "o4@A"},
       {1, 3, 4},
       2,
       "Session share of a sender reached; reclaimed its least recently used idle session. session_id=4 "
       "reclaimed_session_id=2 from=127.0.0.1 share=2"},
      {"read-only sessions of a sender give way in turn",
       {"+1@A", "r1@A", "-1", "+2@A", "r2@A", "-2", "+3@A", "r3@A", "-3", "o4@A"},
       {3, 4},
       2,
       "reclaimed_session_id=1 from=127.0.0.1 share=2"},
      {"a sender whose sessions all wrote is refused; the others are not",
       {"+1@A", "w1@A", "-1", "+2@A", "w2@A", "-2", "x3@A", "x4@A", "o5@B", "o6", "+1@B", "-1"},
       {1, 2, 5, 6},
       2,
       "Session share of a sender reached; refusing a new session. session_id=3 from=127.0.0.1 share=2"},
      {"a closed file makes a sender's session reclaimable again",
       {"+1@A", "w1@A", "-1", "+2@A", "w2@A", "-2", "x3@A", "+1", "c1", "-1", "o3@A"},
       {2, 3},
       2,
       "reclaimed_session_id=1 from=127.0.0.1 share=2"},
      {"sessions of no sender have no share", {"o1", "o2", "o3", "o4", "o5"}, {1, 2, 3, 4, 5}, 0, ""},
      {"senders under their shares fill the table: its own limit refuses",
       {"+1@A", "w1@A", "-1", "+2@A", "w2@A", "-2", "+3@B", "w3@B", "-3", "+4@B", "w4@B", "-4", "+5@C", "w5@C",
        "-5", "+6@C", "w6@C", "-6", "x7@D"},
       {1, 2, 3, 4, 5, 6},
       2,
       "Session limit reached; refusing a new session. session_id=7 limit=6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(LogWarn);
    SessionStore store(env, 6, 2);
    {
      SessionSteps steps(*this, store);
      for (const std::string& step : c.steps) steps.Run(step);
      std::vector<uint32_t> ids;
      store.GetAllSessionID(&ids);
      EXPECT_EQ(ids, c.left);
      steps.ExpectReadFilesOf(c.left);
      EXPECT_EQ(store.SenderSessions(SessionSteps::Sender('A')), c.of_a);
      if (*c.log != '\0') {
        EXPECT_TRUE(log.Contains(c.log)) << log.Text();
      } else {
        EXPECT_EQ(log.Text().find("Session share"), std::string::npos) << log.Text();
      }
    }
    // The manager's synchronisation drops a sender's sessions from its count.
    std::list<Session*> removed;
    std::list<uint32_t> busy;
    store.SyncSessions(std::vector<uint32_t>{}, &removed, &busy);
    for (Session* s : removed) SessionStore::DestroyRemovedSession(s);
    EXPECT_TRUE(busy.empty());
    EXPECT_EQ(store.SenderSessions(SessionSteps::Sender('A')), 0u);
    EXPECT_EQ(store.ReclaimListSize(), 0u);
  }
}

// A burst of reclaims writes one line with the count of those left out,
// and a session removed by the manager's synchronisation leaves the list.
TEST_F(SessionsTest, ReclaimsAreLoggedOncePerBurstAndSyncedSessionsLeaveTheList) {
  LogCapture log(LogWarn);
  SessionStore store(env, 4);
  for (uint32_t id = 1; id <= 100; id++) store.UnrefSession(store.RefSession(id, true));
  EXPECT_EQ(log.Lines().size(), 1u) << log.Text();
  EXPECT_TRUE(log.Contains("session_id=5 reclaimed_session_id=1 limit=4 reclaimed_unlogged=0"));
  EXPECT_EQ(store.GetSize(), 4u);
  EXPECT_EQ(store.ReclaimListSize(), 4u);
  std::list<Session*> removed;
  std::list<uint32_t> busy;
  store.SyncSessions(std::vector<uint32_t>{98}, &removed, &busy);
  for (Session* s : removed) SessionStore::DestroyRemovedSession(s);
  EXPECT_EQ(removed.size(), 3u);
  EXPECT_EQ(store.ReclaimListSize(), 1u);
  for (uint32_t id = 200; id < 204; id++) store.UnrefSession(store.RefSession(id, true));
  std::vector<uint32_t> ids;
  store.GetAllSessionID(&ids);
  EXPECT_EQ(ids, (std::vector<uint32_t>{200, 201, 202, 203}));
}

// A request that made its session and found nothing to open (a read of a
// missing chunk) leaves no session; one that keeps a file open, or whose
// session was there before or is shared with a request still running,
// leaves it.
TEST_F(SessionsTest, ARequestThatFindsNothingToOpenLeavesNoSession) {
  MakeChunk("here");
  struct Case {
    const char* name;
    const char* chunk;
    bool existed;  // the session was there before the request
    bool other_held;  // another request holds the session meanwhile
    bool left;
  } cases[] = {
      {"missing chunk, new session", "gone", false, false, false},
      {"chunk there, new session", "here", false, false, true},
      {"missing chunk, session there before", "gone", true, false, true},
      {"missing chunk, session shared with a running request", "gone", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionStore store(env);
    if (c.existed) store.UnrefSession(store.RefSession(7, true));
    bool created = false;
    Session* s = store.RefSession(7, true, &created);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(created, !c.existed);
    Session* other = c.other_held ? store.RefSession(7, true) : nullptr;
    SessionLocalFile* f = s->files.AddAndRefFile(NewFile(c.chunk, 1, 0, O_RDONLY));
    ZarnErr e = f->OpenFile(osd.fd, &pi, &quota, false, 0, 0);
    EXPECT_EQ(e, std::string(c.chunk) == "here" ? ZarnErr_OK : ZarnErr_DontExist);
    s->files.UnrefFile(f, e != ZarnErr_OK);
    store.UnrefSession(s, created);
    if (other != nullptr) {
      EXPECT_EQ(store.GetRefCount(7), 1);
      store.UnrefSession(other);
    }
    EXPECT_EQ(store.GetSize(), c.left ? 1u : 0u);
    if (Session* kept = store.RefSession(7, false)) {
      kept->files.RemoveMatchedFiles(1, 0);
      store.UnrefSession(kept);
    }
  }
}

TEST_F(SessionsTest, SyncSessionsRemovesDepartedClientsOnly) {
  SessionStore store(env);
  for (uint32_t id : {1u, 3u, 5u, 7u, 9u}) store.UnrefSession(store.RefSession(id, true));
  Session* busy = store.RefSession(7, false);
  // A session whose request still holds a file counts as busy too.
  Session* s9 = store.RefSession(9, false);
  SessionLocalFile* f9 = s9->files.AddAndRefFile(NewFile("x", 1, 0));
  store.UnrefSession(s9);

  std::list<Session*> removed;
  std::list<uint32_t> busy_ids;
  // Clients 9, 1 and 4, not sorted: the sessions of 1 and 9 stay.
  store.SyncSessions(std::vector<uint32_t>{9, 1, 4}, &removed, &busy_ids);
  std::vector<uint32_t> gone;
  for (Session* s : removed) gone.push_back(s->session_id);
  EXPECT_EQ(gone, (std::vector<uint32_t>{3, 5}));
  EXPECT_EQ(busy_ids, (std::list<uint32_t>{7}));
  for (Session* s : removed) SessionStore::DestroyRemovedSession(s);

  removed.clear();
  busy_ids.clear();
  store.SyncSessions(std::vector<uint32_t>{}, &removed, &busy_ids);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed.front()->session_id, 1u);
  EXPECT_EQ(busy_ids, (std::list<uint32_t>{7, 9}));
  SessionStore::DestroyRemovedSession(removed.front());
  s9->files.UnrefFile(f9, false);
  store.UnrefSession(busy);
  EXPECT_EQ(store.GetSize(), 2u);
}

TEST_F(SessionsTest, MirrorNodeFirstOneWins) {
  auto* f = NewFile("m", 1, 1);
  auto a = std::make_shared<Node>(1);
  auto b = std::make_shared<Node>(2);
  EXPECT_EQ(f->SetMirrorNodeExclusive(a), a);
  EXPECT_EQ(f->SetMirrorNodeExclusive(b), a);
  delete f;
}

// Idle files past a bound lose their descriptors, least recently used first;
// a held file never does, and a closed one reopens keeping its state.
TEST_F(SessionsTest, IdleFilesPastTheSessionBoundAreClosedOldestFirst) {
  SessionLocalFileStore::SetIdleBounds(2, 1000);
  SessionLocalFileStore store(env);
  std::vector<SessionLocalFile*> files;
  for (int k = 0; k < 5; k++) {
    std::string c = "b" + std::to_string(k);
    MakeChunk(c);
    SessionLocalFile* f = store.AddAndRefFile(NewFile(c, 1, 0, k == 4 ? O_RDONLY : O_RDWR));
    ASSERT_EQ(f->OpenFile(osd.fd, &pi, &quota, false, 0, 0), ZarnErr_OK);
    files.push_back(f);
  }
  files[4]->crash_suspected = true;
  // b0 stays held throughout; b1..b4 go idle in order, b3 is used again.
  for (int k = 1; k < 5; k++) store.UnrefFile(files[k], false);
  ASSERT_EQ(store.RefFile("b3", 1, 0), files[3]);
  store.UnrefFile(files[3], false);
  struct {
    int k;
    bool open;
  } cases[] = {{0, true}, {1, false}, {2, false}, {3, true}, {4, true}};
  for (const auto& c : cases) EXPECT_EQ(files[c.k]->read_fd.load() != -1, c.open) << c.k;
  EXPECT_EQ(store.IdleCount(), 2u);
  EXPECT_EQ(store.GetSize(), 5u);

  // b0 goes idle now and pushes out b4; b4's next use reopens it read-only
  // with its flags and state kept.
  store.UnrefFile(files[0], false);
  EXPECT_NE(files[0]->read_fd.load(), -1);
  EXPECT_EQ(files[4]->read_fd.load(), -1);
  SessionLocalFile* again = store.RefFile("b4", 1, 0);
  ASSERT_EQ(again, files[4]);
  EXPECT_TRUE(again->crash_suspected);
  ASSERT_EQ(again->OpenFile(osd.fd, &pi, &quota, false, 0, 0), ZarnErr_OK);
  EXPECT_EQ(fcntl(again->read_fd.load(), F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_EQ(again->write_fd.load(), -1);
  EXPECT_EQ(again->next_offset.load(), 0);
  store.UnrefFile(again, false);
  EXPECT_EQ(files[3]->read_fd.load(), -1);
  // Closing a listed file takes it off the list.
  ASSERT_EQ(store.RefFile("b0", 1, 0), files[0]);
  store.UnrefFile(files[0], true);
  EXPECT_EQ(store.IdleCount(), 1u);
  store.RemoveMatchedFiles(1, 0);
  EXPECT_EQ(store.IdleCount(), 0u);
  EXPECT_EQ(SessionLocalFileStore::IdleCountOverall(), 0u);
}

// The overall bound closes the oldest idle file of whichever session has it.
TEST_F(SessionsTest, OverallBoundClosesTheOldestIdleFileOfAnySession) {
  SessionLocalFileStore::SetIdleBounds(100, 2);
  SessionLocalFileStore a(env), b(env);
  MakeChunk("o1");
  MakeChunk("o2");
  auto open = [&](SessionLocalFileStore& s, const char* c) {
    SessionLocalFile* f = s.AddAndRefFile(NewFile(c, 1, 0));
    EXPECT_EQ(f->OpenFile(osd.fd, &pi, &quota, false, 0, 0), ZarnErr_OK);
    return f;
  };
  SessionLocalFile* a1 = open(a, "o1");
  SessionLocalFile* b1 = open(b, "o1");
  SessionLocalFile* b2 = open(b, "o2");
  a.UnrefFile(a1, false);
  b.UnrefFile(b1, false);
  EXPECT_NE(a1->read_fd.load(), -1);
  b.UnrefFile(b2, false);
  EXPECT_EQ(a1->read_fd.load(), -1);
  EXPECT_NE(b1->read_fd.load(), -1);
  EXPECT_NE(b2->read_fd.load(), -1);
  EXPECT_EQ(SessionLocalFileStore::IdleCountOverall(), 2u);
  b.RemoveMatchedFiles(1, 0);
  EXPECT_EQ(SessionLocalFileStore::IdleCountOverall(), 0u);
}

// Past the overall bound the idle files of all stores close oldest first
// down to fifteen sixteenths of the bound, so one walk over the stores
// serves many releases.
TEST_F(SessionsTest, OverallBoundClosesDownToItsLowMark) {
  SessionLocalFileStore::SetIdleBounds(100, 32);
  MakeChunk("lm");
  std::vector<std::unique_ptr<SessionLocalFileStore>> stores;
  std::vector<SessionLocalFile*> files;
  for (int k = 0; k < 33; k++) {
    stores.push_back(std::make_unique<SessionLocalFileStore>(env));
    SessionLocalFile* f = stores.back()->AddAndRefFile(NewFile("lm", 1, 0));
    ASSERT_EQ(f->OpenFile(osd.fd, &pi, &quota, false, 0, 0), ZarnErr_OK);
    files.push_back(f);
  }
  for (int k = 0; k < 32; k++) stores[k]->UnrefFile(files[k], false);
  EXPECT_EQ(SessionLocalFileStore::IdleCountOverall(), 32u);
  // The 33rd idle file passes the bound: the three oldest close.
  stores[32]->UnrefFile(files[32], false);
  EXPECT_EQ(SessionLocalFileStore::IdleCountOverall(), 30u);
  for (int k = 0; k < 33; k++) EXPECT_EQ(files[k]->read_fd.load() != -1, k >= 3) << k;
  for (auto& s : stores) s->RemoveMatchedFiles(1, 0);
  EXPECT_EQ(SessionLocalFileStore::IdleCountOverall(), 0u);
}

// Requests that reference, use and release files of one session while
// removers close what is not held. A descriptor used under a reference must
// be the chunk's own, and none may stay open once everything is gone. With a
// bound of one idle file, idle closing races with every request.
class SessionsRaceTest : public SessionsTest, public ::testing::WithParamInterface<size_t> {};

INSTANTIATE_TEST_SUITE_P(IdleBounds, SessionsRaceTest, ::testing::Values(0u, 1u));

TEST_P(SessionsRaceTest, ConcurrentRefUnrefRemoveOnSharedKeys) {
  SessionLocalFileStore::SetIdleBounds(GetParam(), GetParam());
  constexpr int kKeys = 4;
  std::vector<ino_t> inodes;
  for (int k = 0; k < kKeys; k++) {
    std::string c = "s" + std::to_string(k);
    MakeChunk(c);
    struct stat st;
    ASSERT_EQ(stat((osd.root + "/1A/p1/0/p1/" + c).c_str(), &st), 0) << "layout changed?";
    inodes.push_back(st.st_ino);
  }
  TestSeed seed;
  SessionStore store(env);
  std::atomic<int> bad_fd{0};
  std::atomic<int> open_failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(seed.u32() + t);
      for (int i = 0; i < 2000; i++) {
        int k = static_cast<int>(rng() % kKeys);
        std::string fh = "s" + std::to_string(k);
        Session* s = store.RefSession(1, true);
        SessionLocalFile* f = s->files.RefFile(fh, 1, 0);
        if (f == nullptr) f = s->files.AddAndRefFile(NewFile(fh, 1, 0));
        if (f->OpenFile(osd.fd, &pi, &quota, rng() % 2 == 0, 0, 0) != ZarnErr_OK) {
          open_failures++;
        } else {
          int fd;
          {
            std::shared_lock<std::shared_mutex> g(f->lock);
            fd = f->write_fd != -1 ? f->write_fd.load() : f->read_fd.load();
          }
          struct stat st;
          if (fstat(fd, &st) != 0 || st.st_ino != inodes[k]) bad_fd++;
        }
        s->files.UnrefFile(f, rng() % 8 == 0);
        store.UnrefSession(s);
      }
    });
  }
  threads.emplace_back([&] {
    std::mt19937 rng(seed.u32() + 100);
    for (int i = 0; i < 2000; i++) {
      Session* s = store.RefSession(1, true);
      if (rng() % 2) {
        s->files.RemoveMatchedFiles(1, 0);
      } else {
        SessionLocalFile* out = nullptr;
        s->files.RemoveFile("s" + std::to_string(rng() % kKeys), 1, 0, &out);
        if (out != nullptr) {
          out->CloseDescriptors();
          delete out;
        }
      }
      store.UnrefSession(s);
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad_fd.load(), 0);
  EXPECT_EQ(open_failures.load(), 0);
  // Every descriptor goes with the last removal.
  Session* s = store.RefSession(1, false);
  for (int k = 0; k < kKeys; k++) EXPECT_LE(s->files.GetRefCount("s" + std::to_string(k) + "@1"), 0);
  std::vector<int> fds;
  for (int k = 0; k < kKeys; k++) {
    SessionLocalFile* f = s->files.RefFile("s" + std::to_string(k), 1, 0);
    if (f == nullptr) continue;
    for (int fd : {f->read_fd.load(), f->write_fd.load()})
      if (fd != -1) fds.push_back(fd);
    s->files.UnrefFile(f, false);
  }
  s->files.RemoveMatchedFiles(1, 0);
  EXPECT_EQ(s->files.GetSize(), 0u);
  for (int fd : fds) EXPECT_FALSE(FdOpen(fd)) << fd;
  store.UnrefSession(s);
}

// Requests of a few clients race on a table too small for them, while the
// table reclaims and refuses: a session a request holds is never taken away
// under it.
TEST_F(SessionsTest, RacingRequestsNeverLoseAHeldSession) {
  TestSeed seed;
  SessionStore store(env, 4);
  std::atomic<int> lost{0};
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(seed.u32() + t);
      for (int i = 0; i < 3000; i++) {
        uint32_t id = rng() % 12 + 1;
        bool created = false;
        Session* s = store.RefSession(id, true, &created);
        if (s == nullptr) continue;
        if (s->session_id != id || store.GetRefCount(id) < 1) lost++;
        std::string fh = "k" + std::to_string(rng() % 3);
        switch (rng() % 4) {
          case 0: s->files.UnrefFile(s->files.AddAndRefFile(NewFile(fh, 1, 0)), false); break;
          case 1: {
            SessionLocalFile* out = nullptr;
            if (s->files.RemoveFile(fh, 1, 0, &out)) delete out;
            break;
          }
          default: break;
        }
        std::this_thread::yield();
        if (s->session_id != id || store.GetRefCount(id) < 1) lost++;
        served++;
        store.UnrefSession(s, created && rng() % 2 == 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_GT(served.load(), 0);
  EXPECT_LE(store.GetSize(), 4u);
  std::list<Session*> removed;
  std::list<uint32_t> busy;
  store.SyncSessions(std::vector<uint32_t>{}, &removed, &busy);
  EXPECT_TRUE(busy.empty());
  for (Session* s : removed) SessionStore::DestroyRemovedSession(s);
  EXPECT_EQ(store.GetSize(), 0u);
  EXPECT_EQ(store.ReclaimListSize(), 0u);
}

}  // namespace
