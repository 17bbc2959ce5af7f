// The daemon's copy of the storage pools by id, with the default pool 1. The
// App owns one, built over its osd map and group maps. Any thread; the
// start-up and coresync threads replace the pools wholesale. Its lock comes
// after the maps' locks (maps call in while holding theirs) and before the
// pools' mutexes, so every read of a map that a move needs is done before
// the store's lock is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "cluster/maps/etcd_fwd.h"
#include "cluster/maps/pool.h"
#include "common/zarn_err.h"

class ECMapper;
class MirrorMapper;
class OsdMapper;
class StandbyMapper;

class PoolStore {
 public:
  static constexpr uint16_t DEFAULT_POOL_ID = 1;

  // Members of a group and their nodes, read from the maps before the store's
  // lock is taken. `known` is false when the store has no map of that kind.
  struct GroupMembers {
    bool known = false;
    uint16_t master = 0;
    uint16_t slave = 0;
    uint32_t masterNode = 0;
    uint32_t slaveNode = 0;
  };

  // With `skip_default_pool` false the default pool (1, "Default") is made.
  PoolStore(MirrorMapper* mirror_map, ECMapper* ec_map, StandbyMapper* standby_map, OsdMapper* osd_map,
            bool skip_default_pool, std::shared_ptr<etcd::ETCDClient> client = {});
  virtual ~PoolStore();

  [[nodiscard]] virtual ZarnErr AddOsd(uint16_t osd, uint32_t node, uint16_t pool_id, bool ignore_existing);
  virtual uint16_t RmOsd(uint16_t osd);
  [[nodiscard]] virtual ZarnErr AddGroup(uint16_t group, uint16_t pool_id, bool ignore_existing);
  virtual uint16_t RmGroup(uint16_t group);
  [[nodiscard]] virtual ZarnErr AddStandby(uint16_t group, uint16_t pool_id, bool ignore_existing);
  virtual uint16_t RmStandby(uint16_t group);
  [[nodiscard]] virtual ZarnErr AddECGroup(uint16_t group, uint16_t pool_id, bool ignore_existing);
  virtual uint16_t RmECGroup(uint16_t group);
  virtual std::shared_ptr<Pool> MakePool(uint16_t id, const std::string& description) const;
  virtual std::shared_ptr<Pool> MakePool() const;

  std::shared_ptr<Pool> GetPool(uint16_t id) const;
  std::shared_ptr<Pool> GetPoolUnlocked(uint16_t id) const;
  std::shared_ptr<Pool> GetPoolByOsdId(uint16_t osd) const;
  bool IsPoolExists(uint16_t id) const;
  size_t GetSize() const;
  std::vector<std::shared_ptr<Pool>> GetPoolAsVec() const;
  bool IsMapperDirty() const { return dirty_.load(); }
  void SetMapperDirty(bool dirty) { dirty_.store(dirty); }
  // Lowest id from 1 no pool has; 0 when 1 to 65534 are taken. Caller holds the lock.
  uint16_t FindFreeID() const;

  [[nodiscard]] ZarnErr SetPoolDescription(uint16_t pool_id, const std::string& description);
  [[nodiscard]] ZarnErr MoveOsd(uint16_t from_pool, uint16_t to_pool, uint16_t osd);
  [[nodiscard]] ZarnErr MoveGroup(uint16_t from_pool, uint16_t to_pool, uint16_t group);
  [[nodiscard]] ZarnErr MoveStandby(uint16_t from_pool, uint16_t to_pool, uint16_t group);
  // Caller holds the store's lock; `node` and `members` come from the maps,
  // read before that lock (ReadOsdNode, ReadMirrorMembers, ReadStandbyMembers).
  bool MoveOsdUnlocked(const std::shared_ptr<Pool>& from, const std::shared_ptr<Pool>& to, uint16_t osd,
                       uint32_t node);
  bool MoveGroupUnlocked(const std::shared_ptr<Pool>& from, const std::shared_ptr<Pool>& to, uint16_t group,
                         const GroupMembers& members);
  bool MoveStandbyUnlocked(const std::shared_ptr<Pool>& from, const std::shared_ptr<Pool>& to, uint16_t group,
                           const GroupMembers& members);
  uint32_t ReadOsdNode(uint16_t osd) const;
  GroupMembers ReadMirrorMembers(uint16_t group) const;
  GroupMembers ReadStandbyMembers(uint16_t group) const;

  void SyncFromVector(const std::vector<std::shared_ptr<Pool>>& pools);

  // The record in etcd (the handle's pool_key): u64 count, then every pool
  // in ascending id as Pool::EncodeFmt writes format 6. False (ERR line)
  // when it does not encode. Caller holds the lock at least shared.
  [[nodiscard]] bool EncodeUnlocked(std::string& out) const;
  // Replaces the pools with those of `dec` in format `fmt`, stopping at the
  // first that does not read (a repeated id keeps the later pool); errors
  // stay in `dec`. Caller holds the lock exclusive.
  void Decode(Decoder& dec, int fmt);
  // Clears mapper_dirty once the etcd write was tried, whatever its result.
  [[nodiscard]] ZarnErr SaveToETCD();
  // Replaces the pools; the record moves from pool_legacy_key when only
  // that exists. An empty value keeps the pools. mapper_dirty is kept.
  [[nodiscard]] ZarnErr LoadFromETCD(int fmt);
  // Id 0 takes the lowest free id. Listed members move from the default pool;
  // any that it does not hold answer InvalidArgument with the pool made.
  std::pair<ZarnErr, uint16_t> CreatePool(uint16_t id, const std::string& description,
                                          const std::set<uint16_t>* osds, const std::set<uint16_t>* mirror_groups,
                                          const std::set<uint16_t>* standby_groups);

 private:
  // The shared steps of adding a group of one kind: refuse (or, with
  // ignore_existing, accept) a group that some pool already holds, refuse an
  // unknown pool, add and mark the store dirty. The texts keep their own words
  // and levels per kind.
  struct GroupKind {
    bool (Pool::*has)(uint16_t) const;
    void (Pool::*add)(uint16_t);
    int exists_level;
    const char* exists_text;  // args: group, pool holding it
    const char* missing_text;  // args: group, requested pool
  };
  ZarnErr AddGroupOfKind(const GroupKind& kind, uint16_t group, uint16_t pool_id, bool ignore_existing);

  enum class Kind { Mirror, Standby };
  bool moveGroupUnlocked(Kind kind, const std::shared_ptr<Pool>& from, const std::shared_ptr<Pool>& to,
                         uint16_t group, const GroupMembers& members);

  std::shared_ptr<etcd::ETCDClient> client_;
  mutable std::shared_mutex lock_;
  std::map<uint16_t, std::shared_ptr<Pool>> pools_;
  std::atomic<bool> dirty_{false};
  MirrorMapper* mirrorMap_;
  StandbyMapper* standbyMap_;
  OsdMapper* osdMap_;
};
