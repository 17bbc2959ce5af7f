// The mgr stand-in: one UDP socket on a loopback port that answers the
// storage daemon's heartbeat requests with the heartbeat of a mgr node, as
// the scenario says, and writes one line per received datagram to its log.
// Single-threaded: Run() loops until Stop() (signal-safe) is called.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct StandInScenario {
  std::string name = "mgr-stand-in";
  uint32_t node_id = 1;
  bool master = true;       // announce itself as the master mgr
  bool answer = true;       // answer heartbeat requests at all
  uint16_t tcp_port = 7000;

  // Lines of key=value ("name", "node_id", "master", "answer", "tcp_port");
  // "#" lines and blanks are skipped. False with `err` set on a bad line.
  bool Load(const std::string& path, std::string* err);
  bool Set(const std::string& key, const std::string& value);
};

class MgrStandIn {
 public:
  MgrStandIn(StandInScenario scenario, std::string bind_addr, uint16_t udp_port, FILE* log);
  ~MgrStandIn();

  // Throws std::runtime_error when the socket cannot be bound.
  void Open();
  void Run();
  void Stop() { stop_.store(true); }

  // The heartbeat datagram this stand-in sends.
  std::vector<char> Heartbeat() const;

 private:
  void Log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  StandInScenario scenario_;
  std::string bind_addr_;
  uint16_t udp_port_;
  FILE* log_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
};
