// What an osd's store records of a tiered chunk, read from the store of a
// stopped daemon with the record's own codec.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// The record of chunk `key` in the store below `osd_dir`: block index ->
// stored status; an empty map when there is no record (or no store).
std::map<uint32_t, int> StoredBlocks(const std::string& osd_dir, const std::string& key);

// The erasure-coded layout the record keeps (its defaults when there is no
// record: no block size, start 0, no end of file).
struct StoredLayout {
  bool found = false;
  int64_t ec_block_size = 0;
  uint32_t ec_start_index = 0;
  int64_t ec_eof = -1;
};
StoredLayout StoredRecordLayout(const std::string& osd_dir, const std::string& key);
