#include "support/peers/ec_slave_peer.h"

#include <sys/socket.h>

#include <chrono>

#include "ec/ec_write_chunk_msg.h"
#include "net/message/catalogue/osd_consistency_msgs.h"
#include "net/message/net_message_header.h"
#include "net/message/op_codes.h"

namespace {

constexpr int64_t kDoCommit = 2;

}  // namespace

ECSlavePeer::ECSlavePeer(const std::string& addr, uint16_t port)
    : listener_(addr, port, [this](int fd, uint32_t conn) { Serve(fd, conn); }) {}

void ECSlavePeer::Push(uint16_t osd, Script s) {
  std::lock_guard<std::mutex> lk(mu_);
  scripts_[osd].push_back(s);
}

void ECSlavePeer::Push(Script s) {
  std::lock_guard<std::mutex> lk(mu_);
  any_.push_back(s);
}

std::vector<ECSlavePeer::Head> ECSlavePeer::heads() const {
  std::lock_guard<std::mutex> lk(mu_);
  return heads_;
}

void ECSlavePeer::Clear() {
  std::lock_guard<std::mutex> lk(mu_);
  heads_.clear();
  done_ = 0;
}

bool ECSlavePeer::WaitHeadOf(const std::string& fh, int timeout_ms, Head* out) const {
  std::unique_lock<std::mutex> lk(mu_);
  const Head* found = nullptr;
  const bool ok = cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
    for (const Head& h : heads_)
      if (h.fh == fh) {
        found = &h;
        return true;
      }
    return false;
  });
  if (ok) *out = *found;
  return ok;
}

bool ECSlavePeer::WaitDone(size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return done_ >= n; });
}

size_t ECSlavePeer::reads() const {
  std::lock_guard<std::mutex> lk(mu_);
  return reads_;
}

ECSlavePeer::Script ECSlavePeer::Next(uint16_t osd) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = scripts_.find(osd);
  std::deque<Script>* q = it != scripts_.end() && !it->second.empty() ? &it->second : &any_;
  if (q->empty()) return Script{};
  Script s = q->front();
  q->pop_front();
  return s;
}

void ECSlavePeer::Finish(Head h) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    heads_.push_back(std::move(h));
    ++done_;
  }
  cv_.notify_all();
}

void ECSlavePeer::Serve(int fd, uint32_t conn) {
  NetMessageHeader h;
  std::string payload;
  while (PeerListener::ReadMessage(fd, &h, &payload)) {
    // A daemon that marks this osd for resync, or asks for its state, waits
    // for the answer (for minutes, holding its thread): the mark is taken,
    // and the osd is clean.
    if (h.opcode == OpCodes::kSetOsdConsistencyStates) {
      if (!PeerListener::SendMessage(fd, SetOsdConsistencyStatesRespMsg(0))) return;
      continue;
    }
    if (h.opcode == OpCodes::kGetOsdConsistencyStates) {
      if (!PeerListener::SendMessage(fd, GetOsdConsistencyStatesRespMsg({OsdConsistencyState_Clean}))) return;
      continue;
    }
    if (h.opcode == OpCodes::kReadChunk) {
      // The read's stream: no piece, only its end.
      if (!PeerListener::SendWord(fd, 0)) return;
      std::lock_guard<std::mutex> lk(mu_);
      ++reads_;
      continue;
    }
    if (h.opcode != ECWriteChunkMsg::kOpcode) continue;  // channel set-up and such
    if (!Exchange(fd, conn, h, payload)) return;
  }
}

bool ECSlavePeer::Exchange(int fd, uint32_t conn, const NetMessageHeader& hdr, const std::string& payload) {
  ECWriteChunkMsg m;
  m.header = hdr;
  if (!m.DecodePayload(payload.data(), payload.size()) || m.lcnt < 0 || m.lcnt > (1 << 28)) return false;
  Head h;
  h.target = hdr.aux16;
  h.osd = m.osd;
  h.features = hdr.featureFlags;
  h.aux32 = hdr.aux32;
  h.off = m.off;
  h.cnt = m.cnt;
  h.loff = m.loff;
  h.lcnt = m.lcnt;
  h.block_size = m.block_size;
  h.start_index = m.start_index;
  h.fh = m.fh;
  h.task_id = m.task_id;
  h.conn = conn;
  const Script s = Next(h.target);
  h.share.resize(static_cast<size_t>(m.lcnt));
  size_t got = 0;
  if (!PeerListener::ReadAll(fd, h.share.data(), h.share.size(), &got)) {
    h.share.resize(got);
    h.closed = true;
    Finish(std::move(h));
    return false;
  }
  if (s.cut_after_data) {
    Finish(std::move(h));
    shutdown(fd, SHUT_RDWR);
    return false;
  }
  // A fast-commit head (0x40) goes straight to the final word.
  if (!(hdr.featureFlags & ECWriteChunkMsg::kFastCommit)) {
    if (!PeerListener::SendWord(fd, s.first)) {
      Finish(std::move(h));
      return false;
    }
    if (s.first != 0) {
      // A slave's error ends its part, and a word the master does not
      // expect makes it drop the connection: either way the next thing on
      // the connection, if anything, is a new head.
      Finish(std::move(h));
      return true;
    }
    int64_t w = 0;
    if (!PeerListener::ReadWord(fd, &w)) {
      h.closed = true;
      Finish(std::move(h));
      return false;
    }
    h.words.push_back(w);
    if (w != kDoCommit) {
      // Aborted: the master drops the connection or sends the next head.
      Finish(std::move(h));
      return true;
    }
  }
  const int64_t last = s.final_word == Script::kOwnLength ? m.lcnt : s.final_word;
  if (!PeerListener::SendWord(fd, last)) {
    Finish(std::move(h));
    return false;
  }
  // Only a slave that wrote its share waits for Commited.
  if (last == m.lcnt) {
    int64_t w = 0;
    if (!PeerListener::ReadWord(fd, &w)) {
      h.closed = true;
      Finish(std::move(h));
      return false;
    }
    h.words.push_back(w);
  }
  Finish(std::move(h));
  return true;
}
