#include "common/feature_bits.h"

#include "common/bit_store.h"

uint32_t GetHighestBitInFeatures(const uint32_t* values, size_t count) {
  uint32_t highest = 0;
  for (size_t i = 0; i < count; i++) highest = values[i] > highest ? values[i] : highest;
  return highest;
}

void ConvertFeaturesToBitStore(const uint32_t* values, size_t count, BitStore* store) {
  if (count == 0) {
    store->SetSize(1);
    store->ClearBits();
    return;
  }
  store->SetSize(GetHighestBitInFeatures(values, count) + 1);
  store->ClearBits();
  for (size_t i = 0; i < count; i++) store->SetBit(values[i], true);
}
