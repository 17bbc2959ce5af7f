// Merge operator of the S3 usage family: each value and operand is a signed
// 64-bit little-endian counter, a merge adds the operand. Stateless; RocksDB
// calls it from its own threads.
#pragma once

#include <rocksdb/merge_operator.h>

class S3QuotaCalculator : public rocksdb::AssociativeMergeOperator {
 public:
  const char* Name() const override { return "S3QuotaCalculator"; }
  bool Merge(const rocksdb::Slice& key, const rocksdb::Slice* existing, const rocksdb::Slice& operand,
             std::string* new_value, rocksdb::Logger* logger) const override;
};
