// A mirror slave on a loopback port for the master's tests: it reads the
// forwarded copies of chunk writes (and skips the channel set-up messages),
// consumes their data and answers each copy as its script says. Every copy
// is recorded with the data that reached it. The shared listener's threads
// serve; the script and the records are guarded by one mutex.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "handlers/chunk/write_chunk_msg.h"
#include "net/message/net_message_header.h"
#include "support/peers/peer_listener.h"

class MirrorSlave {
 public:
  struct Step {
    enum Kind {
      kAnswer,  // read all the data, answer `value` (the copy's count unless `fixed`)
      kReset,  // read `after` data bytes, then reset the connection
      kSilent,  // read all the data and never answer
      kRaw,  // read all the data, send `raw` and close
    };
    Kind kind = kAnswer;
    bool fixed = false;
    int64_t value = 0;
    int64_t after = 0;
    std::string raw;

    static Step Answer(int64_t v) { return Step{kAnswer, true, v, 0, {}}; }
    static Step Reset(int64_t after) { return Step{kReset, false, 0, after, {}}; }
    static Step Silent() { return Step{kSilent, false, 0, 0, {}}; }
    static Step Raw(std::string b) { return Step{kRaw, false, 0, 0, std::move(b)}; }
  };
  struct Copy {
    uint32_t conn = 0;
    uint16_t features = 0;
    uint16_t target = 0;  // the header's u16 at offset 18
    uint32_t aux32 = 0;
    int64_t off = 0, count = 0;
    uint16_t osd = 0;
    std::string fh;
    uint32_t user = 0, group = 0;
    std::string data;
  };

  MirrorSlave() : listener_("127.0.0.1", 0, [this](int fd, uint32_t conn) { Serve(fd, conn); }) {}
  MirrorSlave(const MirrorSlave&) = delete;
  MirrorSlave& operator=(const MirrorSlave&) = delete;

  uint16_t port() const { return listener_.port(); }
  void Push(Step s) {
    std::lock_guard<std::mutex> lk(mu_);
    script_.push_back(std::move(s));
  }
  std::vector<Copy> copies() const {
    std::lock_guard<std::mutex> lk(mu_);
    return copies_;
  }
  void ClearCopies() {
    std::lock_guard<std::mutex> lk(mu_);
    copies_.clear();
  }
  int resets() const {
    std::lock_guard<std::mutex> lk(mu_);
    return resets_;
  }
  // Waits until `n` connections were reset by the script.
  bool WaitForResets(int n) const {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return resets_ >= n; });
  }
  // Waits until `n` copies were recorded (all their data read).
  bool WaitForCopies(size_t n) const {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return copies_.size() >= n; });
  }

 private:
  void Record(Copy c) {
    std::lock_guard<std::mutex> lk(mu_);
    copies_.push_back(std::move(c));
    cv_.notify_all();
  }
  void Serve(int fd, uint32_t conn) {
    NetMessageHeader h;
    std::string buf;
    while (PeerListener::ReadMessage(fd, &h, &buf)) {
      if (h.opcode != WriteChunkMsg::kOpcode) continue;  // channel set-up
      WriteChunkMsg m;
      m.header = h;
      if (!m.DecodePayload(buf.data(), buf.size())) break;
      Copy c;
      c.conn = conn;
      c.features = h.featureFlags;
      c.target = h.aux16;
      c.aux32 = h.aux32;
      c.off = m.off;
      c.count = m.count;
      c.osd = m.osd;
      c.fh = std::string(m.Fh());
      c.user = m.user;
      c.group = m.group;
      Step step;
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (!script_.empty()) {
          step = script_.front();
          script_.pop_front();
        }
      }
      int64_t want = step.kind == Step::kReset ? std::min(step.after, m.count) : m.count;
      c.data.resize(static_cast<size_t>(std::max<int64_t>(want, 0)));
      size_t got = 0;
      bool ok = PeerListener::ReadAll(fd, c.data.data(), c.data.size(), &got);
      c.data.resize(got);  // what really arrived
      if (step.kind == Step::kReset) {
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        Record(std::move(c));
        listener_.Close(fd);
        std::lock_guard<std::mutex> lk(mu_);
        resets_++;
        cv_.notify_all();
        return;
      }
      if (!ok) {
        Record(std::move(c));
        break;
      }
      Record(std::move(c));
      if (step.kind == Step::kSilent) continue;
      if (step.kind == Step::kRaw) {
        PeerListener::SendAll(fd, step.raw.data(), step.raw.size());
        break;
      }
      WriteChunkRespMsg resp(step.fixed ? step.value : m.count);
      std::string out(resp.MeasureMessage(), '\0');
      resp.EncodeMessage(out.data(), static_cast<uint32_t>(out.size()));
      PeerListener::SendAll(fd, out.data(), out.size());
    }
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Step> script_;
  std::vector<Copy> copies_;
  int resets_ = 0;
  PeerListener listener_;  // last: its threads stop before the rest goes
};
