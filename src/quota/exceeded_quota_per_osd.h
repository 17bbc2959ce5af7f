// The exceeded-quota store of every osd of the cluster map, keyed by osd id,
// and the quota-enforcement switch the mgr sets. One per process, owned by
// the application; the osd map adds and removes stores as it maps osds. A
// reader/writer lock guards the map; no lock of the map is held while a
// store is used. The switch is atomic: the sync thread writes it, every
// write handler reads it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>

#include "cluster/maps/osd_quota_stores.h"
#include "quota/exceeded_quota_store.h"

class ExceededQuotaPerOsd : public OsdQuotaStores {
 public:
  std::shared_ptr<ExceededQuotaStore> get(uint16_t osd) const;
  // Inserts a new empty store unless the osd has one; answers the store in
  // the map afterwards. A second add logs at INFO unless `quiet`.
  std::shared_ptr<ExceededQuotaStore> add(uint16_t osd, bool quiet);
  void remove(uint16_t osd);
  // The osd map's calls.
  void AddStore(uint16_t osd, bool quiet) override { (void)add(osd, quiet); }  // the store is not needed here
  void RemoveStore(uint16_t osd) override { remove(osd); }

  bool QuotaEnforcement() const { return enforcement_.load(std::memory_order_acquire); }
  void SetQuotaEnforcement(bool on) { enforcement_.store(on, std::memory_order_release); }

 private:
  std::map<uint16_t, std::shared_ptr<ExceededQuotaStore>> stores_;
  mutable std::shared_mutex lock_;
  std::atomic<bool> enforcement_{false};
};
