// How a file's data is laid over osds: the kind, the chunk size, the default
// osd count and the ordered osds. Patterns are made on the metadata side and
// reach this daemon inside metadata answers; the daemon keeps, copies,
// compares and re-encodes them without reading their meaning. The record:
//   u32 record length (this field included) | u32 type | u32 chunk size |
//   u16 head value | u32 default osd count | u32 list byte size (8 + 2n) |
//   u32 n | n x u16 osds | EC only: 4 x u32 parameters
// little-endian, no padding. Pattern objects carry no lock: one owner, or
// readers only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/message/decoder.h"
#include "net/message/encoder.h"

enum StripePatternType : uint32_t {
  StripePatternType_Raid0 = 1,
  StripePatternType_Mirror = 2,
  StripePatternType_Standby = 3,
  StripePatternType_EC = 4,
};

// The type numbering of older records; only the lowest bit matters.
using StripePatternFormat = uint32_t;

class StripePattern {
 public:
  virtual ~StripePattern() = default;

  // A deep copy of every field, of the same kind.
  virtual std::unique_ptr<StripePattern> clone() const = 0;
  virtual uint32_t default_nr_osds() const = 0;
  virtual void set_default_nr_osds(uint32_t n) = 0;
  virtual uint32_t MinNrOsds() const = 0;
  virtual uint32_t AssignedNrOsds() const = 0;
  // The least osd count of the kind.
  virtual uint32_t min_num_osds() const = 0;
  virtual const std::vector<uint16_t>& ImmutableStripeOsds() const = 0;
  virtual std::vector<uint16_t>& MutableStripeOsds() = 0;
  // Copies `other`'s osds over ours when both lists have the same length;
  // false (nothing changed) otherwise or for null.
  virtual bool UpdateStripeOsds(const StripePattern* other) = 0;
  // The kind's part of the record after the head.
  virtual void EncodeContent(Encoder& enc) const = 0;
  // Reads the kind's part; a fault leaves the decoder failed.
  virtual void DecodeContent(Decoder& dec) = 0;
  // Same kind, same default osd count, same osds in the same order.
  virtual bool IsEntryEquals(const std::shared_ptr<StripePattern>& other) const = 0;

  // One record into a new pattern, or null with the decoder failed. The
  // record length is not used: the decoder ends behind the content read.
  static std::unique_ptr<StripePattern> Decode(Decoder& dec);
  // Decode with the older type numbering of `format`.
  static std::unique_ptr<StripePattern> DecodeFmt(StripePatternFormat format, Decoder& dec);

  static std::string TypeToStr(StripePatternType type);
  std::string TypeToStr() const { return TypeToStr(type_); }

  // Head fields equal (the record length aside) and IsEntryEquals.
  bool IsStripeEntryEquals(const std::shared_ptr<StripePattern>& other) const;

  uint32_t record_len() const { return record_len_; }
  StripePatternType type() const { return type_; }
  uint32_t chunk_size() const { return chunk_size_; }
  uint16_t head_value() const { return head_value_; }

 protected:
  StripePattern(StripePatternType type, uint32_t chunk_size, uint16_t head_value)
      : type_(type), chunk_size_(chunk_size), head_value_(head_value) {}
  StripePattern(const StripePattern&) = default;
  StripePattern& operator=(const StripePattern&) = default;

 private:
  // Written first as this slot and then patched with the length; 0 in memory.
  uint32_t record_len_ = 0;
  StripePatternType type_;
  uint32_t chunk_size_;
  uint16_t head_value_;
};

// Writes one record; a measuring encoder only advances its length.
Encoder& operator%(Encoder& enc, const StripePattern& pattern);
