#include "ec/redo/ec_redo_prep_data_work.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>

#include <fmt/format.h>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/osd_state_store.h"
#include "common/chunk_path.h"
#include "common/count_or_err.h"
#include "common/err_text.h"
#include "common/fault_inject.h"
#include "common/local_fs.h"
#include "common/logger.h"
#include "common/process_registry.h"
#include "common/time.h"
#include "ec/align/ec_peer_block_reader.h"
#include "ec/ec_io_helper.h"
#include "ec/ec_redo_merge.h"
#include "ec/ec_redo_msgs.h"
#include "ec/ec_write_chunk_msg.h"
#include "ec/open_beneath.h"
#include "ec/reed_solomon.h"
#include "ec/write/write_status.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "net/message/abstract_net_message_factory.h"
#include "net/rpc/msg_lib.h"
#include "net/server/node_conn_pool.h"
#include "net/server/node_conn_pool_env.h"
#include "net/sock/socket.h"
#include "net/sock/socket_exception.h"
#include "nodes/node.h"
#include "storage/chunk/chunk_lock_store.h"
#include "storage/chunk/chunk_range_lock_store.h"
#include "storage/osd/osd_consistency_state.h"

namespace {

// The range lock of a redo: everything below the end-of-file range, which
// the local redo's end-of-file raise takes meanwhile.
constexpr int64_t kRedoLockEnd = 0x7ffffffffffffffe;
constexpr uint32_t kSlowSendMs = 1000;
// Bytes of one column decoded per pass of a rebuild.
constexpr int64_t kRebuildPassBytes = 8 << 20;

std::list<NicAddress> SyncNics() { return NodeConnPoolEnv::Get().SyncOrLocalNics(); }

ECRedoEnv RedoEnvOf(ChunkHandlerEnv& env) {
  ECRedoEnv r;
  r.prep = env.ec_prep;
  r.range_locks = env.range_locks;
  r.ec_dir_fd = [&env](uint16_t osd) { return env.osd.osd_fd(osd, OsdFDType::kEcFD); };
  return r;
}

const char* Bool(bool b) { return b ? "true" : "false"; }

// off and cnt of a redo key ("off.cnt.task"); false for another shape.
bool KeyRange(const std::string& key, int64_t* off, int64_t* cnt, std::string* task) {
  if (!ECPrepStatusStore::ValidRedoKey(key)) return false;
  const size_t a = key.find('.');
  const size_t b = key.find('.', a + 1);
  char* end = nullptr;
  *off = std::strtoll(key.c_str(), &end, 10);
  *cnt = std::strtoll(key.c_str() + a + 1, &end, 10);
  *task = key.substr(b + 1);
  return *off >= 0 && *cnt >= 0 && *off <= INT64_MAX - *cnt;
}

// Reads [off, off+len) of `fd`; bytes past the end of the file read as 0.
bool ReadZeroFilled(int fd, uint8_t* buf, int64_t off, int64_t len) {
  int64_t done = 0;
  while (done < len) {
    ssize_t n = pread(fd, buf + done, static_cast<size_t>(len - done), off + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    done += n;
  }
  if (done < len) std::memset(buf + done, 0, static_cast<size_t>(len - done));
  return true;
}

}  // namespace

ECRedoPrepDataWork::ECRedoPrepDataWork(ChunkHandlerEnv& env, uint16_t local_osd_id, std::string eid,
                                       std::string chunk_dir_path)
    : env_(env), local_osd_id_(local_osd_id), eid_(std::move(eid)), chunk_dir_path_(std::move(chunk_dir_path)) {}

ECRedoPrepDataWork::~ECRedoPrepDataWork() { DropSockets(); }

std::string ECRedoPrepDataWork::ToStr() const {
  return fmt::format("ECRedoPrepDataWork(local_osd_id={} eid={} chunk_dir_path={})", local_osd_id_, eid_,
                     chunk_dir_path_);
}

void ECRedoPrepDataWork::Process(char*, uint32_t, char*, uint32_t) { (void)Run(); }  // logged

ZarnErr ECRedoPrepDataWork::Run() {
  ZarnErr result = ZarnErr_OK;
  try {
    result = InitAndCheck();
    if (result != ZarnErr_OK) {
      ZLOG_ERR(LogTopic::Ec, "Failed to init and check local_osd_id={} eid={} err={}", local_osd_id_, eid_,
               result);
    } else if ((result = GatherECRedoStatusFromAll()) != ZarnErr_OK) {
      ZLOG_ERR(LogTopic::Ec, "Failed to get ec redo status local_osd_id={} eid={} err={}", local_osd_id_, eid_,
               result);
    } else if ((result = RedoPrepData()) != ZarnErr_OK) {
      ZLOG_ERR(LogTopic::Ec, "Failed to redo prepare data local_osd_id={} eid={} err={}", local_osd_id_, eid_,
               result);
    }
  } catch (...) {
    // A master refuses writes to a chunk while its redo is in flight: one
    // that ended by an exception must not hold the chunk until a restart.
    DropSockets();
    ECIOHelper::RemoveInflight(local_osd_id_, eid_);
    throw;
  }
  // Sockets of a redo never go back to the pool: a stream cut short would
  // leave an answer behind for the next user.
  DropSockets();
  ECIOHelper::RemoveInflight(local_osd_id_, eid_);
  ZLOG_INFO(LogTopic::Ec, "Finished redo prepare data local_osd_id={} eid={} err={}", local_osd_id_, eid_,
            result);
  return result;
}

ZarnErr ECRedoPrepDataWork::InitAndCheck() {
  if (!env_.osd.is_local(local_osd_id_)) {
    ZLOG_WARN(LogTopic::General, "Failed to check local osd osd_id={}", local_osd_id_);
    return ZarnErr_RpcSendFailed;
  }
  uint16_t group_id = 0;
  if (env_.ec_map == nullptr || env_.ec_map->GetECState(local_osd_id_, &group_id) != ECState_Master) {
    ZLOG_INFO(LogTopic::General, "Osd is not master osd_id={}", local_osd_id_);
    return ZarnErr_RpcSendFailed;
  }
  if (env_.osd_states == nullptr || !env_.osd_states->IsStateUpClean(local_osd_id_)) {
    ZLOG_WARN(LogTopic::General, "Failed to redo as state not up clean osd_id={}", local_osd_id_);
    return ZarnErr_RpcSendFailed;
  }
  if (env_.osd.ec_switch_in_progress(local_osd_id_)) {
    ZLOG_INFO(LogTopic::General, "Group master is switching group osd_id={}", local_osd_id_);
    return ZarnErr_RpcSendFailed;
  }
  if (!env_.ec_map->GetGroup(group_id, &group_)) group_ = ECGroup{};
  osd_ids_ = group_.osds;
  if (!IsECGroupValid()) return ZarnErr_RpcSendFailed;
  // The indexes below address the k + m members: a record of any other
  // shape would send the rotation out of range.
  const size_t n = osd_ids_.size();
  if (group_.k == 0 || n != static_cast<size_t>(group_.k) + group_.m) {
    ZLOG_ERR(LogTopic::General, "EC group {} not found osd_id={}", group_id, local_osd_id_);
    return ZarnErr_RpcSendFailed;
  }
  nodes_.assign(n, nullptr);
  socks_.assign(n, nullptr);
  reported_.assign(n, {});
  bool master_found = false;
  for (size_t i = 0; i < n; ++i) {
    if (osd_ids_[i] == group_.master) {
      master_index_ = i;
      master_found = true;
      continue;
    }
    ZarnErr err = ZarnErr_UknownNode;
    nodes_[i] = env_.node_of_osd(osd_ids_[i], &err);
    if (!nodes_[i]) {
      if (err == ZarnErr_OK) err = ZarnErr_UknownNode;
      ZLOG_ERR(LogTopic::General, "Failed to ref node. peer_osd={}, err={}", osd_ids_[i], err);
      return err;
    }
  }
  if (!master_found || group_.master != local_osd_id_) {
    ZLOG_ERR(LogTopic::General, "EC group {} not found osd_id={}", group_id, local_osd_id_);
    return ZarnErr_RpcSendFailed;
  }
  return ZarnErr_OK;
}

bool ECRedoPrepDataWork::IsECGroupValid() {
  const size_t n = osd_ids_.size();
  bad_osds_.assign(n, false);
  if (n == 0) return true;
  uint32_t bad = 0;
  for (size_t i = 0; i < n; ++i) {
    CombinedOsdState st;
    if (!env_.osd_states->GetState(osd_ids_[i], st)) {
      ZLOG_ERR(LogTopic::General, "Failed to get osd state osd_id={}", osd_ids_[i]);
      return false;
    }
    if (st.consistencyState == OsdConsistencyState_Warning) {
      bad_osds_[i] = true;
      ++bad;
      ZLOG_DBG(LogTopic::General, "osd state is warning osd_id={}", osd_ids_[i]);
    } else if (st.reachState == OsdReachState_Down) {
      bad_osds_[i] = true;
      ++bad;
      ZLOG_DBG(LogTopic::General, "osd state is down osd_id={}", osd_ids_[i]);
    }
  }
  if (bad <= group_.m) return true;
  ZLOG_WARN(LogTopic::General, "ec group invalid osd_id={} parity_node_nums={} bad_count={}", local_osd_id_,
            group_.m, bad);
  return false;
}

void ECRedoPrepDataWork::Merge(size_t index, const ECPrepStatusRecordContents& records,
                               const SettableFileAttribs& attribs) {
  MergeECRedoStatus(records, attribs, redo_ops_, attribs_);
  if (index < reported_.size())
    for (const auto& [key, rec] : records) reported_[index].insert(key);
}

ZarnErr ECRedoPrepDataWork::GatherECRedoStatusFromAll() {
  GetECRedoStatusMsg req;
  req.eid = eid_;
  req.chunk_dir_path = chunk_dir_path_;
  req.header.featureFlags = GetECRedoStatusMsg::kExtended;
  if (ZarnErr err = SendReqToECSlaves(req); err != ZarnErr_OK) {
    ZLOG_WARN(LogTopic::Ec, "Failed to get ec redo status err={}", err);
    return err;
  }
  bool need_redo = false;
  ECPrepStatusRecordContents records;
  SettableFileAttribs attribs;
  const ECRedoEnv redo = RedoEnvOf(env_);
  if (ZarnErr err =
          ECIOHelper::GetLocalRedoStatus(redo, local_osd_id_, eid_, chunk_dir_path_, need_redo, records, attribs);
      err != ZarnErr_OK) {
    ZLOG_WARN(LogTopic::Ec, "Failed to get local redo status local_osd_id={} err={}", local_osd_id_, err);
    return err;
  }
  if (need_redo) Merge(master_index_, records, attribs);
  if (ZarnErr err = RecvRespFromECSlaves(GetECRedoStatusRespMsg::kOpcode); err != ZarnErr_OK) {
    ZLOG_WARN(LogTopic::General, "Failed to recv ec redo status resp err={}", err);
    return err;
  }
  return ZarnErr_OK;
}

ZarnErr ECRedoPrepDataWork::RedoPrepData() {
  if (redo_ops_.empty()) {
    ZLOG_INFO(LogTopic::Ec, "redo status is clean local_osd_id={} eid={}", local_osd_id_, eid_);
    return ZarnErr_OK;
  }
  const bool whole = env_.osd.ec_resync_in_progress(local_osd_id_);
  if (whole)
    env_.chunk_locks->lockChunk(local_osd_id_, eid_);
  else
    env_.range_locks->Lock(local_osd_id_, eid_, 0, kRedoLockEnd);
  ECRedoPrepareDataMsg cmd;
  cmd.eid = eid_;
  cmd.chunk_dir_path = chunk_dir_path_;
  cmd.attribs = attribs_;
  cmd.redo_ops = redo_ops_;
  ZarnErr result = SendReqToECSlaves(cmd);
  if (result != ZarnErr_OK) {
    ZLOG_WARN(LogTopic::Ec, "Failed to send redo prepare data msg to slaves local_osd_id={} eid={} err={}",
              local_osd_id_, eid_, result);
  } else {
    const ECRedoEnv redo = RedoEnvOf(env_);
    result = ECIOHelper::RedoLocalPrepareData(redo, local_osd_id_, eid_, chunk_dir_path_, redo_ops_, attribs_);
    if (result != ZarnErr_OK) {
      ZLOG_ERR(LogTopic::Ec, "Failed to redo local prepare data local_osd_id={} eid={} err={}", local_osd_id_,
               eid_, result);
    } else if ((result = RecvRespFromECSlaves(ECRedoPrepareDataRespMsg::kOpcode)) != ZarnErr_OK) {
      ZLOG_WARN(LogTopic::Ec, "Failed to recv ec redo status resp local_osd_id={} eid={} err={}", local_osd_id_,
                eid_, result);
    } else {
      // Every record is settled now; still under the lock, the osds that
      // kept none of a replayed write get its rows.
      result = RebuildUnrecordedRows();
    }
  }
  if (whole)
    env_.chunk_locks->unlockChunk(local_osd_id_, eid_);
  else
    env_.range_locks->Unlock(local_osd_id_, eid_, 0);
  return result;
}

ZarnErr ECRedoPrepDataWork::SendReqToECSlaves(NetMessage& req) {
  const std::list<NicAddress> nics = SyncNics();
  for (size_t i = 0; i < osd_ids_.size(); ++i) {
    if (!Usable(i)) {
      ZLOG_DBG(LogTopic::General, "Ignore to send osd={} is_master={} is_bad={}", osd_ids_[i],
               Bool(i == master_index_), Bool(bad_osds_[i]));
      continue;
    }
    Node& node = *nodes_[i];
    NodeConnPool* pool = node.PeerPool();
    try {
      if (socks_[i] == nullptr) {
        socks_[i] = pool != nullptr ? pool->AcquireSocket(nullptr, nics, false) : nullptr;
        if (socks_[i] == nullptr) {
          ZLOG_WARN(LogTopic::General, "Failed to acquire availabe sock to peer={} eid={}", node.ToStr(), eid_);
          return ZarnErr_RpcSendFailed;
        }
      }
      req.header.aux16 = osd_ids_[i];
      const std::vector<char> buf = MsgLib::CreateMsgBuf(req);
      Time t;
      socks_[i]->Send(buf.data(), buf.size(), 0);
      const uint32_t used = t.ElapsedMS();
      if (used > kSlowSendMs)
        ZLOG_INFO(LogTopic::General, "Send used={}ms to node={} msg_type=GetECRedoStatus", used, node.ToStr());
    } catch (const SocketConnectException& e) {
      ZLOG_WARN(LogTopic::General, "Failed to connect peer={} err={}", node.ToStr(), e.what());
      return ZarnErr_RpcSendFailed;
    } catch (const SocketException& e) {
      ZLOG_WARN(LogTopic::General, "Failed to send peer={} err={}", node.ToStr(), e.what());
      DropSocket(i);
      return ZarnErr_RpcSendFailed;
    }
  }
  return ZarnErr_OK;
}

ZarnErr ECRedoPrepDataWork::RecvRespFromECSlaves(uint16_t opcode) {
  if (opcode != GetECRedoStatusRespMsg::kOpcode && opcode != ECRedoPrepareDataRespMsg::kOpcode) return ZarnErr_OK;
  for (size_t i = 0; i < osd_ids_.size(); ++i) {
    if (!Usable(i)) continue;
    if (ZarnErr err = RecvResp(i, opcode); err != ZarnErr_OK) return err;
  }
  return ZarnErr_OK;
}

ZarnErr ECRedoPrepDataWork::RecvResp(size_t i, uint16_t opcode) {
  Socket* sock = socks_[i];
  const std::string peer = nodes_[i] ? nodes_[i]->ToStr() : std::string();
  if (sock == nullptr) {
    // A slave whose request never went out has nothing to answer.
    ZLOG_ERR(LogTopic::General, "Failed to recv msg buf from peer={}", peer);
    return ZarnErr_InternalError;
  }
  try {
    RpcTimeoutCfg cfg;
    cfg.timeout_ms = env_.settings.ec_redo_resp_wait_ms.load();
    cfg.use_custom = true;
    MsgLib::RecvBuf rb = MsgLib::RecvMsgBuf(sock, cfg);
    std::unique_ptr<char, decltype(&std::free)> owned(rb.buf, &std::free);
    if (rb.len == 0) {
      ZLOG_ERR(LogTopic::General, "Failed to recv msg buf from peer={}", sock->peer_name);
      return ZarnErr_InternalError;
    }
    std::unique_ptr<NetMessage> msg(MsgLib::Factory()->CreateMessage(rb.buf, rb.len));
    const uint16_t got = msg ? msg->opcode() : 0;
    if (got != opcode) {
      ZLOG_WARN(LogTopic::General, "Receive invalid response msg_type={} expected_type={} peer={}", got, opcode,
                sock->peer_name);
      return ZarnErr_InternalError;
    }
    if (opcode == GetECRedoStatusRespMsg::kOpcode) {
      auto* resp = static_cast<GetECRedoStatusRespMsg*>(msg.get());
      if (resp->result != ZarnErr_OK) {
        const auto err = static_cast<ZarnErr>(resp->result);
        ZLOG_WARN(LogTopic::General, "Failed to get ec redo status from peer={} err={}", sock->peer_name, err);
        return err;
      }
      if (resp->need_redo) Merge(i, resp->records, resp->attribs);
    } else {
      auto* resp = static_cast<ECRedoPrepareDataRespMsg*>(msg.get());
      if (resp->result != 0) {
        const auto err = static_cast<ZarnErr>(resp->result);
        ZLOG_WARN(LogTopic::General, "Failed to redo prepare data from peer={} err={}", sock->peer_name, err);
        return err;
      }
    }
    return ZarnErr_OK;
  } catch (const SocketException& e) {
    ZLOG_WARN(LogTopic::General, "Socket exception: {}, eid={} peer={}", e.what(), eid_, peer);
    DropSocket(i);
    return ZarnErr_RpcSendFailed;
  }
}

void ECRedoPrepDataWork::DropSocket(size_t i) {
  if (i >= socks_.size() || socks_[i] == nullptr) return;
  NodeConnPool* pool = nodes_[i] ? nodes_[i]->PeerPool() : nullptr;
  if (pool != nullptr) pool->InvalidateSock(socks_[i]);
  socks_[i] = nullptr;
}

void ECRedoPrepDataWork::DropSockets() {
  for (size_t i = 0; i < socks_.size(); ++i) DropSocket(i);
}

// ---------------------------------------------------------------------------
// Rows of replayed writes on osds that kept no record of them

void ECRedoPrepDataWork::MarkForResync(const std::vector<size_t>& indexes, const std::string& key) {
  for (size_t i : indexes) {
    ZLOG_WARN(LogTopic::Ec,
              "Marking osd={} for ec resync: no record of a replayed write local_osd_id={} eid={} "
              "redo_key={}",
              osd_ids_[i], local_osd_id_, eid_, key);
    if (!env_.osd.set_ec_needs_resync(local_osd_id_, osd_ids_[i]))
      ZLOG_WARN(LogTopic::Ec, "Failed to mark ec resync local_osd={} peer_osd={} eid={}", local_osd_id_,
                osd_ids_[i], eid_);
  }
}

ZarnErr ECRedoPrepDataWork::RebuildUnrecordedRows() {
  bool any_replay = false;
  for (const auto& [key, op] : redo_ops_) any_replay = any_replay || op == ECRedoOp_Replay;
  if (!any_replay) return ZarnErr_OK;
  // The chunk's geometry from the master's own file.
  int64_t bs = 0;
  uint32_t start_index = 0;
  bool geometry = false;
  {
    UniqueFd dir = env_.osd.osd_fd(local_osd_id_, OsdFDType::kEcFD);
    UniqueFd fd(dir.valid() ? OpenBeneath(dir.get(), chunk_dir_path_ + "/" + eid_, O_RDONLY, 0) : -1);
    geometry = fd.valid() && fgetxattr(fd.get(), LocalFS::kEcBlockSizeAttr, &bs, sizeof(bs)) == sizeof(bs) &&
               fgetxattr(fd.get(), LocalFS::kEcStartIndexAttr, &start_index, sizeof(start_index)) ==
                   sizeof(start_index) &&
               ECIOHelper::CheckGeometry(group_, bs, 0) == ZarnErr_OK;
  }
  const size_t n = osd_ids_.size();
  const uint32_t s0 = start_index % n;
  auto touched = [&](size_t i, const std::string& key) {
    int64_t off = 0, cnt = 0;
    std::string task;
    if (!geometry || !KeyRange(key, &off, &cnt, &task)) return true;
    std::vector<int64_t> starts, lens;
    ECIOHelper::CalcECBlockPositions(group_, bs, off, cnt, starts, lens);
    const size_t column = (i + n - s0) % n;
    return lens[column] > 0;
  };
  std::vector<bool> usable(n);
  for (size_t i = 0; i < n; ++i) usable[i] = !bad_osds_[i];
  const ECRowRebuildPlan plan = PlanRowRebuilds(redo_ops_, reported_, usable, master_index_, group_.k, touched);
  for (const ECRowRebuild& r : plan.resync) MarkForResync(r.targets, r.key);
  ZarnErr result = ZarnErr_OK;
  for (const ECRowRebuild& r : plan.rebuilds) {
    ZarnErr err = geometry ? RebuildKey(r, bs, start_index) : ZarnErr_InvalidArgument;
    if (err != ZarnErr_OK) {
      ZLOG_WARN(LogTopic::Ec, "Failed to rebuild rows local_osd_id={} eid={} redo_key={} err={}", local_osd_id_,
                eid_, r.key, err);
      MarkForResync(r.targets, r.key);
      if (result == ZarnErr_OK) result = err;
    }
  }
  return result;
}

// One key's rebuild: the write's range and positions, the order its
// sources are tried in and which of them failed, the blocks of the pass in
// hand, and the local files read and written.
struct ECRedoPrepDataWork::KeyRebuild {
  KeyRebuild(const ECRowRebuild& rebuild, int64_t block_size, uint32_t start)
      : r(rebuild), bs(block_size), start_index(start) {}
  const ECRowRebuild& r;
  const int64_t bs;
  const uint32_t start_index;
  int64_t off = 0;
  int64_t cnt = 0;
  std::string task;
  PathInfo path_info;
  size_t n = 0;
  uint32_t s0 = 0;
  std::vector<int64_t> starts;
  std::vector<int64_t> lens;
  UniqueFd ec_dir;
  std::string chunk_path;
  std::vector<size_t> candidates;
  std::vector<bool> failed;
  ZarnErr last_failure = ZarnErr_DontExist;
  UniqueFd local_read;
  UniqueFd local_write;
  ECPeerBlockReader read_blocks;
  std::vector<std::vector<uint8_t>> blocks;
  bool pipelined = true;
  // Whether the targets took the head of the write.
  bool started = false;

  uint32_t column_of(size_t i) const { return static_cast<uint32_t>((i + n - s0) % n); }
};

ZarnErr ECRedoPrepDataWork::RebuildKey(const ECRowRebuild& r, int64_t bs, uint32_t start_index) {
  KeyRebuild kr(r, bs, start_index);
  if (ZarnErr e = BeginRebuild(kr); e != ZarnErr_OK) return e;
  try {
    ReedSolomon rs(group_.k, group_.m);
    const int64_t width = static_cast<int64_t>(group_.k) * bs;
    const int64_t first_row = kr.off / width;
    const int64_t last_row = (kr.off + kr.cnt - 1) / width;
    const int64_t rows_per_pass = std::max<int64_t>(1, kRebuildPassBytes / bs);
    for (int64_t row = first_row; row <= last_row; row += rows_per_pass) {
      const int64_t rows = std::min(rows_per_pass, last_row - row + 1);
      if (ZarnErr e = RebuildPass(kr, rs, row * bs, rows * bs); e != ZarnErr_OK) return e;
    }
    if (ZarnErr e = CommitRebuild(kr); e != ZarnErr_OK) return e;
  } catch (const SocketException& e) {
    ZLOG_WARN(LogTopic::Ec, "Socket exception: {}, eid={} during rebuild", e.what(), eid_);
    DropSockets();
    return ZarnErr_RpcSendFailed;
  } catch (const std::exception& e) {
    ZLOG_ERR(LogTopic::Ec, "Failed to rebuild eid={} err={}", eid_, e.what());
    return ZarnErr_InternalError;
  }
  if (kr.local_write.valid() && FaultInject::Fsync(kr.local_write.get()) != 0) {
    const int e = errno;
    ZLOG_WARN(LogTopic::Ec, "Failed to sync rebuilt rows local_osd_id={} eid={} err={}", local_osd_id_, eid_,
              ErrText(e));
    return SysErrToZarnErr(e);
  }
  ZLOG_INFO(LogTopic::Ec, "Rebuilt rows of a replayed write local_osd_id={} eid={} redo_key={}", local_osd_id_,
            eid_, r.key);
  return ZarnErr_OK;
}

ZarnErr ECRedoPrepDataWork::BeginRebuild(KeyRebuild& kr) {
  const std::string& key = kr.r.key;
  if (!KeyRange(key, &kr.off, &kr.cnt, &kr.task) || kr.cnt == 0) return ZarnErr_InvalidArgument;
  std::string parsed_eid;
  // The members find the chunk by its path info: owner, two hash levels
  // and the parent entry id make the directory.
  if (std::count(chunk_dir_path_.begin(), chunk_dir_path_.end(), '/') != 3 ||
      !StorageTk::ParseChunkFilePath(chunk_dir_path_ + "/" + eid_, kr.path_info, parsed_eid) ||
      parsed_eid != eid_)
    return ZarnErr_InvalidArgument;
  kr.n = osd_ids_.size();
  kr.s0 = kr.start_index % kr.n;
  ECIOHelper::CalcECBlockPositions(group_, kr.bs, kr.off, kr.cnt, kr.starts, kr.lens);
  ZLOG_INFO(LogTopic::Ec, "Rebuild rows of a replayed write local_osd_id={} eid={} redo_key={} osds={}",
            local_osd_id_, eid_, key, kr.r.targets.size());

  kr.ec_dir = env_.osd.osd_fd(local_osd_id_, OsdFDType::kEcFD);
  if (!kr.ec_dir.valid()) return ZarnErr_UnknownOsd;
  kr.chunk_path = chunk_dir_path_ + "/" + eid_;
  // The sources in the order they are tried; one whose block cannot be
  // read (a lost block file among them) gives way to the next.
  kr.candidates = kr.r.sources;
  kr.candidates.insert(kr.candidates.end(), kr.r.spares.begin(), kr.r.spares.end());
  kr.failed.assign(kr.n, false);
  if (std::find(kr.candidates.begin(), kr.candidates.end(), master_index_) != kr.candidates.end()) {
    kr.local_read = UniqueFd(OpenBeneath(kr.ec_dir.get(), kr.chunk_path, O_RDONLY, 0));
    if (!kr.local_read.valid()) {
      kr.last_failure = SysErrToZarnErr(errno);
      kr.failed[master_index_] = true;
      ZLOG_WARN(LogTopic::Ec, "Failed to read rows from osd={} eid={} offset={} err={}", local_osd_id_, eid_,
                kr.starts[kr.column_of(master_index_)], kr.last_failure);
    }
  }
  // The members' blocks come by the peer gather read, which answers
  // DontExist for a lost block file: a plain read would hand back an empty
  // block, and zeros decoded as data make wrong rows.
  kr.read_blocks = MakeECPeerBlockReader(
      [this](uint16_t osd) {
        ZarnErr err = ZarnErr_OK;
        return env_.node_of_osd(osd, &err);
      },
      0);
  kr.blocks.resize(kr.n);
  return ZarnErr_OK;
}

ZarnErr ECRedoPrepDataWork::RebuildPass(KeyRebuild& kr, ReedSolomon& rs, int64_t at, int64_t len) {
  const size_t n = kr.n;
  std::vector<uint8_t*> table(n, nullptr);
  for (size_t i = 0; i < n; ++i) {
    kr.blocks[i].resize(static_cast<size_t>(len));
    table[kr.column_of(i)] = kr.blocks[i].data();
  }
  std::vector<size_t> used;
  if (!GatherRows(kr, at, len, &used)) {
    ZLOG_WARN(LogTopic::Ec,
              "Too few osds to rebuild rows from local_osd_id={} eid={} redo_key={} wants={} err={}",
              local_osd_id_, eid_, kr.r.key, group_.k, kr.last_failure);
    // A target that took the head of the write sees its stream cut
    // before DoCommit and keeps nothing of it.
    if (kr.started)
      for (size_t i : kr.r.targets) DropSocket(i);
    return kr.last_failure;
  }
  std::vector<bool> is_source(n, false);
  for (size_t i : used) is_source[i] = true;
  std::vector<uint8_t> erased, wanted;
  for (size_t i = 0; i < n; ++i)
    if (!is_source[i]) erased.push_back(static_cast<uint8_t>(kr.column_of(i)));
  for (size_t i : kr.r.targets) wanted.push_back(static_cast<uint8_t>(kr.column_of(i)));
  if (!rs.DecodePartial(table.data(), erased, wanted, static_cast<int>(len))) {
    ZLOG_ERR(LogTopic::Ec, "Failed to decode rows eid={} redo_key={}", eid_, kr.r.key);
    if (kr.started)
      for (size_t i : kr.r.targets) DropSocket(i);
    return ZarnErr_InternalError;
  }
  if (!kr.started) {
    if (ZarnErr e = SendRebuildHeads(kr); e != ZarnErr_OK) return e;
    kr.started = true;
  }
  for (size_t i : kr.r.targets) {
    const uint32_t c = kr.column_of(i);
    const int64_t from = std::max(at, kr.starts[c]);
    const int64_t to = std::min(at + len, kr.starts[c] + kr.lens[c]);
    if (to <= from) continue;
    const uint8_t* src = kr.blocks[i].data() + (from - at);
    if (i == master_index_) {
      const LocalFS::Result w = LocalFS::Write(kr.local_write.get(), src, static_cast<uint64_t>(to - from), from);
      if (!w.ok()) return w.err;
      continue;
    }
    socks_[i]->Send(src, static_cast<uint64_t>(to - from), 0);
  }
  return ZarnErr_OK;
}

bool ECRedoPrepDataWork::GatherRows(KeyRebuild& kr, int64_t at, int64_t len, std::vector<size_t>* used) {
  for (;;) {
    used->clear();
    for (size_t i : kr.candidates)
      if (!kr.failed[i] && used->size() < group_.k) used->push_back(i);
    if (used->size() < group_.k) return false;
    std::map<uint32_t, uint16_t> osds;
    std::map<uint32_t, char*> bufs;
    bool local = false;
    for (size_t i : *used) {
      if (i == master_index_) {
        local = true;
        continue;
      }
      osds[static_cast<uint32_t>(i)] = osd_ids_[i];
      bufs[static_cast<uint32_t>(i)] = reinterpret_cast<char*>(kr.blocks[i].data());
    }
    int local_errno = 0;
    auto read_local = [&] {
      if (local && !ReadZeroFilled(kr.local_read.get(), kr.blocks[master_index_].data(), at, len))
        local_errno = errno != 0 ? errno : EIO;
    };
    const int32_t bs = static_cast<int32_t>(kr.bs);
    std::map<uint32_t, int64_t> got;
    if (kr.pipelined) {
      // An osd that cannot be reached or a request that cannot be sent
      // leaves no answer behind; asking each osd on its own then tells
      // which one failed.
      if (kr.read_blocks(kr.chunk_path, at, len, bs, nullptr, osds, osds.size(), bufs, read_local, &got) !=
          ECPeerRead::kRead) {
        kr.pipelined = false;
        continue;
      }
    } else {
      read_local();
      for (const auto& [i, osd] : osds) {
        const std::map<uint32_t, uint16_t> one = {{i, osd}};
        if (kr.read_blocks(kr.chunk_path, at, len, bs, nullptr, one, 1, bufs, nullptr, &got) != ECPeerRead::kRead)
          got[i] = CountOrErr::Err(ZarnErr_RpcSendFailed).ToWire();
      }
    }
    bool whole = true;
    if (local_errno != 0) {
      kr.failed[master_index_] = true;
      whole = false;
      kr.last_failure = SysErrToZarnErr(local_errno);
      ZLOG_WARN(LogTopic::Ec, "Failed to read rows from osd={} eid={} offset={} err={}", local_osd_id_, eid_, at,
                kr.last_failure);
    }
    for (const auto& [i, osd] : osds) {
      auto it = got.find(i);
      const int64_t word = it == got.end() ? CountOrErr::Err(ZarnErr_RpcSendFailed).ToWire() : it->second;
      if (word < 0) {
        kr.failed[i] = true;
        whole = false;
        kr.last_failure = static_cast<ZarnErr>(-word);
        ZLOG_WARN(LogTopic::Ec, "Failed to read rows from osd={} eid={} offset={} err={}", osd, eid_, at,
                  kr.last_failure);
        continue;
      }
      // Past the end of a member's block file its block reads as zeros.
      if (word < len) std::memset(kr.blocks[i].data() + word, 0, static_cast<size_t>(len - word));
    }
    if (whole) return true;
  }
}

// Each remote osd to rebuild takes the write as a slave of this master
// would, its span of the write only, once the first rows are in hand; the
// bytes follow pass by pass.
ZarnErr ECRedoPrepDataWork::SendRebuildHeads(KeyRebuild& kr) {
  const std::list<NicAddress> nics = SyncNics();
  for (size_t i : kr.r.targets) {
    const uint32_t c = kr.column_of(i);
    if (i == master_index_) {
      kr.local_write = UniqueFd(OpenBeneath(kr.ec_dir.get(), kr.chunk_path, O_WRONLY, 0));
      if (!kr.local_write.valid()) return SysErrToZarnErr(errno);
      continue;
    }
    if (socks_[i] == nullptr && nodes_[i]) {
      NodeConnPool* pool = nodes_[i]->PeerPool();
      if (pool != nullptr) socks_[i] = pool->AcquireSocket(nullptr, nics, false);
    }
    Socket* s = socks_[i];
    if (s == nullptr) return ZarnErr_RpcSendFailed;
    ECWriteChunkMsg head;
    head.header.featureFlags = ECWriteChunkMsg::kSlave | ECWriteChunkMsg::kNoLocks;
    head.header.aux16 = osd_ids_[i];
    head.header.aux32 = 0xFFFFFFFF;
    head.fh = "0#" + eid_;
    head.osd = osd_ids_[i];
    head.start_index = kr.start_index;
    head.path_info = kr.path_info;
    head.access_flags = ECWriteChunkMsg::kWriteIntent;
    head.block_size = static_cast<uint32_t>(kr.bs);
    head.off = kr.off;
    head.cnt = kr.cnt;
    head.loff = kr.starts[c];
    head.lcnt = kr.lens[c];
    head.task_id = kr.task;
    const std::vector<char> buf = MsgLib::CreateMsgBuf(head);
    s->Send(buf.data(), buf.size(), 0);
  }
  return ZarnErr_OK;
}

// The remote osds commit as slaves do: start word, DoCommit, their length,
// Commited.
ZarnErr ECRedoPrepDataWork::CommitRebuild(KeyRebuild& kr) {
  const int wait_ms = env_.settings.ec_word_wait_ms.load();
  for (size_t i : kr.r.targets) {
    if (i == master_index_) continue;
    Socket* s = socks_[i];
    int64_t word = -1;
    s->RecvExactT(&word, sizeof(word), 0, wait_ms);
    if (word != WriteStatus::kStart) {
      ZLOG_WARN(LogTopic::Ec, "Rebuild refused by osd={} eid={} word={}", osd_ids_[i], eid_, word);
      DropSocket(i);
      return word < 0 ? static_cast<ZarnErr>(-word) : ZarnErr_RpcSendFailed;
    }
    int64_t code = WriteStatus::kDoCommit;
    s->Send(&code, sizeof(code), 0);
    s->RecvExactT(&word, sizeof(word), 0, wait_ms);
    if (word != kr.lens[kr.column_of(i)]) {
      ZLOG_WARN(LogTopic::Ec, "Rebuild not written by osd={} eid={} word={}", osd_ids_[i], eid_, word);
      DropSocket(i);
      return word < 0 ? static_cast<ZarnErr>(-word) : ZarnErr_RpcSendFailed;
    }
    code = WriteStatus::kCommited;
    s->Send(&code, sizeof(code), 0);
  }
  return ZarnErr_OK;
}
