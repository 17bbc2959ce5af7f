#include "support/daemon/stored_blocks.h"

#include "storage/kv/kv_test_util.h"
#include "storage/kv/local_kv.h"
#include "tiering/meta.h"

namespace {

// The record as stored; false when there is none (or no store).
bool LoadRecord(const std::string& osd_dir, const std::string& key, tiering::details::Meta* m) {
  LocalKV kv;
  ConfigureTestKV(kv, osd_dir + "/kv");
  if (kv.OpenDB() != ZarnErr_OK) return false;
  std::string value;
  const bool found = kv.Get(kv::kChunkState, key, &value) == ZarnErr_OK && m->Unpack(value);
  kv.CloseDB();
  return found;
}

}  // namespace

std::map<uint32_t, int> StoredBlocks(const std::string& osd_dir, const std::string& key) {
  std::map<uint32_t, int> out;
  tiering::details::Meta m;
  if (LoadRecord(osd_dir, key, &m))
    for (const auto& [i, b] : m.bmap) out[i] = b->flags.load();
  return out;
}

StoredLayout StoredRecordLayout(const std::string& osd_dir, const std::string& key) {
  StoredLayout out;
  tiering::details::Meta m;
  if (!LoadRecord(osd_dir, key, &m)) return out;
  out.found = true;
  out.ec_block_size = m.ec_block_size;
  out.ec_start_index = m.ec_start_index;
  out.ec_eof = m.ec_eof;
  return out;
}
