// A storage pool: a named set of osds with the mirror, standby and EC groups
// built on them, and the capacity layers of each kind. Held by shared pointer
// (pool store, downloads, callers). Locked operations take the pool's mutex;
// `...Unlocked` ones need the caller to hold it (mutex()). The mutex comes
// after the pool store's lock and before the layer objects' locks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "cluster/maps/node_capacity_pools.h"
#include "cluster/maps/osd_capacity_pools.h"
#include "net/message/decoder.h"
#include "net/message/encoder.h"

class Pool {
 public:
  Pool(uint16_t id, const std::string& description);
  // InitFromDesBuf is virtual, so a pool may be a derived one held by base.
  virtual ~Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  uint16_t GetId() const { return id_; }
  void set_description(const std::string& description);
  std::string description() const;
  std::mutex& mutex() const { return mutex_; }

  void AddOsd(uint16_t osd, uint32_t node);
  void addOsdUnlocked(uint16_t osd, uint32_t node);
  bool RmOsd(uint16_t osd);
  bool removeOsdUnlocked(uint16_t osd);
  bool HasOsd(uint16_t osd) const;
  std::set<uint16_t> osds() const;
  std::set<uint16_t> GetAndRmOsds();

  void AddGroup(uint16_t group);
  void addMirrorGroupUnlocked(uint16_t group);
  bool RmGroup(uint16_t group);
  bool removeMirrorGroupUnlocked(uint16_t group);
  bool HasGroup(uint16_t group) const;
  std::set<uint16_t> groups() const;
  std::set<uint16_t> GetAndRmGroups();

  void AddStandby(uint16_t group);
  void addStandbyGroupUnlocked(uint16_t group);
  bool RmStandby(uint16_t group);
  bool removeStandbyGroupUnlocked(uint16_t group);
  bool HasStandby(uint16_t group) const;
  std::set<uint16_t> standbys() const;
  std::set<uint16_t> GetAndRmStandbys();

  void AddECGroup(uint16_t group);
  void AddECGroupUnlocked(uint16_t group);
  bool RmECGroup(uint16_t group);
  bool RemoveECGroupUnlocked(uint16_t group);
  bool HasECGroup(uint16_t group) const;
  std::set<uint16_t> ec_groups() const;
  std::set<uint16_t> GetAndRmECGroups();

  // Reads one pool record (format 6 and above carry the EC groups). Layer
  // collections must hold exactly one entry per layer; anything else fails
  // the decoder. True when the decoder is still valid; on failure the pool
  // keeps what it held before. Call before the pool is shared.
  virtual bool InitFromDesBuf(Decoder& decoder, int format_version);
  // Writes the pool record. Also measures with a bufferless encoder.
  template <class PoolPtr, class Enc>
  static void EncodeFmt(int format_version, const PoolPtr& pool, Enc& encoder);

  const std::shared_ptr<OsdCapacityPools>& osdLayers() const { return osdLayers_; }
  const std::shared_ptr<NodeCapacityPools>& mirrorGroupLayers() const { return mirrorLayers_; }
  const std::shared_ptr<NodeCapacityPools>& standbyGroupLayers() const { return standbyLayers_; }
  const std::shared_ptr<NodeCapacityPools>& ecGroupLayers() const { return ecLayers_; }

 private:
  static void addGroupUnlocked(std::set<uint16_t>& set, NodeCapacityPools& layers, uint16_t group);
  static bool removeGroupUnlocked(std::set<uint16_t>& set, NodeCapacityPools& layers, uint16_t group);
  static std::set<uint16_t> takeAllUnlocked(std::set<uint16_t>& set, NodeCapacityPools& layers);

  uint16_t id_;
  std::string description_;
  mutable std::mutex mutex_;
  struct {
    std::set<uint16_t> osds;
    std::set<uint16_t> mirrorGroups;
    std::set<uint16_t> standbyGroups;
    std::set<uint16_t> ecGroups;
  } members_;
  std::shared_ptr<OsdCapacityPools> osdLayers_;
  std::shared_ptr<NodeCapacityPools> mirrorLayers_;
  std::shared_ptr<NodeCapacityPools> standbyLayers_;
  std::shared_ptr<NodeCapacityPools> ecLayers_;
};

// Record layout (little-endian; collections are u32 byte size, u32 count):
// u16 id; description (u32 length, bytes, 0); osds, mirror groups, standby
// groups (collections of u16); the osd capacity pools record (its layout is
// OsdCapacityPools'); mirror and standby group layers (four
// u16 collections each); from format 6: EC groups and EC group layers.
template <class PoolPtr, class Enc>
void Pool::EncodeFmt(int format_version, const PoolPtr& pool, Enc& enc) {
  std::string description = pool->description();
  enc % pool->GetId();
  enc % encdec::RawStringEnc(description.data(), static_cast<uint32_t>(description.size()), 1);
  enc % pool->osds();
  enc % pool->groups();
  enc % pool->standbys();
  OsdCapacityPools::Encode(pool->osdLayers().get(), enc);
  enc % pool->mirrorGroupLayers()->getPoolsAsSets();
  enc % pool->standbyGroupLayers()->getPoolsAsSets();
  if (format_version > 5) {
    enc % pool->ec_groups();
    enc % pool->ecGroupLayers()->getPoolsAsSets();
  }
}
