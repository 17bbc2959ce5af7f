// Feature bit numbers (as a node announces them) into a bit set.
#pragma once

#include <cstddef>
#include <cstdint>

class BitStore;

// The largest number of the list; 0 for none.
uint32_t GetHighestBitInFeatures(const uint32_t* values, size_t count);
// Sets `store` to (largest + 1) bits (1 for none) with just the listed bits.
void ConvertFeaturesToBitStore(const uint32_t* values, size_t count, BitStore* store);
