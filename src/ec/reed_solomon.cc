#include "ec/reed_solomon.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <new>

#include "common/logger.h"
#include "common/string_tk.h"

namespace {

unsigned char** Ptrs(uint8_t* const* p) { return const_cast<unsigned char**>(p); }

}  // namespace

ReedSolomon::ReedSolomon(uint32_t k, uint32_t m) : k_(k), m_(m) {
  if (k == 0 || m == 0 || k + m > kMaxColumns) throw std::bad_array_new_length();
  encode_matrix_.assign(static_cast<size_t>(k + m) * k, 0);
  encode_tables_.assign(32u * k * m, 0);
  decode_matrix_.assign(static_cast<size_t>(k) * m, 0);
  decode_tables_.assign(32u * k * m, 0);
  gf_gen_cauchy1_matrix(encode_matrix_.data(), static_cast<int>(k + m), static_cast<int>(k));
  ec_init_tables(static_cast<int>(k), static_cast<int>(m), encode_matrix_.data() + static_cast<size_t>(k) * k,
                 encode_tables_.data());
}

ReedSolomon::~ReedSolomon() = default;

void ReedSolomon::Encode(uint8_t* const* data, uint8_t* const* parity, int len, int offset) {
  if (len <= 0 || offset < 0) return;
  const int k = static_cast<int>(k_), m = static_cast<int>(m_);
  if (offset == 0) {
    ec_encode_data(len, k, m, encode_tables_.data(), Ptrs(data), Ptrs(parity));
    return;
  }
  uint8_t* d[kMaxColumns];
  uint8_t* p[kMaxColumns];
  for (int i = 0; i < k; ++i) d[i] = data[i] + offset;
  for (int i = 0; i < m; ++i) p[i] = parity[i] + offset;
  ec_encode_data(len, k, m, encode_tables_.data(), d, p);
}

void ReedSolomon::Recode(uint8_t* old_data, const uint8_t* new_data, uint8_t* const* parity, int column,
                         int len) {
  if (len <= 0 || column < 0 || static_cast<uint32_t>(column) >= k_) return;
  for (int i = 0; i < len; ++i) old_data[i] ^= new_data[i];
  ec_encode_data_update(len, static_cast<int>(k_), static_cast<int>(m_), column, encode_tables_.data(), old_data,
                        Ptrs(parity));
}

bool ReedSolomon::BuildDecodeMatrixPartial(const std::vector<uint8_t>& erased,
                                           const std::vector<uint8_t>& wanted) {
  const uint32_t k = k_, cols = k_ + m_;
  // The decode matrix has one row per rebuilt column and room for m.
  if (wanted.size() > m_) return false;
  for (uint8_t c : wanted) {
    if (c >= cols) return false;
  }
  bool is_erased[kMaxColumns] = {};
  for (uint8_t c : erased) is_erased[c] = true;

  std::vector<uint8_t> sub(static_cast<size_t>(k) * k), inverse(static_cast<size_t>(k) * k);
  uint32_t chosen = 0;
  for (uint32_t c = 0; c < cols && chosen < k; ++c) {
    if (is_erased[c]) continue;
    decode_index_[chosen] = static_cast<uint8_t>(c);
    std::copy_n(&encode_matrix_[static_cast<size_t>(c) * k], k, &sub[static_cast<size_t>(chosen) * k]);
    ++chosen;
  }
  if (chosen < k) return false;
  if (gf_invert_matrix(sub.data(), inverse.data(), static_cast<int>(k)) < 0) return false;

  for (size_t p = 0; p < wanted.size(); ++p) {
    const uint32_t e = wanted[p];
    uint8_t* row = &decode_matrix_[p * k];
    if (e < k) {
      std::copy_n(&inverse[static_cast<size_t>(e) * k], k, row);
      continue;
    }
    // A parity row applied to the surviving blocks: the parity row times the
    // inverse of the sources.
    for (uint32_t c = 0; c < k; ++c) {
      uint8_t s = 0;
      for (uint32_t j = 0; j < k; ++j)
        s ^= gf_mul(inverse[static_cast<size_t>(j) * k + c], encode_matrix_[e * k + j]);
      row[c] = s;
    }
  }
  ec_init_tables(static_cast<int>(k), static_cast<int>(wanted.size()), decode_matrix_.data(),
                 decode_tables_.data());
  return true;
}

bool ReedSolomon::DecodePartial(uint8_t* const* blocks, std::vector<uint8_t>& erased,
                                std::vector<uint8_t>& wanted, int len) {
  std::sort(erased.begin(), erased.end());
  std::sort(wanted.begin(), wanted.end());
  if (erased.size() > m_ || !BuildDecodeMatrixPartial(erased, wanted)) {
    ZLOG_INFO(LogTopic::General, "Failed to decode frag_errs={} parity_count={}",
              StringTk::UInt8VecToStr(&erased), m_);
    return false;
  }
  if (wanted.empty() || len <= 0) return true;
  uint8_t* src[kMaxColumns];
  uint8_t* dst[kMaxColumns];
  for (uint32_t i = 0; i < k_; ++i) src[i] = blocks[decode_index_[i]];
  for (size_t i = 0; i < wanted.size(); ++i) dst[i] = blocks[wanted[i]];
  ec_encode_data(len, static_cast<int>(k_), static_cast<int>(wanted.size()), decode_tables_.data(), src, dst);
  return true;
}
