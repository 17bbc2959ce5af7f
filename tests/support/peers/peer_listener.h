// The accepting side of a scripted peer in a test's process: listens on one
// address, runs `serve(fd, conn)` on a thread of its own for every accepted
// connection (`conn` counts them from 0) and closes the descriptor when
// serve returns. The destructor shuts every open connection down, so that
// serve loops blocked in a read end, and joins all threads; declare the
// listener after everything serve touches, so that it goes first. The
// descriptor list is guarded by one mutex: a descriptor leaves it before it
// is closed, so the destructor never shuts a number that went to another
// socket meanwhile.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class NetMessage;
struct NetMessageHeader;

class PeerListener {
 public:
  using Serve = std::function<void(int fd, uint32_t conn)>;

  // Listens on addr:port (port 0: a free one); ok() tells whether it does.
  PeerListener(const std::string& addr, uint16_t port, Serve serve);
  ~PeerListener();
  PeerListener(const PeerListener&) = delete;
  PeerListener& operator=(const PeerListener&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  // Connections accepted so far.
  size_t accepted() const { return accepted_.load(); }
  // Closes a connection now (with SO_LINGER 0 set by the caller, a reset).
  // Only its serving thread may call it, while the connection is open.
  void Close(int fd);

  // Exactly n bytes; false at the end of the connection or an error, with
  // what arrived counted in `got`.
  static bool ReadAll(int fd, void* buf, size_t n, size_t* got = nullptr);
  static bool SendAll(int fd, const void* buf, size_t n);
  static bool ReadWord(int fd, int64_t* w);
  static bool SendWord(int fd, int64_t w);
  // One message: its header and payload; false at the end of the
  // connection or when the header's length is outside [40, max].
  static bool ReadMessage(int fd, NetMessageHeader* h, std::string* payload, uint32_t max = 1u << 20);
  static bool SendMessage(int fd, const NetMessage& m);

 private:
  void AcceptLoop();
  // Closes connection `conn` unless its serving thread already did: by then
  // its descriptor number may belong to a connection accepted since.
  void CloseIfOpen(int fd, uint32_t conn);

  struct Open {
    int fd;
    uint32_t conn;
  };

  Serve serve_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> accepted_{0};
  std::mutex mu_;
  std::vector<Open> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};
