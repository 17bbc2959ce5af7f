// The data-path settings on the running daemon binary: a daemon started with
// enable_file_write_sync=true flushes a chunk write before it answers it (and
// one with the defaults does not), and one started with enable_dio_read=true
// reads its chunk files through descriptors opened with O_DIRECT. Seen from
// outside the process: a syscall trace attached to the daemon, and the open
// flags in /proc/<pid>/fdinfo of the chunk file a session keeps open.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handlers/chunk/chunk_client.h"
#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

const char* const kStrace = "/usr/bin/strace";
const char* const kChunk = "5A-1-1";

// The daemon against the stand-in, up to "Service ready for io", with a
// connection and the chunk target of the osd the mgr granted.
struct ServingDaemon {
  DaemonEnv env{1};
  std::unique_ptr<Child> mgr;
  std::unique_ptr<Child> daemon;
  std::unique_ptr<StandardSocket> sock;
  ChunkTarget target;

  ::testing::AssertionResult Start(const std::vector<std::string>& extra) {
    mgr = env.StartStandIn({"first_osd_id=101", "osd_states=101:0:0"});
    if (!mgr) return ::testing::AssertionFailure() << "stand-in did not start\n" << env.MgrLog();
    daemon = std::make_unique<Child>(env.StartOss(extra));
    if (!env.WaitLog("Service ready for io", 60s))
      return ::testing::AssertionFailure() << "not ready\n" << env.Log() << env.Stderr();
    std::string id = ReadFileText(env.osd(1) + "/osdid");
    if (id.empty()) return ::testing::AssertionFailure() << "no osd id granted";
    target.osd = static_cast<uint16_t>(std::stoul(id));
    target.session = 7;
    target.path_info.ownerId = 0x10;
    target.path_info.parentEntryId = "P";
    sock = ConnectLoopback(env.oss_port());
    return ::testing::AssertionSuccess();
  }

  ~ServingDaemon() {
    if (daemon) {
      daemon->Signal(SIGTERM);
      daemon->Wait(30s);
    }
  }
};

// One line of an strace -f output: the thread and the rest.
struct TraceLine {
  long tid = 0;
  std::string text;
};

std::vector<TraceLine> ReadTrace(const std::string& path) {
  std::vector<TraceLine> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    TraceLine t;
    if (!(ls >> t.tid)) continue;
    std::getline(ls, t.text);
    out.push_back(std::move(t));
  }
  return out;
}

bool StartsCall(const std::string& text, const std::string& call) {
  size_t p = text.find_first_not_of(' ');
  return p != std::string::npos && text.compare(p, call.size() + 1, call + "(") == 0;
}

// What the trace shows of the first write to the chunk file: the thread that
// wrote it, whether the file was flushed (fsync, fdatasync) or its range
// written back (sync_file_range), and whether that came from the writing
// thread before its next send (the answer).
struct WriteTrace {
  bool wrote = false;
  bool answered = false;
  bool flushed = false;
  bool flushed_before_answer = false;
  bool range_written_back_before_answer = false;
};

WriteTrace Analyse(const std::vector<TraceLine>& lines) {
  WriteTrace w;
  size_t first = lines.size();
  for (size_t i = 0; i < lines.size(); i++) {
    if (StartsCall(lines[i].text, "pwrite64") && lines[i].text.find(kChunk) != std::string::npos) {
      first = i;
      break;
    }
  }
  if (first == lines.size()) return w;
  w.wrote = true;
  const long tid = lines[first].tid;
  for (size_t i = first + 1; i < lines.size(); i++) {
    const std::string& t = lines[i].text;
    bool flush = (StartsCall(t, "fsync") || StartsCall(t, "fdatasync")) && t.find(kChunk) != std::string::npos;
    if (flush) {
      w.flushed = true;
      if (!w.answered && lines[i].tid == tid) w.flushed_before_answer = true;
    }
    if (StartsCall(t, "sync_file_range") && t.find(kChunk) != std::string::npos && !w.answered &&
        lines[i].tid == tid)
      w.range_written_back_before_answer = true;
    if (lines[i].tid == tid && StartsCall(t, "sendto")) w.answered = true;
  }
  return w;
}

// strace attached to the daemon (every thread), or the reason it cannot be.
class Tracer {
 public:
  Tracer(pid_t pid, const std::string& dir) : out_(dir + "/trace.txt"), err_(dir + "/strace.err") {
    if (access(kStrace, X_OK) != 0) {
      why_not_ = std::string(kStrace) + " is not installed";
      return;
    }
    child_ = std::make_unique<Child>(
        kStrace,
        std::vector<std::string>{"-f", "-y", "-e", "trace=pwrite64,fsync,fdatasync,sync_file_range,sendto", "-o",
                                 out_, "-p", std::to_string(pid)},
        std::vector<std::string>{}, err_);
    // strace names every thread it attached to; a refused ptrace ends it.
    bool attached = WaitFor(
        [&] { return ReadFileText(err_).find("attached") != std::string::npos || !child_->Running(); }, 10s);
    if (!attached || !child_->Running()) why_not_ = "strace could not attach: " + ReadFileText(err_);
  }
  ~Tracer() { Stop(); }
  bool ok() const { return why_not_.empty(); }
  const std::string& why_not() const { return why_not_; }
  std::vector<TraceLine> Lines() const { return ReadTrace(out_); }
  void Stop() {
    if (child_ && child_->Running()) {
      child_->Signal(SIGINT);  // detaches and leaves the daemon running
      child_->Wait(10s);
    }
  }

 private:
  std::string out_, err_;
  std::unique_ptr<Child> child_;
  std::string why_not_;
};

// Open flags of every descriptor of `pid` that names a file ending in
// `name`, from /proc/<pid>/fdinfo.
std::vector<int> OpenFlagsOf(pid_t pid, const std::string& name) {
  std::vector<int> flags;
  const std::string base = "/proc/" + std::to_string(pid);
  DIR* d = opendir((base + "/fd").c_str());
  if (d == nullptr) return flags;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[4096];
    ssize_t n = readlink((base + "/fd/" + e->d_name).c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    std::string path(target, static_cast<size_t>(n));
    const std::string tail = "/" + name;
    if (path.size() < tail.size() || path.compare(path.size() - tail.size(), std::string::npos, tail) != 0)
      continue;
    std::ifstream info(base + "/fdinfo/" + e->d_name);
    std::string key;
    while (info >> key) {
      if (key == "flags:") {
        std::string octal;
        info >> octal;
        flags.push_back(static_cast<int>(std::stol(octal, nullptr, 8)));
        break;
      }
    }
  }
  closedir(d);
  return flags;
}

}  // namespace

// With enable_file_write_sync=true the thread that wrote the chunk flushes it
// before it sends the answer; with file_write_sync_size reached it writes the
// range back; with the defaults a write is neither flushed nor written back.
TEST(DaemonDataPathSettings, FlushAndWriteBackBeforeTheAnswerOnlyWhenAsked) {
  struct Case {
    const char* what;
    std::vector<std::string> extra;
    bool flush;
    bool range;
  };
  const Case cases[] = {
      {"enable_file_write_sync=true", {"enable_file_write_sync=true"}, true, false},
      {"file_write_sync_size=8k", {"file_write_sync_size=8k"}, false, true},
      {"defaults", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServingDaemon d;
    ASSERT_TRUE(d.Start(c.extra));
    Tracer tracer(d.daemon->pid(), d.env.dir().path());
    if (!tracer.ok()) GTEST_SKIP() << "no syscall trace of the daemon here: " << tracer.why_not();
    ChunkClient client(d.sock.get(), 20000);
    const std::string data(8192, 'q');
    ASSERT_EQ(client.Write(d.target, kChunk, 0, data.data(), static_cast<int64_t>(data.size())), 8192)
        << d.env.Log();
    // The answer arrived, so its send is in the trace or about to be.
    ASSERT_TRUE(WaitFor([&] { return Analyse(tracer.Lines()).answered; }, 10s))
        << ReadFileText(d.env.dir() / "trace.txt");
    tracer.Stop();
    WriteTrace w = Analyse(tracer.Lines());
    EXPECT_TRUE(w.wrote);
    EXPECT_EQ(w.flushed, c.flush) << ReadFileText(d.env.dir() / "trace.txt");
    EXPECT_EQ(w.flushed_before_answer, c.flush);
    EXPECT_EQ(w.range_written_back_before_answer, c.range);
  }
}

// With enable_dio_read=true a reading session's descriptor of the chunk file
// is opened with O_DIRECT, and an unaligned range still comes back exactly;
// with the defaults no descriptor of the chunk is direct.
TEST(DaemonDataPathSettings, DioReadOpensTheChunkWithODirect) {
  struct Case {
    const char* what;
    std::vector<std::string> extra;
    bool direct;
  };
  const Case cases[] = {
      {"enable_dio_read=true", {"enable_dio_read=true"}, true},
      {"defaults", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServingDaemon d;
    ASSERT_TRUE(d.Start(c.extra));
    ChunkClient client(d.sock.get(), 20000);
    std::string data(3 * 4096 + 77, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 131 + 7);
    ASSERT_EQ(client.Write(d.target, kChunk, 0, data.data(), static_cast<int64_t>(data.size())),
              static_cast<int64_t>(data.size()))
        << d.env.Log();
    // Another session reads: its own entry, opened for reading only, stays
    // open in the session after the read.
    ChunkTarget reader = d.target;
    reader.session = 8;
    for (auto [off, len] : {std::pair<int64_t, int64_t>{1000, 100}, {0, 3 * 4096 + 77}, {4095, 5000}}) {
      std::string back(static_cast<size_t>(len), '\0');
      int64_t got = -1;
      ASSERT_EQ(client.Read(reader, kChunk, off, len, back.data(), &got), 0) << off << d.env.Log();
      ASSERT_EQ(got, len) << off;
      EXPECT_EQ(back, data.substr(static_cast<size_t>(off), static_cast<size_t>(len))) << off;
    }
    std::vector<int> flags = OpenFlagsOf(d.daemon->pid(), kChunk);
    ASSERT_FALSE(flags.empty()) << "the sessions keep the chunk open";
    bool direct_reader = false, any_direct = false;
    for (int f : flags) {
      any_direct |= (f & O_DIRECT) != 0;
      direct_reader |= (f & O_DIRECT) != 0 && (f & O_ACCMODE) == O_RDONLY;
    }
    EXPECT_EQ(direct_reader, c.direct);
    EXPECT_EQ(any_direct, c.direct);
  }
}
