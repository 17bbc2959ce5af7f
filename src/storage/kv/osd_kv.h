// The key-value store of one local osd, with the prepared erasure-coded
// write records. Instances are held by shared pointer (the osd store's record
// and every caller that found it), so closing or replacing an osd never frees
// a store another thread still uses. The static operations find the store
// through the process's OsdKVRegistry (the osd store) and may run on any
// thread; the registry's lock is held only for the lookup.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/process_registry.h"
#include "storage/kv/local_kv.h"

class OsdKV;

// Implemented by the osd store: lookup by osd id, and the reaction to a
// failing database. OnOsdKVFailure runs without any store lock held.
class OsdKVRegistry {
 public:
  virtual ~OsdKVRegistry() = default;
  virtual std::shared_ptr<OsdKV> FindOsdKV(uint16_t osd) = 0;
  // The ids of the osds that have a store, ascending (none by default).
  virtual std::vector<uint16_t> OsdKVIDs() { return {}; }
  virtual void OnOsdKVFailure(uint16_t osd, const rocksdb::Status& status) = 0;
};

class OsdKV : public LocalKV {
 public:
  static constexpr uint64_t kPageLimit = 20000;

  OsdKV(uint16_t osd, OsdKVRegistry* owner) : osd_(osd), owner_(owner) {}
  uint16_t osd() const { return osd_; }

  // The registry the static operations use: the running App's osd store,
  // lent through the process registry; null without one.
  static OsdKVRegistry* Registry() { return ProcessRegistry::Get().osd_kv.load(std::memory_order_acquire); }

  // The value of a prepared-write record (cf_ec_prepare_data).
  struct ECPreparedData {
    int64_t status = 0;
    int64_t offset = 0;
    int64_t count = 0;
  };
  // "{status}:{offset}:{count}", decimal.
  static std::string ECGenPreparedDataValue(int64_t status, int64_t offset, int64_t count);
  // Reads a value of that form. Blanks around a field are allowed, empty
  // fields are skipped and fields after the third ignored; a field that does
  // not start with a number reads 0. False (and `out` untouched) with fewer
  // than three fields.
  [[nodiscard]] static bool ECParsePreparedDataValue(const std::string& value, ECPreparedData* out);

  // Writes to an osd that is not local answer UnknownOsd: the caller must
  // not take a dropped record for a stored one.
  [[nodiscard]] static ZarnErr ECAddPreparedData(uint16_t osd, const std::string& eid,
                                                 const std::string& redo_key, int64_t status, int64_t offset,
                                                 int64_t count);
  [[nodiscard]] static ZarnErr ECUpdatePreparedData(uint16_t osd, const std::string& eid,
                                                    const std::string& redo_key, int64_t new_status);
  [[nodiscard]] static ZarnErr WriteBatch(uint16_t osd, kv::OssCf cf, const std::vector<KVPair>& pairs);
  // Deletes and queries of an osd that is not local answer OK and do nothing.
  [[nodiscard]] static ZarnErr ECDeletePreparedData(uint16_t osd, const std::string& eid,
                                                    const std::string& redo_key);
  [[nodiscard]] static ZarnErr ECDeletePreparedData(uint16_t osd, const std::string& eid);
  [[nodiscard]] static ZarnErr ECQueryPreparedDataByPrefix(uint16_t osd, const std::string& eid,
                                                           std::vector<KVPair>& out);
  [[nodiscard]] static ZarnErr ECQueryPreparedDataAll(uint16_t osd, std::vector<KVPair>& out);

 protected:
  void HandleEio(const rocksdb::Status& status) override;

 private:
  static std::shared_ptr<OsdKV> Find(uint16_t osd);

  const uint16_t osd_;
  OsdKVRegistry* const owner_;
};
