// The commands of the channel and of the key, lease and watch operations.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "etcd_tool.h"

namespace {

// The flags a key command takes after its positional arguments.
struct KeyArgs {
  std::vector<std::string> pos;  // unescaped
  bool prefix = false;
  bool in_main = true;
  long lease = 0;
  long value_size = -1;
  int times = 1;
  int every_ms = 0;
  int rev = 0;
  int time_limit_ms = 5000;
};

bool ParseKeyArgs(const std::vector<std::string>& args, KeyArgs& out) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    auto next = [&](long& v) {
      if (i + 1 >= args.size()) return false;
      try {
        v = std::stol(args[++i]);
      } catch (...) {
        return false;
      }
      return true;
    };
    long v = 0;
    if (a == "--prefix") {
      out.prefix = true;
    } else if (a == "--no-repair") {
      out.in_main = false;
    } else if (a == "--lease") {
      if (!next(out.lease)) return false;
    } else if (a == "--value-size") {
      if (!next(out.value_size)) return false;
    } else if (a == "--times") {
      if (!next(v)) return false;
      out.times = static_cast<int>(v);
    } else if (a == "--every-ms") {
      if (!next(v)) return false;
      out.every_ms = static_cast<int>(v);
    } else if (a == "--rev") {
      if (!next(v)) return false;
      out.rev = static_cast<int>(v);
    } else if (a == "--time-limit-ms") {
      if (!next(v)) return false;
      out.time_limit_ms = static_cast<int>(v);
    } else if (a.rfind("--", 0) == 0) {
      std::cerr << "unknown flag " << a << std::endl;
      return false;
    } else {
      std::string bytes;
      if (!UnescapeArg(a, bytes)) {
        std::cerr << "bad escape in " << a << std::endl;
        return false;
      }
      out.pos.push_back(bytes);
    }
  }
  return true;
}

void PrintKv(const std::string& key, const std::string& value) {
  std::cout << "kv " << EscapeBytes(key) << "=" << EscapeBytes(value) << std::endl;
}

int Leader(EtcdTool& t, const std::vector<std::string>&) {
  bool ok = t.client->Init();
  std::cout << "init=" << (ok ? "true" : "false") << std::endl;
  if (!ok) return 1;
  etcdserverpb::StatusResponse sr;
  etcd::EtcdStatus st = t.client->StatusCluster(sr);
  bool is_leader = st.ok() && sr.leader() != 0 && sr.leader() == sr.header().member_id();
  std::cout << "uri=" << t.client->cur_uri() << " member=" << sr.header().member_id()
            << " leader_id=" << sr.leader() << " is_leader=" << (is_leader ? "true" : "false") << std::endl;
  return ExitFor(st);
}

int Get(EtcdTool& t, const std::vector<std::string>& args) {
  KeyArgs k;
  if (!ParseKeyArgs(args, k) || k.pos.size() != 1) return 2;
  if (k.prefix) {
    etcdserverpb::RangeResponse resp;
    etcd::EtcdStatus st = t.client->Get(resp, k.pos[0], true, k.in_main);
    PrintStatus(st);
    for (const auto& kv : resp.kvs()) PrintKv(kv.key(), kv.value());
    return ExitFor(st);
  }
  auto [st, value] = t.client->Get(k.pos[0], k.in_main);
  PrintStatus(st);
  if (st.ok()) std::cout << "value=" << EscapeBytes(std::string(value.begin(), value.end())) << std::endl;
  return ExitFor(st);
}

int List(EtcdTool& t, const std::vector<std::string>& args) {
  KeyArgs k;
  if (!ParseKeyArgs(args, k) || k.pos.size() != 1) return 2;
  auto [st, kvs] = t.client->List(k.pos[0], k.in_main);
  PrintStatus(st);
  for (const auto& [key, value] : kvs) PrintKv(key, std::string(value.begin(), value.end()));
  return ExitFor(st);
}

// KEY VALUE, or KEY with --value-size N (that many 'v' bytes).
bool KeyValue(const KeyArgs& k, std::string& key, std::string& value) {
  if (k.value_size >= 0) {
    if (k.pos.size() != 1) return false;
    value.assign(static_cast<size_t>(k.value_size), 'v');
  } else {
    if (k.pos.size() != 2) return false;
    value = k.pos[1];
  }
  key = k.pos[0];
  return true;
}

int Write(EtcdTool& t, const std::vector<std::string>& args, const std::string& op) {
  KeyArgs k;
  std::string key, value;
  if (!ParseKeyArgs(args, k) || !KeyValue(k, key, value)) return 2;
  etcd::EtcdStatus st;
  if (op == "set") {
    st = t.client->Set(key, value, k.lease);
  } else if (op == "simple-set") {
    st = t.client->SimpleSet(key, value, k.lease, k.in_main);
  } else {
    st = t.client->Add(key, value, k.lease, k.in_main);
  }
  PrintStatus(st);
  return ExitFor(st);
}

int Delete(EtcdTool& t, const std::vector<std::string>& args, bool simple) {
  KeyArgs k;
  if (!ParseKeyArgs(args, k) || k.pos.size() != 1) return 2;
  etcd::EtcdStatus st = simple ? t.client->SimpleRemove(k.pos[0], k.prefix, k.in_main)
                               : t.client->Remove(k.pos[0], k.prefix, k.in_main);
  PrintStatus(st);
  return ExitFor(st);
}

long ToLong(const std::string& s, bool& ok) {
  try {
    size_t used = 0;
    long v = std::stol(s, &used);
    ok = used == s.size();
    return v;
  } catch (...) {
    ok = false;
    return 0;
  }
}

int LeaseGrant(EtcdTool& t, const std::vector<std::string>& args) {
  KeyArgs k;
  if (!ParseKeyArgs(args, k) || k.pos.empty() || k.pos.size() > 2) return 2;
  bool ok1 = true, ok2 = true;
  long ttl = ToLong(k.pos[0], ok1);
  long id = k.pos.size() == 2 ? ToLong(k.pos[1], ok2) : 0;
  if (!ok1 || !ok2) return 2;
  if (!t.client->Init()) {
    PrintStatus({etcd::EtcdStatus::kNetErr, etcd::EtcdStatus::kMsgNetErr});
    return 1;
  }
  etcd::EtcdStatus st = t.client->LeaseGrant(static_cast<int>(ttl), id);
  PrintStatus(st);
  return ExitFor(st);
}

// Renews --times times, --every-ms apart; one status line each.
int LeaseKeepAlive(EtcdTool& t, const std::vector<std::string>& args) {
  KeyArgs k;
  if (!ParseKeyArgs(args, k) || k.pos.size() != 1) return 2;
  bool ok = true;
  long id = ToLong(k.pos[0], ok);
  if (!ok) return 2;
  t.client->Init();
  etcd::EtcdStatus st;
  for (int i = 0; i < k.times; i++) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(k.every_ms));
    st = t.client->LeaseKeepAlive(id);
    PrintStatus(st);
  }
  return ExitFor(st);
}

// Prints the events until the stream ends or --time-limit-ms passes.
int Watch(EtcdTool& t, const std::vector<std::string>& args) {
  KeyArgs k;
  if (!ParseKeyArgs(args, k) || k.pos.size() != 1) return 2;
  if (!t.client->Init()) {
    PrintStatus({etcd::EtcdStatus::kNetErr, etcd::EtcdStatus::kMsgNetErr});
    return 1;
  }
  std::cout << "watching" << std::endl;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool expired = false;
  grpc::ClientContext* ctx = nullptr;
  std::thread limiter([&] {
    std::unique_lock lk(m);
    if (cv.wait_for(lk, std::chrono::milliseconds(k.time_limit_ms), [&] { return done; })) return;
    expired = true;
    if (ctx != nullptr) ctx->TryCancel();
  });
  t.client->Watch(k.pos[0], k.rev, k.prefix, [&](grpc::ClientContext* c) {
    std::lock_guard lk(m);
    ctx = c;
    if (expired) c->TryCancel();
  });
  {
    std::lock_guard lk(m);
    done = true;
    ctx = nullptr;
  }
  cv.notify_all();
  limiter.join();
  std::cout << "watch ended" << std::endl;
  return 0;
}

// Waits (at most a minute) until a file exists: lets a test act between two
// commands of one run.
int WaitFile(EtcdTool&, const std::vector<std::string>& args) {
  if (args.size() != 1) return 2;
  for (int i = 0; i < 6000; i++) {
    if (access(args[0].c_str(), F_OK) == 0) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::cerr << "no file " << args[0] << std::endl;
  return 1;
}

const EtcdCommandRegistrar kKeyCommands({
    {"leader", "", Leader},
    {"get", "KEY [--prefix] [--no-repair]", Get},
    {"list", "PREFIX [--no-repair]", List},
    {"set", "KEY VALUE|--value-size N [--lease ID]",
     [](EtcdTool& t, const std::vector<std::string>& a) { return Write(t, a, "set"); }},
    {"simple-set", "KEY VALUE|--value-size N [--lease ID] [--no-repair]",
     [](EtcdTool& t, const std::vector<std::string>& a) { return Write(t, a, "simple-set"); }},
    {"add", "KEY VALUE|--value-size N [--lease ID] [--no-repair]",
     [](EtcdTool& t, const std::vector<std::string>& a) { return Write(t, a, "add"); }},
    {"remove", "KEY [--prefix] [--no-repair]",
     [](EtcdTool& t, const std::vector<std::string>& a) { return Delete(t, a, false); }},
    {"simple-remove", "KEY [--prefix] [--no-repair]",
     [](EtcdTool& t, const std::vector<std::string>& a) { return Delete(t, a, true); }},
    {"lease-grant", "TTL [ID]", LeaseGrant},
    {"lease-keepalive", "ID [--times N] [--every-ms MS]", LeaseKeepAlive},
    {"watch", "KEY [--prefix] [--rev N] [--time-limit-ms MS]", Watch},
    {"wait-file", "PATH", WaitFile},
});

}  // namespace
