// Scripted erasure-coded slaves in a test's process, for tests of the
// master: each connection reads the master's slave heads (3046 with bit
// 0x1) and each head's `lcnt` bytes of share, then plays the commit words
// its script gives and records what reached it. Connections are reused for
// the next head, as the master's pool does. Align reads (3019) are answered
// with no bytes, as a chunk that holds nothing there; the osd state query
// and the resync mark a daemon may send are answered as a clean osd that
// took the mark; any other message is read and passed over. The scripts
// and records are guarded by one mutex; the listener's threads serve.
#pragma once

#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/peers/peer_listener.h"

class ECSlavePeer {
 public:
  // What one slave does with one head: its phase-one word (0: the data
  // arrived; a slave's negated error ends its part and the connection
  // carries the next head; any other word ends the exchange there too),
  // then, after DoCommit, its final word (kOwnLength: the head's lcnt).
  // With `cut_after_data` it closes the connection instead of any word.
  struct Script {
    static constexpr int64_t kOwnLength = INT64_MIN;
    int64_t first = 0;
    int64_t final_word = kOwnLength;
    bool cut_after_data = false;
  };
  using Step = Script;
  struct Head {
    uint16_t target = 0;  // the header's u16 at offset 18
    uint16_t osd = 0;  // the request's osd field
    uint16_t features = 0;
    uint32_t aux32 = 0;
    int64_t off = 0, cnt = 0, loff = 0, lcnt = 0;
    uint32_t block_size = 0, start_index = 0;
    std::string fh;
    std::string task_id;
    std::string share;
    // The master's words after the share, in order.
    std::vector<int64_t> words;
    bool closed = false;  // the master dropped the connection
    uint32_t conn = 0;  // which accepted connection carried the head
  };

  explicit ECSlavePeer(const std::string& addr = "127.0.0.1", uint16_t port = 0);

  bool ok() const { return listener_.ok(); }
  uint16_t port() const { return listener_.port(); }
  // The next head for `osd` follows `s`.
  void Push(uint16_t osd, Script s);
  // The next head of any osd without a script of its own follows `s`.
  // Heads without a script are good slaves.
  void Push(Script s);
  std::vector<Head> heads() const;
  void Clear();
  size_t Connections() const { return listener_.accepted(); }
  // Waits until `n` heads have ended their exchange (the last word read, or
  // the connection closed).
  bool WaitDone(size_t n, int timeout_ms = 20000) const;
  bool WaitHeads(size_t n, int timeout_ms) const { return WaitDone(n, timeout_ms); }
  // Waits until the first head of file handle `fh` has ended its exchange
  // and copies it to `out`. A head is recorded only once its last word was
  // read, which may be after the master answered its client: a test that
  // counts heads right after an answer can miss the newest one.
  bool WaitHeadOf(const std::string& fh, int timeout_ms, Head* out) const;
  // Align reads answered so far.
  size_t reads() const;

 private:
  void Serve(int fd, uint32_t conn);
  // False: the connection is done with.
  bool Exchange(int fd, uint32_t conn, const NetMessageHeader& h, const std::string& payload);
  Script Next(uint16_t osd);
  void Finish(Head h);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<uint16_t, std::deque<Script>> scripts_;
  std::deque<Script> any_;
  std::vector<Head> heads_;
  size_t done_ = 0;
  size_t reads_ = 0;
  PeerListener listener_;  // last: its threads stop before the rest goes
};
