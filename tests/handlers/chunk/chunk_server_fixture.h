// An in-process chunk server for the handler tests: a real osd directory tree
// on disk, real session, chunk and lock stores, the chunk data handlers in a
// message factory, and a serving thread that reads requests from one end of
// a real stream socket pair and runs them the way a worker does. The test
// drives the other end as the client.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_mapper.h"
#include "cluster/maps/standby_mapper.h"
#include "common/chunk_path.h"
#include "handlers/chunk/read_chunk_msg_ex.h"
#include "handlers/chunk/write_chunk_msg_ex.h"
#include "net/message/catalogue/quota_msgs.h"
#include "net/sock/standard_socket.h"
#include "stats/storage_node_op_stats.h"
#include "support/chunk/chunk_handler_rig.h"
#include "support/test_dir.h"

constexpr uint16_t kOsd = ChunkHandlerRig::kOsd;

// The osd's exceeded-quota sets with the store's codes and lookup order:
// `users`/`groups` over their space quota, the `_inodes` sets over inodes.
class ExceededQuotaFake : public ExceededQuotaView {
 public:
  bool SomeQuotaExceeded() const override {
    return !users.empty() || !groups.empty() || !user_inodes.empty() || !group_inodes.empty();
  }
  int IsQuotaExceeded(uint32_t uid, uint32_t gid) const override {
    if (users.count(uid)) return 1;
    if (user_inodes.count(uid)) return 2;
    if (groups.count(gid)) return 3;
    if (group_inodes.count(gid)) return 4;
    return 0;
  }
  int IsQuotaExceeded(uint32_t uid, uint32_t gid, int32_t limit) const override {
    if (limit == QuotaLimitType_SIZE) return users.count(uid) ? 1 : groups.count(gid) ? 3 : 0;
    if (limit == QuotaLimitType_INODE) return user_inodes.count(uid) ? 2 : group_inodes.count(gid) ? 4 : 0;
    return 0;
  }
  std::set<uint32_t> users, groups, user_inodes, group_inodes;
};

// The stores, the env and the factory are the rig's; the server adds the
// cluster maps, the counters, the osd hooks and the serving thread.
class ChunkServer : public ChunkHandlerRig {
 public:
  // `osd_root` puts the osd's directories elsewhere than in `dir` (a file
  // system a test fills up, for example).
  // `wrap`, when given, replaces the server end of the connection by a
  // socket of the test's own (one that offers zero-copy buffers, say); it
  // takes over the end it is given.
  explicit ChunkServer(uint32_t send_buf_size = 1 << 20, uint32_t recv_buf_size = 64 * 1024,
                       const std::string& osd_root = {},
                       const std::function<StandardSocket*(StandardSocket*)>& wrap = {})
      : send_size_(send_buf_size), recv_size_(recv_buf_size) {
    root = osd_root.empty() ? dir.path() : osd_root;
    for (const char* d : {"chunks", "replica", "ec", "standby"}) {
      std::string p = root + "/" + d;
      mkdir(p.c_str(), 0777);
      dir_fds[d] = open(p.c_str(), O_RDONLY | O_DIRECTORY);
    }
    env.mirror_map = &mirror_map;
    env.standby_map = &standby_map;
    env.op_stats = &stats;
    env.settings.enospc_wait_ms = 10;
    env.settings.recv_timeout_ms = 5000;
    env.osd.osd_fd = [this](uint16_t o, OsdFDType kind) {
      if (o != kOsd) return UniqueFd();
      static const char* names[] = {"chunks", "replica", "standby", "ec"};
      if (kind == OsdFDType::kStandbyFD && standby_ticks.load() <= 0) return UniqueFd();
      return UniqueFd(fcntl(dir_fds[names[static_cast<int>(kind)]], F_DUPFD_CLOEXEC, 0));
    };
    env.osd.consistency = [this](uint16_t o, uint32_t* s) {
      if (o != kOsd) return false;
      *s = consistency.load();
      return true;
    };
    env.osd.set_state = [this](uint16_t, uint32_t s) { consistency = s; };
    env.osd.check_full = [this](uint16_t) { return full.load(); };
    env.osd.mirror_switch_in_progress = [this](uint16_t) { return switching.load(); };
    env.osd.mirror_resync_in_progress = [this](uint16_t) { return resyncing.load(); };
    env.osd.standby_ticks = [this]() -> int16_t { return standby_ticks.load(); };
    env.link_blocked = [this](uint32_t link) { return link == blocked_link; };
    env.quota_enforced = [this] { return quota_on.load(); };
    env.exceeded_quota = [this](uint16_t o) -> std::shared_ptr<const ExceededQuotaView> {
      return o == kOsd && has_quota_store ? quota : nullptr;
    };
    env.ready_for_io = [this] { return ready.load(); };
    env.force_map_download = [this] { forced++; };
    env.is_from_oss = [this](const NetMessage::RespCtx&) { return from_oss.load(); };

    StandardSocket* a = nullptr;
    StandardSocket* b = nullptr;
    StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &a, &b);
    client.reset(a);
    server_sock.reset(wrap ? wrap(b) : b);
    server_sock->peer_node_id = 42;
    server_sock->cidr_id = -1;
    send_buf = static_cast<char*>(aligned_alloc(4096, send_size_));
    recv_buf = static_cast<char*>(aligned_alloc(4096, recv_size_));
    thread_ = std::thread([this] { Serve(); });
  }

  ~ChunkServer() {
    client->Shutdown();
    if (thread_.joinable()) thread_.join();
    free(send_buf);
    free(recv_buf);
    for (auto& [n, fd] : dir_fds) close(fd);
  }

  // Runs requests until the client closes or a handler gives the connection up.
  void Serve() {
    ServeBuffers bufs{recv_buf, recv_size_, send_buf, send_size_, &traffic};
    for (;;) {
      ServeResult r = ServeOneRequest(*server_sock, factory, bufs, 20000);
      if (r == ServeResult::kHandled || r == ServeResult::kGaveUp) handled++;
      if (r == ServeResult::kGaveUp || r == ServeResult::kSocketFailed) dropped = true;
      if (r != ServeResult::kHandled) break;
    }
    server_sock->Shutdown();
  }

  void Send(const NetMessage& m) {
    std::vector<char> buf(m.MeasureMessage());
    Encoder e = m.EncodeMessage(buf.data(), static_cast<uint32_t>(buf.size()));
    client->Send(buf.data(), e.length(), 0);
  }
  void SendRaw(const std::string& data) {
    if (!data.empty()) client->Send(data.data(), data.size(), 0);
  }
  // One WriteChunkResp value.
  int64_t RecvWriteAnswer() {
    char buf[48];
    client->RecvExactT(buf, sizeof(buf), 0, 20000);
    NetMessageHeader h;
    NetMessageHeader::Parse(buf, 40, &h);
    EXPECT_EQ(h.opcode, 3010);
    EXPECT_EQ(h.msgLength, 48u);
    int64_t v;
    memcpy(&v, buf + 40, 8);
    return v;
  }
  int64_t RecvWord() {
    int64_t w;
    client->RecvExactT(&w, 8, 0, 20000);
    return w;
  }
  std::string RecvBytes(size_t n) {
    std::string s(n, '\0');
    if (n) client->RecvExactT(s.data(), n, 0, 20000);
    return s;
  }

  std::string ChunkFile(const std::string& chunk_id, const char* role = "chunks") {
    PathInfo pi;
    pi.ownerId = 0x10;
    pi.parentEntryId = "P";
    return root + "/" + role + "/" + StorageTk::GetFileChunkPath(&pi, chunk_id);
  }

  TestDir dir;
  std::string root;
  std::map<std::string, int> dir_fds;
  MirrorMapper mirror_map;
  OsdMapper osd_map;
  StandbyMapper standby_map{&osd_map};
  StorageNodeOpStats stats;
  HighResolutionStats traffic;

  std::atomic<uint32_t> consistency{0};
  std::atomic<bool> full{false}, switching{false}, resyncing{false}, quota_on{false}, ready{true};
  std::atomic<int16_t> standby_ticks{4};
  // Whether the client counts as a storage server (forwarded copies).
  std::atomic<bool> from_oss{true};
  std::atomic<int> forced{0};
  uint32_t blocked_link = 77;
  bool has_quota_store = true;
  std::shared_ptr<ExceededQuotaFake> quota = std::make_shared<ExceededQuotaFake>();
  // A store that refuses every new session, as one at its limit does.
  SessionStore no_room{session_env, 0};
  void SessionsFull(bool on) { env.sessions = on ? &no_room : sessions.get(); }

  std::unique_ptr<StandardSocket> client, server_sock;
  std::atomic<int> handled{0};
  std::atomic<bool> dropped{false};
  char* send_buf = nullptr;
  char* recv_buf = nullptr;

 private:
  uint32_t send_size_, recv_size_;
  std::thread thread_;
};

inline std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

inline std::string FileBytes(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<missing>";
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, n);
  close(fd);
  return out;
}

// A write request of the test layout (owner 0x10, parent "P").
struct WriteReq {
  std::unique_ptr<WriteChunkMsg> msg = std::make_unique<WriteChunkMsg>();
  std::string fh;
  WriteReq(const std::string& chunk, int64_t off, int64_t count, uint16_t features = 0) : fh("0#" + chunk) {
    msg->header.featureFlags = features;
    msg->off = off;
    msg->count = count;
    msg->flags = WriteChunkMsg::kReadWriteIntent;
    msg->SetFh(fh);
    msg->client = 5;
    msg->osd = kOsd;
    msg->path_info.ownerId = 0x10;
    msg->path_info.parentEntryId = "P";
  }
};

struct ReadReq {
  std::unique_ptr<ReadChunkMsg> msg = std::make_unique<ReadChunkMsg>();
  std::string fh;
  ReadReq(const std::string& chunk, int64_t off, int64_t len, uint16_t features = 0) : fh("0#" + chunk) {
    msg->header.featureFlags = features;
    msg->off = off;
    msg->len = len;
    msg->SetFh(fh);
    msg->session_id = 5;
    msg->osd = kOsd;
    msg->path_info.ownerId = 0x10;
    msg->path_info.parentEntryId = "P";
  }
};
