#include "hostile.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "handlers/chunk/read_chunk_msg.h"
#include "handlers/chunk/write_chunk_msg.h"

namespace stress {

namespace {

const char* const kNames[] = {"garbage_header", "truncated_header", "huge_length",    "short_length",
                              "unknown_opcode", "negative_count",   "abandoned_data", "escaping_write",
                              "escaping_read",  "long_fh",          "slow_header",    "garbage_datagram"};
static_assert(sizeof(kNames) / sizeof(kNames[0]) == Hostile::kKinds);

std::mutex g_lines_mu;

std::vector<char> Encoded(const NetMessage& m) {
  std::vector<char> buf(m.MeasureMessage());
  Encoder e = m.EncodeMessage(buf.data(), static_cast<uint32_t>(buf.size()));
  buf.resize(e.Failed() ? 0 : e.length());
  return buf;
}

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Up to `n` bytes within the socket's receive time-out; the count, 0 at the
// peer's close, -1 on a time-out or error.
ssize_t RecvSome(int fd, char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r == 0) return static_cast<ssize_t>(got);
    if (r < 0) return got > 0 ? static_cast<ssize_t>(got) : -1;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// The value of a chunk write's answer; false when none came whole.
bool WriteAnswer(int fd, int64_t* v) {
  char ans[48];
  if (RecvSome(fd, ans, sizeof(ans)) != static_cast<ssize_t>(sizeof(ans))) return false;
  std::memcpy(v, ans + 40, 8);
  return true;
}

std::string ReadLine(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, key.size(), key) == 0) return line.substr(key.size());
  return "";
}

}  // namespace

int Hostile::Connect() const {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(t_.port);
  inet_pton(AF_INET, t_.host.c_str(), &a.sin_addr);
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void Hostile::Fault(Kind k, const std::string& what) {
  faults_[k]++;
  if (lines_++ < 20) {
    std::lock_guard lk(g_lines_mu);
    kept_.push_back(std::string("HOSTILE FAULT ") + kNames[k] + ": " + what);
  }
}

void Hostile::One(Kind k, uint64_t r, const std::atomic<bool>& stop) {
  tries_[k]++;
  if (k == kGarbageDatagram) {
    Datagrams(r);
    return;
  }
  int fd = Connect();
  if (fd < 0) {
    Fault(k, "the daemon refused the connection");
    return;
  }
  const std::string chunk = "HX-" + std::to_string(r % 64);
  const std::string fh = "0#" + chunk;
  WriteChunkMsg w;
  w.SetFh(fh);
  w.off = 0;
  w.count = 4096;
  w.flags = WriteChunkMsg::kReadWriteIntent;
  w.client = 900 + static_cast<uint32_t>(r % 8);
  w.osd = t_.osd;
  w.path_info.ownerId = t_.owner;
  w.path_info.parentEntryId = t_.parent;
  std::vector<char> msg = Encoded(w);
  std::vector<char> data(4096, 'h');
  char sink[256];
  switch (k) {
    case kGarbageHeader: {
      std::mt19937_64 g(r);
      for (char& c : msg) c = static_cast<char>(g());
      SendAll(fd, msg.data(), msg.size());
      (void)RecvSome(fd, sink, sizeof(sink));
      break;
    }
    case kTruncatedHeader: SendAll(fd, msg.data(), 1 + r % 39); break;
    case kHugeLength:
    case kShortLength: {
      uint32_t len =
          k == kHugeLength ? 0xfffffff0u - static_cast<uint32_t>(r % 1024) : static_cast<uint32_t>(r % 40);
      std::memcpy(msg.data(), &len, 4);
      SendAll(fd, msg.data(), msg.size());
      (void)RecvSome(fd, sink, sizeof(sink));
      break;
    }
    case kUnknownOpcode: {
      uint16_t op = static_cast<uint16_t>(60000 + r % 5000);
      std::memcpy(msg.data() + 16, &op, 2);
      SendAll(fd, msg.data(), msg.size());
      (void)RecvSome(fd, sink, sizeof(sink));
      break;
    }
    case kNegativeCount: {
      w.count = -1 - static_cast<int64_t>(r % 1000);
      msg = Encoded(w);
      SendAll(fd, msg.data(), msg.size());
      int64_t v;
      if (WriteAnswer(fd, &v) && v >= 0)
        Fault(k, "a write of count " + std::to_string(w.count) + " answered " + std::to_string(v));
      break;
    }
    case kAbandonedData: {
      w.count = 1 << 20;
      msg = Encoded(w);
      SendAll(fd, msg.data(), msg.size());
      SendAll(fd, data.data(), r % data.size());
      break;
    }
    case kEscapingWrite: {
      // Each must be refused: they name places outside the osd's chunk tree.
      static const char* const kChunks[] = {"..", ".", "../../../escaped", "a/b", "x/../../../y"};
      static const char* const kParents[] = {"..", "../..", "/tmp", "p/../../.."};
      // A bad chunk id, a bad parent, or both. Sessions of their own: a
      // session that has the chunk open writes there whatever the parent
      // says, which stays inside the chunk tree.
      w.client = 950 + static_cast<uint32_t>(r % 4);
      std::string c = r % 3 == 1 ? chunk : kChunks[(r / 3) % 5], bad_fh = "0#" + c;
      w.SetFh(bad_fh);
      if (r % 3 != 0) w.path_info.parentEntryId = kParents[(r / 15) % 4];
      msg = Encoded(w);
      SendAll(fd, msg.data(), msg.size());
      SendAll(fd, data.data(), data.size());
      int64_t v;
      if (WriteAnswer(fd, &v) && v >= 0)
        Fault(k, "write to chunk \"" + c + "\" parent \"" + w.path_info.parentEntryId + "\" answered " +
                     std::to_string(v));
      break;
    }
    case kEscapingRead: {
      static const char* const kChunks[] = {"../format", "../../../format", "..", "../osdid"};
      std::string bad_fh = std::string("0#") + kChunks[r % 4];
      ReadChunkMsg m;
      m.SetFh(bad_fh);
      m.len = 4096;
      m.session_id = 950 + static_cast<uint32_t>(r % 4);
      m.osd = t_.osd;
      m.path_info.ownerId = t_.owner;
      m.path_info.parentEntryId = r % 2 ? std::string("..") : t_.parent;
      msg = Encoded(m);
      SendAll(fd, msg.data(), msg.size());
      int64_t word = 0;
      if (RecvSome(fd, reinterpret_cast<char*>(&word), 8) == 8 && word > 0)
        Fault(k, "read of \"" + bad_fh + "\" parent \"" + m.path_info.parentEntryId + "\" delivered " +
                     std::to_string(word) + " bytes");
      break;
    }
    case kLongFh: {
      std::string long_fh = "0#" + std::string(64 * 1024 + r % 4096, 'L');
      w.SetFh(long_fh);
      msg = Encoded(w);
      SendAll(fd, msg.data(), msg.size());
      SendAll(fd, data.data(), data.size());
      int64_t v;
      if (WriteAnswer(fd, &v) && v >= 0)
        Fault(k, "a write with a " + std::to_string(long_fh.size()) + "-byte fh answered " + std::to_string(v));
      break;
    }
    case kSlowHeader: {
      // One byte every 100 ms for up to 2 s, then give up.
      size_t n = 1 + r % 20;
      for (size_t i = 0; i < n && !stop; i++) {
        if (!SendAll(fd, msg.data() + i, 1)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      break;
    }
    case kGarbageDatagram:
    case kKinds: break;
  }
  ::close(fd);
}

void Hostile::Datagrams(uint64_t r) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(t_.port);
  inet_pton(AF_INET, t_.host.c_str(), &a.sin_addr);
  // A burst well past any refusal log's burst; nothing to wait for: the
  // good load shows whether the daemon is still there.
  std::mt19937_64 g(r);
  char buf[512];
  for (int i = 0; i < 64; i++) {
    size_t n = 1 + g() % sizeof(buf);
    for (size_t j = 0; j < n; j++) buf[j] = static_cast<char>(g());
    (void)::sendto(fd, buf, n, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  ::close(fd);
}

bool Hostile::Only(const std::string& names) {
  kinds_.clear();
  size_t at = 0;
  while (at <= names.size()) {
    size_t end = names.find(',', at);
    if (end == std::string::npos) end = names.size();
    std::string one = names.substr(at, end - at);
    int k = 0;
    while (k < kKinds && one != kNames[k]) k++;
    if (k == kKinds) return false;
    kinds_.push_back(static_cast<Kind>(k));
    at = end + 1;
  }
  return true;
}

void Hostile::Run(uint64_t seed, const std::atomic<bool>& stop) {
  std::mt19937_64 rng(seed);
  while (!stop) {
    uint64_t r = rng();
    Kind k = kinds_.empty() ? static_cast<Kind>(r % kKinds) : kinds_[r % kinds_.size()];
    One(k, rng(), stop);
  }
}

int Hostile::OpenIdle(int n) {
  for (int i = 0; i < n; i++) {
    int fd = Connect();
    if (fd < 0) return i;
    idle_.push_back(fd);
  }
  return n;
}

void Hostile::CloseIdle() {
  for (int fd : idle_) ::close(fd);
  idle_.clear();
}

std::string Hostile::Report() const {
  std::string out;
  for (int k = 0; k < kKinds; k++)
    out += std::string("hostile ") + kNames[k] + ": tries=" + std::to_string(tries_[k].load()) +
           " faults=" + std::to_string(faults_[k].load()) + "\n";
  std::lock_guard lk(g_lines_mu);
  for (const auto& l : kept_) out += l + "\n";
  return out;
}

int64_t Hostile::faults() const {
  int64_t n = 0;
  for (const auto& f : faults_) n += f.load();
  return n;
}

int64_t RssKib(pid_t pid) {
  std::string v = ReadLine("/proc/" + std::to_string(pid) + "/status", "VmRSS:");
  return v.empty() ? -1 : std::stoll(v);
}

int64_t OpenFds(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int64_t n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

}  // namespace stress
