// The master-side redo of one chunk's interrupted erasure-coded writes on
// one local master osd: asks every usable member for its prepared writes,
// merges them with its own into one decision per write, orders the members
// to replay or drop each while it does the same locally, all under the
// chunk's lock, and then rebuilds the rows of a replayed write on every
// usable osd that kept no record of it, decoded from k osds that hold it
// (or marks those osds for EC resync when fewer than k do, or fewer than k
// of them can give their blocks).
// Made by the redo scheduler, run once by a worker of the osd's EC redo
// queue, which deletes it afterwards; one thread touches it. It always ends
// by taking the chunk out of the in-flight set. The env outlives it.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cluster/maps/ec_group.h"
#include "common/work.h"
#include "common/zarn_err.h"
#include "ec/ec_prep_status_store.h"
#include "ec/ec_redo.h"

struct ChunkHandlerEnv;
struct ECRowRebuild;
class NetMessage;
class Node;
class ReedSolomon;
class Socket;

class ECRedoPrepDataWork : public Work {
 public:
  ECRedoPrepDataWork(ChunkHandlerEnv& env, uint16_t local_osd_id, std::string eid, std::string chunk_dir_path);
  ~ECRedoPrepDataWork() override;

  void Process(char* bufin, uint32_t lenin, char* bufout, uint32_t lenout) override;
  // The whole work, its result instead of only the log line.
  ZarnErr Run();
  std::string ToStr() const override;

  const ECRedoOpMap& redo_ops() const { return redo_ops_; }

 private:
  ZarnErr InitAndCheck();
  bool IsECGroupValid();
  ZarnErr GatherECRedoStatusFromAll();
  void Merge(size_t index, const ECPrepStatusRecordContents& records, const SettableFileAttribs& attribs);
  ZarnErr RedoPrepData();
  ZarnErr SendReqToECSlaves(NetMessage& req);
  ZarnErr RecvRespFromECSlaves(uint16_t opcode);
  // One answer of slave `i`: 2204 merged, or 2206 checked.
  ZarnErr RecvResp(size_t i, uint16_t opcode);
  void DropSocket(size_t i);
  void DropSockets();

  // ---- Rows of replayed writes on osds without their record.
  ZarnErr RebuildUnrecordedRows();
  // The rows of one replayed write, decoded from the first k of its sources
  // and spares whose blocks can be read. Fewer than k: nothing is committed
  // on any target, and the error of the last failed read comes back.
  ZarnErr RebuildKey(const ECRowRebuild& r, int64_t bs, uint32_t start_index);
  // RebuildKey's steps: the key's range, positions and local read; one pass
  // of rows gathered, decoded and sent (the heads go with the first); the
  // blocks of k sources over [at, at+len), false when fewer than k can
  // give theirs; the targets' heads; their commit words.
  struct KeyRebuild;
  ZarnErr BeginRebuild(KeyRebuild& kr);
  ZarnErr RebuildPass(KeyRebuild& kr, ReedSolomon& rs, int64_t at, int64_t len);
  bool GatherRows(KeyRebuild& kr, int64_t at, int64_t len, std::vector<size_t>* used);
  ZarnErr SendRebuildHeads(KeyRebuild& kr);
  ZarnErr CommitRebuild(KeyRebuild& kr);
  void MarkForResync(const std::vector<size_t>& indexes, const std::string& key);

  bool Usable(size_t i) const { return i != master_index_ && !bad_osds_[i]; }

  ChunkHandlerEnv& env_;
  const uint16_t local_osd_id_;
  const std::string eid_;
  const std::string chunk_dir_path_;
  ECGroup group_;
  std::vector<uint16_t> osd_ids_;
  std::vector<std::shared_ptr<Node>> nodes_;
  std::vector<Socket*> socks_;
  std::vector<bool> bad_osds_;
  size_t master_index_ = 0;
  ECRedoOpMap redo_ops_;
  SettableFileAttribs attribs_;
  // The redo keys each osd reported, by index.
  std::vector<std::set<std::string>> reported_;
};
