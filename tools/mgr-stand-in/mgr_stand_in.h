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

// The scenario: typed keys fixed at start, and every key's text, which the
// control input may change while the stand-in runs (the getters lock, so the
// answers of every thread read a whole value).
struct StandInScenario {
  StandInScenario() = default;
  StandInScenario(const StandInScenario& o);
  StandInScenario& operator=(const StandInScenario& o);

  std::string name = "mgr-stand-in";
  uint32_t node_id = 1;
  bool master = true;  // announce itself as the master mgr
  bool answer = true;  // answer heartbeat requests at all
  // 0: any free port; the heartbeat tells the daemon which one it got.
  uint16_t tcp_port = 0;
  // Lines of key=value; "#" lines and blanks are skipped. Keys are
  // [a-z0-9_]+. False with `err` set on a bad line.
  bool Load(const std::string& path, std::string* err);
  bool Set(const std::string& key, const std::string& value);
  // Sets a key while the stand-in runs: only after CheckValue accepts it.
  // The previous text (empty when it was not set) in `old`.
  bool Change(const std::string& key, const std::string& value, std::string* old, std::string* why);
  // Whether `value` has the shape `key` wants (lists of rows, numbers,
  // scripts); keys the stand-in does not know take any text.
  static bool CheckValue(const std::string& key, const std::string& value, std::string* why);

  bool Has(const std::string& key) const;
  // Every key that was set, the typed ones above too, as given.
  std::map<std::string, std::string> Values() const;
  std::string Str(const std::string& key, const std::string& def = "") const;
  // A value that is no number reads as `def`.
  uint64_t Uint(const std::string& key, uint64_t def = 0) const;
  bool Flag(const std::string& key, bool def = false) const;
  // Comma-separated numbers; entries that are no number are skipped.
  std::vector<uint64_t> UintList(const std::string& key) const;

 private:
  bool Lookup(const std::string& key, std::string* v) const;

  mutable std::mutex mutex_;
  std::map<std::string, std::string> values_;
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
  // Before Open: a FIFO (made when missing) whose key=value lines change the
  // scenario while it runs.
  void SetControl(std::string fifo_path) { control_path_ = std::move(fifo_path); }
  // The scenario file that Reload() reads again.
  void SetScenarioPath(std::string path) { scenario_path_ = std::move(path); }
  // Signal-safe: the UDP thread reads the scenario file again soon and
  // applies every key whose text changed, as control lines.
  void Reload() { reload_.store(true); }
  // One control line: key=value. A change is logged and pushes the osd-state
  // refresh notice to every registered daemon; a line that does not parse,
  // or a value of the wrong shape, is logged and changes nothing. Blank and
  // "#" lines are skipped (true).
  bool ApplyControl(const std::string& line);

  const StandInScenario& scenario() const override { return scenario_; }
  void Log(const char* fmt, ...) override __attribute__((format(printf, 2, 3)));
  uint64_t Bump(const std::string& counter) override;
  uint64_t Count(const std::string& counter) const override;
  bool SendDatagram(const sockaddr_storage& to, socklen_t to_len, const NetMessage& msg) override;
  uint16_t udp_port() const override { return udp_port_; }
  std::optional<int32_t> NextResult(const std::string& script_key, const std::string& result_key) override;
  void SetConsistency(const std::vector<std::pair<uint16_t, uint8_t>>& states, const std::string& why) override;

 private:
  void ServeTcp();
  void ServeConnection(int fd, std::string peer);
  // Logs the request, runs its answer; the encoded answer, empty for none.
  std::vector<char> Dispatch(const StandInRequest& req);
  void OpenControl();
  void ReadControl();
  void ReloadScenario();
  // Applies a checked change; the caller holds state_mutex_.
  bool ChangeLocked(const std::string& key, const std::string& value, const std::string& why);
  void PushRefreshOsdStates();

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

  std::string control_path_;
  std::string scenario_path_;
  int control_fd_ = -1;
  int control_keep_fd_ = -1;  // our own writer: no end of file between writers
  std::string control_buf_;
  std::atomic<bool> reload_{false};
  // Read-modify-write of the state table and the script cursors.
  std::mutex state_mutex_;
  std::map<std::string, std::pair<std::string, size_t>> scripts_;  // key: text, next entry
  uint64_t refresh_pushes_ = 0;
};
