// A test stand-in for the master's data loop of an erasure-coded write that
// arrives in one loop: it lays the new bytes out as stripe rows in per-column
// block buffers, lets the align read complete the head and tail, encodes the
// rest with ISA-L directly, and returns what every column would receive.
// Its placement is written here again, apart from the daemon's geometry, so
// that the fills are checked against an independent layout.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

class AlignRig;
class ECAlignRead;

struct LoopOut {
  // Per column: the osd-local start and the bytes the column receives.
  std::vector<int64_t> starts;
  std::vector<std::string> bytes;
  int64_t encode_start = 0;
  int64_t encode_len = 0;
};

// `data` holds the cnt bytes written at `off`.
LoopOut RunOneLoop(ECAlignRead& ar, uint32_t k, uint32_t m, uint32_t bs, int64_t off, const std::string& data);

// The same write received by zero copy into buffers of `z` bytes: a block
// map over them and a parity buffer, the map fills, a row-by-row encode,
// and per column the bytes of its valid cells in row order.
LoopOut RunZcopyLoop(ECAlignRead& ar, uint32_t k, uint32_t m, uint32_t bs, int64_t z, int64_t off,
                     const std::string& data);

// The osd-local start and length that [off, off + len) covers in each column
// (the parity columns: the span of every touched data row).
void ColumnRanges(uint32_t k, uint32_t m, int64_t bs, int64_t off, int64_t len, std::vector<int64_t>& starts,
                  std::vector<int64_t>& lens);

// Runs the loop for `data` written at `off` over the chunk's `old` bytes and
// compares every column with the block files of the new content.
// With z > 0 the loop is the zero-copy one.
::testing::AssertionResult LoopMatchesNewContent(AlignRig& rig, ECAlignRead& ar, uint32_t bs,
                                                 const std::string& old, int64_t off, const std::string& data,
                                                 int64_t z = 0);
// `old` with `data` written at `off` (grown with zeros when needed).
std::string Applied(std::string old, int64_t off, const std::string& data);
