// A stand-in for another server on a loopback port: it reads whole messages
// (40-byte header, then msgLength - 40 bytes) and answers each opcode as a
// script says: chosen bytes, after a delay, split into two writes, or not at
// all, or by closing the connection. Opcodes without a script get no answer
// (like the channel set-up messages). The seed of the mgr stand-in.
// Threads: one acceptor and one per connection, all owned and joined by the
// peer; the script and the records are guarded by one mutex, so tests may
// script and read from any thread while the peer runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class NetMessage;

namespace fakepeer {

struct Action {
  enum Kind { kReply, kSilent, kClose };
  Kind kind = kReply;
  std::string bytes;  // the answer, header included
  int delay_ms = 0;  // wait before answering (or closing)
  size_t split_at = 0;  // >0: two writes, the first of this many bytes
  int split_pause_ms = 50;

  static Action Reply(std::string b, int delay = 0) { return {kReply, std::move(b), delay, 0, 50}; }
  static Action Split(std::string b, size_t at, int pause = 50) { return {kReply, std::move(b), 0, at, pause}; }
  static Action Silent() { return {kSilent, {}, 0, 0, 50}; }
  static Action Close(int delay = 0) { return {kClose, {}, delay, 0, 50}; }
};

struct Received {
  uint16_t opcode = 0;
  uint32_t conn = 0;  // 0-based number of the connection it came on
  std::string bytes;
};

class FakePeer {
 public:
  // Listens on 127.0.0.1 (port 0: any free port).
  explicit FakePeer(uint16_t port = 0);
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  uint16_t port() const { return port_; }
  // Queues actions for an opcode, used one per request in order; when the
  // queue is empty the opcode's default applies.
  void Push(uint16_t opcode, Action a);
  void SetDefault(uint16_t opcode, Action a);

  size_t Requests(uint16_t opcode) const;
  size_t Connections() const;
  std::vector<Received> received() const;
  // Waits until `n` requests of `opcode` arrived; false on time-out.
  bool WaitForRequests(uint16_t opcode, size_t n, int timeout_ms) const;
  // Waits until `n` connections were accepted; false on time-out.
  bool WaitForConnections(size_t n, int timeout_ms) const;
  // Closes every open connection (the listener stays).
  void CloseAll();

  static std::string Encode(const NetMessage& msg);
  // A bare 40-byte header declaring `length`, for answers that lie.
  static std::string Header(uint32_t length, uint16_t opcode);

 private:
  void AcceptLoop();
  void Serve(int fd, uint32_t conn);
  bool ReadAll(int fd, char* buf, size_t n);
  Action Next(uint16_t opcode);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::thread> conns_;
  std::vector<int> fds_;
  std::map<uint16_t, std::deque<Action>> script_;
  std::map<uint16_t, Action> defaults_;
  std::vector<Received> received_;
};

}  // namespace fakepeer
