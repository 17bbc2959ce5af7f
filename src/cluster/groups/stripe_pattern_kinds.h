// The four kinds of stripe pattern: plain striping, mirror, standby pair and
// erasure coding. They differ in their type number, their least osd count
// and, for EC, four parameters carried unchanged after the osd list. Same
// threading as StripePattern.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cluster/groups/stripe_pattern.h"

// What every kind holds after the head: the default osd count and the osds.
template <class Kind, StripePatternType kType, uint32_t kMinNumOsds>
class StripePatternOf : public StripePattern {
 public:
  StripePatternOf(uint32_t chunk_size, uint16_t head_value, uint32_t default_nr_osds = 0,
                  std::vector<uint16_t> osds = {})
      : StripePattern(kType, chunk_size, head_value),
        defaultNrOsds_(default_nr_osds),
        stripeOsds_(std::move(osds)) {}

  std::unique_ptr<StripePattern> clone() const override {
    return std::make_unique<Kind>(*static_cast<const Kind*>(this));
  }
  uint32_t default_nr_osds() const override { return defaultNrOsds_; }
  void set_default_nr_osds(uint32_t n) override { defaultNrOsds_ = n; }
  uint32_t MinNrOsds() const override { return 1; }
  uint32_t AssignedNrOsds() const override { return static_cast<uint32_t>(stripeOsds_.size()); }
  uint32_t min_num_osds() const override { return kMinNumOsds; }
  const std::vector<uint16_t>& ImmutableStripeOsds() const override { return stripeOsds_; }
  std::vector<uint16_t>& MutableStripeOsds() override { return stripeOsds_; }

  bool UpdateStripeOsds(const StripePattern* other) override {
    if (other == nullptr) return false;
    const std::vector<uint16_t>& theirs = other->ImmutableStripeOsds();
    if (theirs.size() != stripeOsds_.size()) return false;
    stripeOsds_ = theirs;
    return true;
  }

  void EncodeContent(Encoder& enc) const override { enc % defaultNrOsds_ % stripeOsds_; }
  void DecodeContent(Decoder& dec) override {
    dec % defaultNrOsds_;
    // The sized collection fails the decoder when the stated byte size is
    // not 8 + 2n.
    stripeOsds_.clear();
    dec % stripeOsds_;
  }

  bool IsEntryEquals(const std::shared_ptr<StripePattern>& other) const override {
    const auto* same = dynamic_cast<const Kind*>(other.get());
    return same != nullptr && same->defaultNrOsds_ == defaultNrOsds_ && same->stripeOsds_ == stripeOsds_;
  }

 private:
  uint32_t defaultNrOsds_;
  std::vector<uint16_t> stripeOsds_;
};

class Raid0Pattern : public StripePatternOf<Raid0Pattern, StripePatternType_Raid0, 1> {
 public:
  using StripePatternOf::StripePatternOf;
};

class MirrorPattern : public StripePatternOf<MirrorPattern, StripePatternType_Mirror, 2> {
 public:
  using StripePatternOf::StripePatternOf;
};

class StandbyPattern : public StripePatternOf<StandbyPattern, StripePatternType_Standby, 2> {
 public:
  using StripePatternOf::StripePatternOf;
};

class ECPattern : public StripePatternOf<ECPattern, StripePatternType_EC, 1> {
 public:
  using StripePatternOf::StripePatternOf;

  void EncodeContent(Encoder& enc) const override {
    StripePatternOf::EncodeContent(enc);
    enc % ec_param1 % ec_param2 % ec_param3 % ec_param4;
  }
  void DecodeContent(Decoder& dec) override {
    StripePatternOf::DecodeContent(dec);
    dec % ec_param1 % ec_param2 % ec_param3 % ec_param4;
    if (dec.Failed()) ec_param1 = ec_param2 = ec_param3 = ec_param4 = 0;
  }

  // Set by the metadata side; carried, never compared or read here.
  uint32_t ec_param1 = 0;
  uint32_t ec_param2 = 0;
  uint32_t ec_param3 = 65536;
  uint32_t ec_param4 = 0;
};
