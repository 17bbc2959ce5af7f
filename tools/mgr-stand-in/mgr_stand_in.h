// The mgr stand-in: a UDP socket and a TCP listener on loopback ports that
// answer the storage daemon's requests from the answer table (answers.h) as
// the scenario says, and write one line per received message to the log.
// Run() serves UDP on the calling thread and TCP on a listener thread with one
// thread per connection, until Stop() (signal-safe) is called.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "answers.h"

struct StandInScenario {
  std::string name = "mgr-stand-in";
  uint32_t node_id = 1;
  bool master = true;  // announce itself as the master mgr
  bool answer = true;  // answer heartbeat requests at all
  // 0: any free port; the heartbeat tells the daemon which one it got.
  uint16_t tcp_port = 0;
  // Every key that was set, the typed ones above too, as given. Answer files
  // read their own keys through the getters below.
  std::map<std::string, std::string> values;

  // Lines of key=value; "#" lines and blanks are skipped. Keys are
  // [a-z0-9_]+. False with `err` set on a bad line.
  bool Load(const std::string& path, std::string* err);
  bool Set(const std::string& key, const std::string& value);

  bool Has(const std::string& key) const { return values.count(key) != 0; }
  std::string Str(const std::string& key, const std::string& def = "") const;
  // A value that is no number reads as `def`.
  uint64_t Uint(const std::string& key, uint64_t def = 0) const;
  bool Flag(const std::string& key, bool def = false) const;
  // Comma-separated numbers; entries that are no number are skipped.
  std::vector<uint64_t> UintList(const std::string& key) const;
};

class MgrStandIn : public StandInContext {
 public:
  MgrStandIn(StandInScenario scenario, std::string bind_addr, uint16_t udp_port, FILE* log);
  ~MgrStandIn() override;

  // Binds the UDP socket and the TCP listener (scenario tcp_port; 0 takes a
  // free port). Throws std::runtime_error when a socket cannot be bound.
  void Open();
  void Run();
  void Stop() { stop_.store(true); }

  const StandInScenario& scenario() const override { return scenario_; }
  void Log(const char* fmt, ...) override __attribute__((format(printf, 2, 3)));
  uint64_t Bump(const std::string& counter) override;
  uint64_t Count(const std::string& counter) const override;
  bool SendDatagram(const sockaddr_storage& to, socklen_t to_len, const NetMessage& msg) override;
  uint16_t udp_port() const override { return udp_port_; }

 private:
  void ServeTcp();
  void ServeConnection(int fd, std::string peer);
  // Logs the request, runs its answer; the encoded answer, empty for none.
  std::vector<char> Dispatch(const StandInRequest& req);

  StandInScenario scenario_;
  AnswerTable table_;
  std::string bind_addr_;
  uint16_t udp_port_;
  FILE* log_;
  int fd_ = -1;
  int tcp_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex log_mutex_;
  mutable std::mutex counters_mutex_;
  std::map<std::string, uint64_t> counters_;
  std::thread tcp_thread_;
  std::mutex conns_mutex_;
  std::vector<std::thread> conn_threads_;
};
