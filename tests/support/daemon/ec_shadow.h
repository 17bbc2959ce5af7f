// What the osds of an EC group must hold for one chunk, worked out by the
// test on its own: a shadow copy of the chunk's logical bytes, this test's
// own placement of columns on the group's osds and a direct ISA-L encode of
// the parity (Cauchy matrix), not the daemon's codec or geometry. One thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class ECShadowChunk {
 public:
  ECShadowChunk(int k, int m, int64_t bs, uint32_t start_index);

  // Applies a write the daemon acknowledged; bytes never written read as 0.
  void Write(int64_t off, const std::string& bytes);
  int64_t eof() const { return static_cast<int64_t>(data_.size()); }
  const std::string& data() const { return data_; }
  uint32_t start_index() const { return start_index_; }
  int64_t bs() const { return bs_; }

  // Column c (data 0..k-1, parity k..k+m-1) is kept by this position of the
  // group's osd list.
  int PositionOf(int column) const;
  // The bytes column c's chunk file must hold: its blocks of every stripe
  // up to the end of the chunk, back to back.
  std::string ColumnFile(int column) const;

 private:
  int k_, m_;
  int64_t bs_;
  uint32_t start_index_;
  std::string data_;
  std::vector<unsigned char> tables_;
};

// Compares a chunk file with what it must hold. A file may end early where
// the chunk has holes (bytes never written): the missing bytes count as 0,
// but a file must never run past the expected end. Empty when they agree,
// else the first difference.
std::string CompareColumnFile(const std::string& actual, const std::string& expected);

// Lays down every column file of `shadow` as the write path leaves it: at
// `path_of(osd)` of the osd that keeps the column (`osds` in group order),
// directories made, with the three EC attributes. Empty when done, else
// what failed.
std::string PlaceECColumnFiles(const ECShadowChunk& shadow, const std::vector<uint16_t>& osds,
                               const std::function<std::string(uint16_t osd)>& path_of);
