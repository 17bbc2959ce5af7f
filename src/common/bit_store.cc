#include "common/bit_store.h"

void BitStore::SetSize(uint32_t bits) {
  uint32_t words = WordsFor(bits);
  if (words == WordCount()) return;
  higher_bits_.assign(words - 1, 0);
  num_bits_ = words * 32;
}

void BitStore::ClearBits() {
  lower_bits_ = 0;
  for (auto& w : higher_bits_) w = 0;
}

void BitStore::SetBit(uint32_t bit, bool value) {
  if (bit >= num_bits_) return;
  uint32_t& word = bit < 32 ? lower_bits_ : higher_bits_[bit / 32 - 1];
  uint32_t mask = 1u << (bit % 32);
  if (value)
    word |= mask;
  else
    word &= ~mask;
}

bool BitStore::GetBit(uint32_t bit) const {
  if (bit >= num_bits_) return false;
  uint32_t word = bit < 32 ? lower_bits_ : higher_bits_[bit / 32 - 1];
  return (word >> (bit % 32)) & 1u;
}

void BitStore::FreeHigherBits() {
  higher_bits_.clear();
  higher_bits_.shrink_to_fit();
  num_bits_ = 32;
}
