// An erasure-coded group inside the test process for the align read: every
// osd of the group has its own "ec" directory on a real file system, and the
// real chunk read handler serves each osd on its own loopback listener, so
// the align read reaches them through real nodes and connection pools. Osd
// `master` is local to the read step: its session file is opened on its own
// directory. Any osd's node can point at a scripted peer (FakePeer) instead.
// The old content of a chunk is written into the osds' block files with the
// test's own placement and a direct ISA-L encode, so that nothing of the
// geometry or codec under test decides what the files hold.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/maps/ec_mapper.h"
#include "ec/align/ec_align_read.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "net/server/node_conn_pool.h"
#include "net/sock/standard_socket.h"
#include "nodes/node.h"
#include "storage/chunk/session_local_file.h"
#include "support/chunk/chunk_handler_rig.h"
#include "support/test_dir.h"

// One request a listener took: the header's target osd and the read range.
struct SeenRead {
  uint16_t opcode = 0;
  uint16_t aux16 = 0;
  uint16_t features = 0;
  uint32_t code_ver = 0;
  int64_t off = 0;
  int64_t len = 0;
};

// A loopback listener that runs every request it gets through a factory on
// a thread per connection, as a worker does, and records what came.
class OsdServer {
 public:
  explicit OsdServer(NetMessageFactory& factory);
  ~OsdServer();
  uint16_t port() const { return port_; }
  std::vector<SeenRead> seen() const;
  size_t Reads() const;
  size_t Connections() const;
  // Replaces the server end of the connections accepted from now on (set
  // before the first client connects); it takes over the end it is given.
  std::function<StandardSocket*(StandardSocket*)> wrap;

 private:
  void AcceptLoop();
  void Serve(int fd);

  NetMessageFactory& factory_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<int> fds_;
  std::vector<SeenRead> seen_;
};

// A pool whose next connections can be refused, as a node that does not
// listen refuses them.
class FlakyPool : public NodeConnPool {
 public:
  using NodeConnPool::NodeConnPool;
  Socket* AcquireSocket(const ConnPoolOwner* local, const std::list<NicAddress>& nics, bool wait) override;
  std::atomic<int> refuse{0};
  std::atomic<int> empty{0};  // answer "no socket" this many times
};

class AlignRig : public ChunkHandlerRig {
 public:
  static constexpr uint16_t kGroup = 7;
  static constexpr uint32_t kSession = 5;

  // Osds 1 .. k+m in group order; `master` is one of them.
  AlignRig(uint16_t k, uint16_t m, uint16_t master = 1);
  ~AlignRig();

  uint16_t k() const { return k_; }
  uint16_t m() const { return m_; }
  uint32_t n() const { return k_ + m_; }
  std::string EcDir(uint16_t osd) const;
  std::string FilePath(uint16_t osd, const std::string& chunk) const;

  // Writes the block files of `data` (the chunk's logical bytes) for block
  // size `bs` and start index `start` on every osd (whole stripes, the last
  // one zero-padded).
  void WriteChunk(const std::string& chunk, const std::string& data, uint32_t bs, uint32_t start);
  // Column c's file content for `data`: its blocks of every stripe.
  std::vector<std::string> Columns(const std::string& data, uint32_t bs) const;
  // The osd of column c for a start index.
  uint16_t OsdOfColumn(uint32_t c, uint32_t start) const { return group_.osds[(c + start) % n()]; }

  // The master's session file of `chunk`, opened for reading (with
  // O_DIRECT when asked); closed and freed with the rig.
  SessionLocalFile* OpenMasterFile(const std::string& chunk, bool direct = false);
  static std::string Fh(const std::string& chunk) { return "0#" + chunk; }
  // The read step's view of a client write of this group.
  static ECAlignParams Params(const std::string& chunk, int64_t off, int64_t cnt, uint32_t bs, uint32_t start);
  static PathInfo Path() {
    PathInfo pi;
    pi.ownerId = 0x10;
    pi.parentEntryId = "P";
    return pi;
  }

  // Reach and consistency states in the state store (0 0 = up and clean).
  void SetState(uint16_t osd, uint8_t reach, uint8_t consistency);
  // Drops the osd from the state store: an unknown osd.
  void Forget(uint16_t osd);
  // The node store no longer knows the osd's node.
  void DropNode(uint16_t osd) {
    nodes_.erase(osd);
    pools_.erase(osd);
  }
  // Points the osd's node at another port (a scripted peer).
  void Redirect(uint16_t osd, uint16_t port);
  // The version text the osd's node announced.
  void SetVersion(uint16_t osd, const std::string& text);
  // The node's pool, which can refuse connections.
  FlakyPool& Pool(uint16_t osd) { return *pools_.at(osd); }

  // The 3019 requests that reached osd's server, and all of them.
  std::vector<SeenRead> Seen(uint16_t osd) const { return servers_.at(osd)->seen(); }
  size_t AllReads() const;
  uint16_t ServerPort(uint16_t osd) const { return servers_.at(osd)->port(); }
  OsdServer& Server(uint16_t osd) { return *servers_.at(osd); }
  size_t Connections(uint16_t osd) const { return servers_.at(osd)->Connections(); }

  // What the resync hooks were asked, and what they answer.
  struct Marks {
    std::vector<std::pair<uint16_t, uint16_t>> aborts, needs_resync;
    std::vector<uint16_t> overrides;
    bool abort_answer = false, mark_answer = true, override_answer = true;
  };
  Marks marks;
  std::mutex marks_mu;

  TestDir dir;

 private:
  void MakeNode(uint16_t osd, uint16_t port);

  uint16_t k_, m_, master_;
  ECGroup group_;
  ECMapper ec_map_;
  std::map<uint16_t, int> ec_fds_;
  std::map<uint16_t, std::unique_ptr<OsdServer>> servers_;
  std::map<uint16_t, std::shared_ptr<Node>> nodes_;
  std::map<uint16_t, FlakyPool*> pools_;
  std::map<uint16_t, std::pair<uint8_t, uint8_t>> states_;
  std::vector<std::unique_ptr<SessionLocalFile>> files_;
};

// The parity of one stripe by ISA-L alone: `blocks` holds k data blocks of
// `len` bytes; m parity blocks are returned.
std::vector<std::string> IsalParity(const std::vector<std::string>& data, uint32_t m, size_t len);
// Reproducible bytes for a seed.
std::string Pattern(size_t n, uint32_t seed);
