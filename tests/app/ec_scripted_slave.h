// A scripted slave of erasure-coded writes, in the test's process: it listens
// where the mgr stand-in lists an oss node, takes the master's 3046 heads
// (other messages, such as the channel set-up, are read and passed over),
// reads each head's `lcnt` bytes of share and answers the commit words as
// its script says. One acceptor thread and one per connection, joined by the
// destructor; the script and the record are guarded by one mutex.
#pragma once

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ECScriptedSlave {
 public:
  // What the slave does with one head: its phase-one word (0 for "data
  // received"; anything else ends the exchange there), then, after DoCommit,
  // its final word (kOwnLength: the head's lcnt).
  struct Step {
    static constexpr int64_t kOwnLength = INT64_MIN;
    int64_t first = 0;
    int64_t final_word = kOwnLength;
  };
  struct Head {
    uint16_t osd = 0;
    uint16_t features = 0;
    int64_t off = 0, cnt = 0, loff = 0, lcnt = 0;
    std::string fh;
    std::string task_id;
    std::string share;
    // The words the master sent after the share, in order.
    std::vector<int64_t> words;
    uint32_t conn = 0;
  };

  // Listens on addr:port (port 0: any free one); ok() tells whether it does.
  ECScriptedSlave(const std::string& addr, uint16_t port);
  ~ECScriptedSlave();
  bool ok() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }

  // Steps are used one per head in order; without one, the slave behaves
  // well (0, then its length).
  void Push(Step s);
  std::vector<Head> heads() const;
  size_t Connections() const;
  // Waits until `n` heads have ended their exchange (the last word read, or
  // the connection closed).
  bool WaitHeads(size_t n, int timeout_ms) const;
  // Waits until the first head of file handle `fh` has ended its exchange
  // and copies it to `out`. A head is recorded only once its last word was
  // read, which may be after the master answered its client: a test that
  // counts heads right after an answer can miss the newest one.
  bool WaitHeadOf(const std::string& fh, int timeout_ms, Head* out) const;

 private:
  void AcceptLoop();
  void Serve(int fd, uint32_t conn);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::thread> conns_;
  std::vector<int> fds_;
  std::deque<Step> script_;
  std::vector<Head> heads_;
  size_t done_ = 0;
};
