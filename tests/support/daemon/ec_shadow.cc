#include "support/daemon/ec_shadow.h"

#include <isa-l/erasure_code.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <fstream>

#include "common/local_fs.h"

ECShadowChunk::ECShadowChunk(int k, int m, int64_t bs, uint32_t start_index)
    : k_(k), m_(m), bs_(bs), start_index_(start_index) {
  std::vector<unsigned char> matrix(static_cast<size_t>((k + m) * k));
  gf_gen_cauchy1_matrix(matrix.data(), k + m, k);
  tables_.resize(static_cast<size_t>(32 * k * m));
  ec_init_tables(k, m, matrix.data() + k * k, tables_.data());
}

void ECShadowChunk::Write(int64_t off, const std::string& bytes) {
  size_t end = static_cast<size_t>(off) + bytes.size();
  if (data_.size() < end) data_.resize(end, '\0');
  std::copy(bytes.begin(), bytes.end(), data_.begin() + off);
}

int ECShadowChunk::PositionOf(int column) const {
  const int n = k_ + m_;
  return static_cast<int>((static_cast<uint32_t>(column) + start_index_ % static_cast<uint32_t>(n)) %
                          static_cast<uint32_t>(n));
}

std::string ECShadowChunk::ColumnFile(int column) const {
  const int64_t width = k_ * bs_;
  const int64_t eof = this->eof();
  const int64_t stripes = (eof + width - 1) / width;
  std::string out;
  std::vector<std::string> blocks(static_cast<size_t>(k_ + m_));
  std::vector<unsigned char*> data(static_cast<size_t>(k_)), parity(static_cast<size_t>(m_));
  for (int64_t s = 0; s < stripes; s++) {
    // How far this stripe's row of the column reaches: data columns by their
    // own bytes, parity as far as the longest data block of the row.
    int64_t row_len = 0;
    for (int c = 0; c < k_; c++) {
      std::string& b = blocks[static_cast<size_t>(c)];
      b.assign(static_cast<size_t>(bs_), '\0');
      int64_t from = s * width + c * bs_;
      int64_t n = std::clamp<int64_t>(eof - from, 0, bs_);
      if (n > 0) std::copy_n(data_.begin() + from, n, b.begin());
      if (c == column) row_len = n;
      row_len = column >= k_ ? std::max(row_len, n) : row_len;
      data[static_cast<size_t>(c)] = reinterpret_cast<unsigned char*>(b.data());
    }
    if (column < k_) {
      out.append(blocks[static_cast<size_t>(column)], 0, static_cast<size_t>(row_len));
      continue;
    }
    for (int j = 0; j < m_; j++) {
      std::string& b = blocks[static_cast<size_t>(k_ + j)];
      b.assign(static_cast<size_t>(bs_), '\0');
      parity[static_cast<size_t>(j)] = reinterpret_cast<unsigned char*>(b.data());
    }
    ec_encode_data(static_cast<int>(bs_), k_, m_, const_cast<unsigned char*>(tables_.data()), data.data(),
                   parity.data());
    out.append(blocks[static_cast<size_t>(column)], 0, static_cast<size_t>(row_len));
  }
  return out;
}

std::string CompareColumnFile(const std::string& actual, const std::string& expected) {
  if (actual.size() > expected.size())
    return "file has " + std::to_string(actual.size()) + " bytes, expected at most " +
           std::to_string(expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    char a = i < actual.size() ? actual[i] : '\0';
    if (a != expected[i])
      return "first difference at byte " + std::to_string(i) + " (file size " + std::to_string(actual.size()) +
             ", expected " + std::to_string(expected.size()) + "): got " +
             std::to_string(static_cast<unsigned char>(a)) + " expected " +
             std::to_string(static_cast<unsigned char>(expected[i]));
  }
  return "";
}

std::string PlaceECColumnFiles(const ECShadowChunk& shadow, const std::vector<uint16_t>& osds,
                               const std::function<std::string(uint16_t osd)>& path_of) {
  const int n = static_cast<int>(osds.size());
  for (int c = 0; c < n; ++c) {
    const std::string path = path_of(osds[static_cast<size_t>(shadow.PositionOf(c))]);
    const std::string dir = path.substr(0, path.rfind('/'));
    for (size_t at = 1; at <= dir.size(); ++at)
      if (at == dir.size() || dir[at] == '/') ::mkdir(dir.substr(0, at).c_str(), 0777);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << shadow.ColumnFile(c);
    const int64_t eof = shadow.eof();
    const uint32_t start = shadow.start_index();
    const int64_t bs = shadow.bs();
    if (::setxattr(path.c_str(), LocalFS::kEcEofAttr, &eof, sizeof(eof), 0) != 0 ||
        ::setxattr(path.c_str(), LocalFS::kEcStartIndexAttr, &start, sizeof(start), 0) != 0 ||
        ::setxattr(path.c_str(), LocalFS::kEcBlockSizeAttr, &bs, sizeof(bs), 0) != 0)
      return "cannot set the attributes of " + path;
  }
  return "";
}
