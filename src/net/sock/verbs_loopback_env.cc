#include "net/sock/verbs_loopback_env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace verbs_loopback {
namespace env {
namespace {

struct FileStamp {
  bool exists = false;
  int64_t mtime_ns = 0;
  int64_t size = 0;
  uint64_t ino = 0;
  bool operator==(const FileStamp& o) const {
    return exists == o.exists && mtime_ns == o.mtime_ns && size == o.size && ino == o.ino;
  }
};

FileStamp Stamp(const std::string& path) {
  FileStamp s;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.size = st.st_size;
  s.ino = st.st_ino;
  return s;
}

struct EnvState {
  std::mutex mu;
  std::string dir;
  bool dir_taken = false;  // read from the environment once
  std::vector<DeviceConfig> devices;
  FileStamp devices_stamp;
  FileStamp hooks_stamp[2];
  bool watcher_started = false;
  // Held from the look at a hook file until its settings are applied, so a
  // caller never passes a change that another thread saw but has not applied.
  std::mutex poll_mu;
  std::mutex counters_mu;
  std::atomic<long> counts[10] = {};
};

EnvState& E() {
  static EnvState* e = new EnvState;
  return *e;
}

std::string DirUnlocked() {
  EnvState& e = E();
  if (!e.dir_taken) {
    e.dir_taken = true;
    const char* d = std::getenv("ZARN_RDMA_LOOPBACK");
    if (d != nullptr) e.dir = d;
  }
  return e.dir;
}

bool WriteFileAtomically(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t w = write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      close(fd);
      unlink(tmp.c_str());
      return false;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  close(fd);
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reloads the device set from its file when the file changed.
void RefreshDevicesUnlocked() {
  EnvState& e = E();
  std::string dir = DirUnlocked();
  if (dir.empty()) return;
  std::string path = dir + "/devices";
  FileStamp s = Stamp(path);
  if (s == e.devices_stamp) return;
  e.devices_stamp = s;
  e.devices.clear();
  std::istringstream in(ReadWhole(path));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    DeviceConfig d;
    int state = 0;
    int link = 0;
    if (!(l >> d.address >> d.name >> state >> link)) continue;
    d.state = static_cast<ibv_port_state>(state);
    d.link_layer = static_cast<uint8_t>(link);
    e.devices.push_back(d);
  }
}

void SaveDevicesUnlocked() {
  EnvState& e = E();
  std::string dir = DirUnlocked();
  if (dir.empty()) return;
  std::string text;
  for (const auto& d : e.devices) {
    text += d.address + " " + d.name + " " + std::to_string(static_cast<int>(d.state)) + " " +
            std::to_string(static_cast<int>(d.link_layer)) + "\n";
  }
  WriteFileAtomically(dir + "/devices", text);
  e.devices_stamp = Stamp(dir + "/devices");
}

void ApplyHookText(const std::string& text) {
  HookState& h = Hooks();
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string key;
    std::string value;
    if (!(l >> key)) continue;
    l >> value;
    int n = std::atoi(value.c_str());
    if (key == "fail_post_send") {
      h.fail_post_send = n;
    } else if (key == "fail_post_recv") {
      h.fail_post_recv = n;
    } else if (key == "completion_delay_ms") {
      h.completion_delay_ms = n;
    } else if (key == "connect_delay_ms") {
      h.connect_delay_ms = n;
    } else if (key == "fail_listen") {
      h.fail_listen = n;
    } else if (key == "fail_fork_init") {
      h.fail_fork_init = n != 0;
    } else if (key == "hold_reads") {
      h.hold_reads = n != 0;
    } else if (key == "next_connect") {
      ConnectOutcome o = ConnectOutcome::kNormal;
      if (value == "rejected") o = ConnectOutcome::kRejected;
      if (value == "unreachable") o = ConnectOutcome::kUnreachable;
      if (value == "disconnected") o = ConnectOutcome::kDisconnected;
      if (value == "silent") o = ConnectOutcome::kSilent;
      h.next_connect = static_cast<int>(o);
    } else if (key == "fail_call") {
      int count = 1;
      l >> count;
      SetCallFailures(value, count);
    } else if (key == "hang_up_listeners") {
      BreakListenChannels(true);
    } else if (key == "stall_listeners") {
      BreakListenChannels(false);
    } else if (key == "drop_peer") {
      DropPeerLinks(value.empty() ? "all" : value);
    } else if (key == "dump_counters") {
      WriteCountersFile();
    }
  }
}

void PollHooksOnce() {
  std::lock_guard<std::mutex> p(E().poll_mu);
  std::string texts[2];
  bool changed[2] = {false, false};
  {
    EnvState& e = E();
    std::lock_guard<std::mutex> l(e.mu);
    std::string dir = DirUnlocked();
    if (dir.empty()) return;
    std::string paths[2] = {dir + "/hooks", dir + "/hooks." + std::to_string(getpid())};
    for (int i = 0; i < 2; ++i) {
      FileStamp s = Stamp(paths[i]);
      if (s == e.hooks_stamp[i]) continue;
      e.hooks_stamp[i] = s;
      if (!s.exists) continue;
      changed[i] = true;
      texts[i] = ReadWhole(paths[i]);
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (changed[i]) ApplyHookText(texts[i]);
  }
}

}  // namespace

HookState& Hooks() {
  static HookState* h = new HookState;
  return *h;
}

namespace {

struct CallFailures {
  std::atomic<bool> any{false};
  std::mutex mu;
  std::map<std::string, int> counts;
};

CallFailures& Calls() {
  static CallFailures* c = new CallFailures;
  return *c;
}

}  // namespace

bool TakeCall(const char* name) {
  CallFailures& c = Calls();
  if (!c.any.load(std::memory_order_relaxed)) return false;
  std::lock_guard<std::mutex> l(c.mu);
  auto it = c.counts.find(name);
  if (it == c.counts.end() || it->second <= 0) return false;
  if (--it->second == 0) c.counts.erase(it);
  c.any = !c.counts.empty();
  return true;
}

void SetCallFailures(const std::string& name, int count) {
  CallFailures& c = Calls();
  std::lock_guard<std::mutex> l(c.mu);
  if (count > 0) {
    c.counts[name] = count;
  } else {
    c.counts.erase(name);
  }
  c.any = !c.counts.empty();
}

void ClearCallFailures() {
  CallFailures& c = Calls();
  std::lock_guard<std::mutex> l(c.mu);
  c.counts.clear();
  c.any = false;
}

bool TakeOne(std::atomic<int>& count) {
  int c = count.load();
  while (c > 0) {
    if (count.compare_exchange_weak(c, c - 1)) return true;
  }
  return false;
}

void PollHooks() {
  bool start = false;
  {
    EnvState& e = E();
    std::lock_guard<std::mutex> l(e.mu);
    if (!e.watcher_started && !DirUnlocked().empty()) {
      e.watcher_started = true;
      start = true;
    }
  }
  if (start) {
    ServiceThread("vlb-hooks", [] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        PollHooksOnce();
      }
    }).detach();
  }
  PollHooksOnce();
}

std::optional<DeviceConfig> DeviceOfAddress(uint32_t ip_net) {
  EnvState& e = E();
  std::lock_guard<std::mutex> l(e.mu);
  RefreshDevicesUnlocked();
  for (const auto& d : e.devices) {
    in_addr a{};
    if (inet_pton(AF_INET, d.address.c_str(), &a) == 1 && a.s_addr == ip_net) return d;
  }
  return std::nullopt;
}

std::optional<DeviceConfig> DeviceByName(const std::string& name) {
  EnvState& e = E();
  std::lock_guard<std::mutex> l(e.mu);
  RefreshDevicesUnlocked();
  for (const auto& d : e.devices) {
    if (d.name == name) return d;
  }
  return std::nullopt;
}

std::vector<std::string> DeviceNames() {
  EnvState& e = E();
  std::lock_guard<std::mutex> l(e.mu);
  RefreshDevicesUnlocked();
  std::vector<std::string> names;
  for (const auto& d : e.devices) {
    if (std::find(names.begin(), names.end(), d.name) == names.end()) names.push_back(d.name);
  }
  return names;
}

std::thread ServiceThread(const char* name, std::function<void()> body) {
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  std::string n(name);
  std::thread t([n, body = std::move(body)] {
    pthread_setname_np(pthread_self(), n.substr(0, 15).c_str());
    body();
  });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

void Count(Kind kind, int delta) {
  E().counts[static_cast<int>(kind)] += delta;
  WriteCountersFile();
}

}  // namespace env

using env::E;

void SetRendezvousDir(const std::string& dir) {
  env::EnvState& e = E();
  std::lock_guard<std::mutex> l(e.mu);
  e.dir_taken = true;
  e.dir = dir;
  e.devices_stamp = {};
  e.hooks_stamp[0] = e.hooks_stamp[1] = {};
  e.devices.clear();
}

std::string RendezvousDir() {
  std::lock_guard<std::mutex> l(E().mu);
  return env::DirUnlocked();
}

void SetDevice(const DeviceConfig& device) {
  std::lock_guard<std::mutex> l(E().mu);
  env::RefreshDevicesUnlocked();
  auto& v = E().devices;
  bool found = false;
  for (auto& d : v) {
    if (d.address == device.address) {
      d = device;
      found = true;
    }
  }
  if (!found) v.push_back(device);
  // Port state and link layer belong to the device, not to one address.
  for (auto& d : v) {
    if (d.name == device.name) {
      d.state = device.state;
      d.link_layer = device.link_layer;
    }
  }
  env::SaveDevicesUnlocked();
}

void RemoveDevice(const std::string& address) {
  std::lock_guard<std::mutex> l(E().mu);
  env::RefreshDevicesUnlocked();
  auto& v = E().devices;
  v.erase(std::remove_if(v.begin(), v.end(), [&](const DeviceConfig& d) { return d.address == address; }),
          v.end());
  env::SaveDevicesUnlocked();
}

void ClearDevices() {
  std::lock_guard<std::mutex> l(E().mu);
  E().devices.clear();
  env::SaveDevicesUnlocked();
}

namespace {

const char* const kCounterNames[] = {"event_channels", "ids", "events", "contexts",    "pds", "mrs",
                                     "comp_channels",  "cqs", "qps",    "reg_mr_calls"};

long* CounterField(Counters* c, int i) {
  long* fields[] = {&c->event_channels, &c->ids, &c->events, &c->contexts,    &c->pds, &c->mrs,
                    &c->comp_channels,  &c->cqs, &c->qps,    &c->reg_mr_calls};
  return fields[i];
}

}  // namespace

bool Counters::AllReleased() const {
  return event_channels == 0 && ids == 0 && events == 0 && contexts == 0 && pds == 0 && mrs == 0 &&
         comp_channels == 0 && cqs == 0 && qps == 0;
}

std::string Counters::ToString() const {
  std::string s;
  Counters c = *this;
  for (int i = 0; i < 10; ++i)
    s += std::string(kCounterNames[i]) + " " + std::to_string(*CounterField(&c, i)) + "\n";
  return s;
}

Counters GetCounters() {
  Counters c;
  for (int i = 0; i < 10; ++i) *CounterField(&c, i) = E().counts[i].load();
  return c;
}

bool ReadCountersFile(const std::string& dir, pid_t pid, Counters* out) {
  std::istringstream in(env::ReadWhole(dir + "/counters." + std::to_string(pid)));
  Counters c;
  int seen = 0;
  std::string key;
  long value = 0;
  while (in >> key >> value) {
    for (int i = 0; i < 10; ++i) {
      if (key == kCounterNames[i]) {
        *CounterField(&c, i) = value;
        ++seen;
      }
    }
  }
  if (seen != 10) return false;
  *out = c;
  return true;
}

void WriteCountersFile() {
  std::string dir = RendezvousDir();
  if (dir.empty()) return;
  std::lock_guard<std::mutex> l(E().counters_mu);
  env::WriteFileAtomically(dir + "/counters." + std::to_string(getpid()), GetCounters().ToString());
}

void FailNextPostSend(int count) { env::Hooks().fail_post_send = count; }
void FailNextPostRecv(int count) { env::Hooks().fail_post_recv = count; }
void SetCompletionDelayMs(int ms) { env::Hooks().completion_delay_ms = ms; }
void SetNextConnectOutcome(ConnectOutcome outcome) { env::Hooks().next_connect = static_cast<int>(outcome); }
void SetConnectDelayMs(int ms) { env::Hooks().connect_delay_ms = ms; }
void FailNextListen(int count) { env::Hooks().fail_listen = count; }
void FailForkInit(bool fail) { env::Hooks().fail_fork_init = fail; }
void HoldReads(bool hold) { env::Hooks().hold_reads = hold; }
int DropPeer(const std::string& peer) { return env::DropPeerLinks(peer); }
int HangUpListeners() { return env::BreakListenChannels(true); }
int StallListeners() { return env::BreakListenChannels(false); }
void FailNextCall(const std::string& name, int count) { env::SetCallFailures(name, count); }

void ResetHooks() {
  env::HookState& h = env::Hooks();
  h.fail_post_send = 0;
  h.fail_post_recv = 0;
  h.completion_delay_ms = 0;
  h.next_connect = 0;
  h.connect_delay_ms = 0;
  h.fail_listen = 0;
  h.fail_fork_init = false;
  h.hold_reads = false;
  env::ClearCallFailures();
}

bool WriteHooksFile(const std::string& dir, pid_t pid, const std::string& text) {
  std::string path = dir + "/hooks" + (pid == 0 ? std::string() : "." + std::to_string(pid));
  return env::WriteFileAtomically(path, text);
}

}  // namespace verbs_loopback
