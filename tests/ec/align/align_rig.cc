#include "align_rig.h"

#include <arpa/inet.h>
#include <isa-l/erasure_code.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/chunk_path.h"
#include "handlers/chunk/read_chunk_msg.h"
#include "net/message/net_message_header.h"
#include "net/server/node_conn_pool_env.h"
#include "net/server/socket_response_sink.h"
#include "net/sock/socket_exception.h"
#include "net/sock/standard_socket.h"
#include "nodes/test_nics.h"

namespace {

bool RecvAll(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

void MakeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i)
    if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0777);
}

}  // namespace

std::string Pattern(size_t n, uint32_t seed) {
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

std::vector<std::string> IsalParity(const std::vector<std::string>& data, uint32_t m, size_t len) {
  const uint32_t k = static_cast<uint32_t>(data.size());
  std::vector<unsigned char> a((k + m) * k), tables(32 * k * m);
  gf_gen_cauchy1_matrix(a.data(), static_cast<int>(k + m), static_cast<int>(k));
  ec_init_tables(static_cast<int>(k), static_cast<int>(m), &a[k * k], tables.data());
  std::vector<std::string> parity(m, std::string(len, '\0'));
  std::vector<unsigned char*> in(k), out(m);
  for (uint32_t i = 0; i < k; ++i) in[i] = reinterpret_cast<unsigned char*>(const_cast<char*>(data[i].data()));
  for (uint32_t j = 0; j < m; ++j) out[j] = reinterpret_cast<unsigned char*>(parity[j].data());
  if (len > 0)
    ec_encode_data(static_cast<int>(len), static_cast<int>(k), static_cast<int>(m), tables.data(), in.data(),
                   out.data());
  return parity;
}

OsdServer::OsdServer(NetMessageFactory& factory) : factory_(factory) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof(a);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &alen) != 0)
    throw std::runtime_error("no loopback listener");
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

OsdServer::~OsdServer() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> conns;
  {
    std::lock_guard lk(mu_);
    // The clients' pools are gone by now, so every connection has ended or
    // ends at this shutdown.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    conns.swap(conns_);
  }
  for (std::thread& t : conns) t.join();
}

void OsdServer::AcceptLoop() {
  while (!stop_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stop_ || errno != EINTR) return;
      continue;
    }
    std::lock_guard lk(mu_);
    fds_.push_back(fd);
    conns_.emplace_back([this, fd] { Serve(fd); });
  }
}

void OsdServer::Serve(int fd) {
  std::unique_ptr<StandardSocket> own(new StandardSocket(fd, AF_INET, IpAddr(), "align-peer", {}));
  if (wrap) {
    own.reset(wrap(own.release()));
    // The wrapper may hold the connection under another descriptor.
    std::lock_guard lk(mu_);
    for (int& f : fds_)
      if (f == fd) f = own->GetFD();
    fd = own->GetFD();
  }
  StandardSocket& sock = *own;
  std::vector<char> recv(1 << 20);
  char* send = static_cast<char*>(std::aligned_alloc(4096, 1 << 20));
  for (;;) {
    char hdr[NetMessageHeader::kLength];
    if (!RecvAll(fd, hdr, sizeof(hdr))) break;
    NetMessageHeader h;
    NetMessageHeader::Parse(hdr, sizeof(hdr), &h);
    uint32_t plen = h.msgLength - NetMessageHeader::kLength;
    if (plen > recv.size() || (plen > 0 && !RecvAll(fd, recv.data(), plen))) break;
    std::unique_ptr<NetMessage> msg(factory_.CreateMessage(&h, recv.data(), plen));
    if (msg->opcode() == 0) break;
    if (auto* r = dynamic_cast<ReadChunkMsg*>(msg.get())) {
      std::lock_guard lk(mu_);
      seen_.push_back({h.opcode, h.aux16, h.featureFlags, r->code_ver(), r->off, r->len});
    }
    SocketResponseSink sink(&sock);
    NetMessage::RespCtx ctx;
    ctx.sock = &sink;
    ctx.send_buf = send;
    ctx.send_buf_size = 1 << 20;
    try {
      if (!msg->Process(ctx)) break;
    } catch (const SocketException&) {
      break;
    }
  }
  std::free(send);
  std::lock_guard lk(mu_);
  // The socket closes the descriptor when it goes; no shutdown after that.
  for (int& f : fds_)
    if (f == fd) f = -1;
}

std::vector<SeenRead> OsdServer::seen() const {
  std::lock_guard lk(mu_);
  return seen_;
}

size_t OsdServer::Connections() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

size_t OsdServer::Reads() const {
  std::lock_guard lk(mu_);
  return seen_.size();
}

Socket* FlakyPool::AcquireSocket(const ConnPoolOwner* local, const std::list<NicAddress>& nics, bool wait) {
  if (refuse.load() > 0) {
    refuse--;
    throw SocketConnectException("Connection refused");
  }
  if (empty.load() > 0) {
    empty--;
    return nullptr;
  }
  return NodeConnPool::AcquireSocket(local, nics, wait);
}

AlignRig::AlignRig(uint16_t k, uint16_t m, uint16_t master) : k_(k), m_(m), master_(master) {
  group_.k = k;
  group_.m = m;
  group_.master = master;
  for (uint16_t o = 1; o <= k + m; ++o) group_.osds.push_back(o);
  ec_map_.SyncECGroupMapFromLists({kGroup}, {group_});

  NodeConnPoolEnv& pools = NodeConnPoolEnv::Get();
  pools.local_nics = std::make_shared<std::list<NicAddress>>(
      std::list<NicAddress>{TestNic("127.0.0.1", NICADDRTYPE_STANDARD, 0, "lo")});
  pools.sync_nics.reset();
  pools.settings.conn_auth_value = 0;

  for (uint16_t o : group_.osds) {
    std::string d = EcDir(o);
    MakeDirs(d);
    ec_fds_[o] = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    servers_[o] = std::make_unique<OsdServer>(factory);
    MakeNode(o, servers_[o]->port());
    states_[o] = {0, 0};
  }
  SetState(master, 0, 0);

  env.ec_map = &ec_map_;
  // The rig's listeners stand for the group's storage servers.
  env.is_from_oss = [](const NetMessage::RespCtx&) { return true; };
  env.osd.is_local = [this](uint16_t o) { return ec_fds_.count(o) > 0; };
  env.osd.consistency = [this](uint16_t o, uint32_t* s) {
    if (!ec_fds_.count(o)) return false;
    *s = 0;
    return true;
  };
  env.osd.osd_fd = [this](uint16_t o, OsdFDType kind) {
    auto it = ec_fds_.find(o);
    if (kind != OsdFDType::kEcFD || it == ec_fds_.end()) return UniqueFd();
    return UniqueFd(fcntl(it->second, F_DUPFD_CLOEXEC, 0));
  };
  env.node_of_osd = [this](uint16_t o, ZarnErr* err) -> std::shared_ptr<Node> {
    auto it = nodes_.find(o);
    if (it == nodes_.end()) {
      *err = ZarnErr_UnknownOsd;
      return nullptr;
    }
    *err = ZarnErr_OK;
    return it->second;
  };
  env.abort_ec_resync = [this](uint16_t master_osd, uint16_t peer, ZarnErr) {
    std::lock_guard lk(marks_mu);
    marks.aborts.emplace_back(master_osd, peer);
    return marks.abort_answer;
  };
  env.osd.set_ec_needs_resync = [this](uint16_t master_osd, uint16_t peer) {
    std::lock_guard lk(marks_mu);
    marks.needs_resync.emplace_back(master_osd, peer);
    return marks.mark_answer;
  };
  env.override_ec_last_ping = [this](uint16_t osd) {
    std::lock_guard lk(marks_mu);
    marks.overrides.push_back(osd);
    return marks.override_answer;
  };
}

AlignRig::~AlignRig() {
  for (auto& f : files_) f->CloseDescriptors();
  files_.clear();
  // The nodes' pools close their connections, which ends the servers' ones.
  pools_.clear();
  nodes_.clear();
  servers_.clear();
  for (auto& [o, fd] : ec_fds_) ::close(fd);
}

void AlignRig::MakeNode(uint16_t osd, uint16_t port) {
  std::list<NicAddress> nics{TestNic("127.0.0.1")};
  auto node = std::make_shared<Node>("osd" + std::to_string(osd), 100 + osd, 0, port, nics, nullptr);
  node->type = NODETYPE_Oss;
  {
    std::lock_guard lk(node->mutex);
    node->version_text = "7.4.0.0.20261201.abc";
  }
  auto* pool = new FlakyPool(*node, port, nics, NodeConnPoolEnv::Get().local_nics);
  node->sync_pool.reset(pool);
  pools_[osd] = pool;
  nodes_[osd] = node;
}

void AlignRig::SetVersion(uint16_t osd, const std::string& text) {
  Node& node = *nodes_.at(osd);
  std::lock_guard lk(node.mutex);
  node.version_text = text;
}

void AlignRig::Redirect(uint16_t osd, uint16_t port) { MakeNode(osd, port); }

std::string AlignRig::EcDir(uint16_t osd) const { return dir.path() + "/osd" + std::to_string(osd) + "/ec"; }

std::string AlignRig::FilePath(uint16_t osd, const std::string& chunk) const {
  PathInfo pi = Path();
  return EcDir(osd) + "/" + StorageTk::GetFileChunkPath(&pi, chunk);
}

std::vector<std::string> AlignRig::Columns(const std::string& data, uint32_t bs) const {
  const size_t ss = static_cast<size_t>(bs) * k_;
  const size_t stripes = (data.size() + ss - 1) / ss;
  std::vector<std::string> cols(n());
  for (size_t t = 0; t < stripes; ++t) {
    std::vector<std::string> blocks(k_);
    for (uint32_t i = 0; i < k_; ++i) {
      size_t at = t * ss + i * static_cast<size_t>(bs);
      blocks[i] = at < data.size() ? data.substr(at, bs) : std::string();
      blocks[i].resize(bs, '\0');
      cols[i] += blocks[i];
    }
    std::vector<std::string> parity = IsalParity(blocks, m_, bs);
    for (uint32_t j = 0; j < m_; ++j) cols[k_ + j] += parity[j];
  }
  return cols;
}

void AlignRig::WriteChunk(const std::string& chunk, const std::string& data, uint32_t bs, uint32_t start) {
  std::vector<std::string> cols = Columns(data, bs);
  for (uint32_t c = 0; c < n(); ++c) {
    std::string path = FilePath(OsdOfColumn(c, start), chunk);
    MakeDirs(path.substr(0, path.rfind('/')));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, cols[c].data(), cols[c].size()) != static_cast<ssize_t>(cols[c].size()))
      throw std::runtime_error("cannot write " + path);
    ::close(fd);
  }
}

ECAlignParams AlignRig::Params(const std::string& chunk, int64_t off, int64_t cnt, uint32_t bs, uint32_t start) {
  ECAlignParams p;
  p.fh = Fh(chunk);
  p.group_id = kGroup;
  p.start_index = start;
  p.off = off;
  p.cnt = cnt;
  p.block_size = bs;
  p.session_id = kSession;
  p.access_flags = 0x2;
  p.path_info = Path();
  return p;
}

SessionLocalFile* AlignRig::OpenMasterFile(const std::string& chunk, bool direct) {
  auto f = std::make_unique<SessionLocalFile>(session_env, Fh(chunk), master_, chunk,
                                              static_cast<uint32_t>(O_RDWR | (direct ? O_DIRECT : 0)),
                                              SessionLocalFileType_EC);
  PathInfo pi = Path();
  if (f->OpenFile(ec_fds_.at(master_), &pi, nullptr, false, -1, 0) != ZarnErr_OK)
    throw std::runtime_error("cannot open the master's file of " + chunk);
  files_.push_back(std::move(f));
  return files_.back().get();
}

void AlignRig::SetState(uint16_t osd, uint8_t reach, uint8_t consistency) {
  states_[osd] = {reach, consistency};
  std::list<uint16_t> ids;
  std::list<uint8_t> r, c;
  for (auto& [o, s] : states_) {
    ids.push_back(o);
    r.push_back(s.first);
    c.push_back(s.second);
  }
  osd_states.SyncStatesFromLists(ids, r, c, false);
}

void AlignRig::Forget(uint16_t osd) {
  states_.erase(osd);
  if (!states_.empty())
    SetState(states_.begin()->first, states_.begin()->second.first, states_.begin()->second.second);
}

size_t AlignRig::AllReads() const {
  size_t n = 0;
  for (auto& [o, s] : servers_) n += s->Reads();
  return n;
}
