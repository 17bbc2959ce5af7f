#include "support/daemon/stored_blocks.h"

#include "storage/kv/kv_test_util.h"
#include "storage/kv/local_kv.h"
#include "tiering/meta.h"

std::map<uint32_t, int> StoredBlocks(const std::string& osd_dir, const std::string& key) {
  std::map<uint32_t, int> out;
  LocalKV kv;
  ConfigureTestKV(kv, osd_dir + "/kv");
  if (kv.OpenDB() != ZarnErr_OK) return out;
  std::string value;
  tiering::details::Meta m;
  if (kv.Get(kv::kChunkState, key, &value) == ZarnErr_OK && m.Unpack(value))
    for (const auto& [i, b] : m.bmap) out[i] = b->flags.load();
  kv.CloseDB();
  return out;
}
