// The mgr's S3 configuration records: one bucket (S3BucketCfg), one tiering
// configuration (S3TieringCfg, full and compact wire forms) and one bucket
// link (S3LinkCfg). Value records copied freely; a copy is used by one thread
// unless it sits in the S3 store, whose locks guard it. The credentials of a
// bucket are secrets: only ToStr may describe a bucket in a log line, and it
// masks them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "net/message/catalogue/chunk_s3_info.h"
#include "net/message/enc_dec.h"

// Bucket states as S3BucketInfo numbers them.
enum S3BucketState : uint8_t {
  S3BucketState_ManuallyUp = 1,
  S3BucketState_ManuallyDown = 2,
  S3BucketState_Up = 3,
  S3BucketState_Down = 4,
};

// Wire form, all strings unpadded: u32 ver, u32 bucket_id, host, bucket_name,
// u8 protocol, u8 uri, access, secret, token, region, u8 type, u8 is_valid,
// u64 sfile_size, u32 file_executor_nr, u64 sfile_buffer_size,
// u32 multi_executor_nr, u32 client_max_connections, u32 aux_a, u32 aux_b.
// `state` is local and never on the wire.
struct S3BucketCfg {
  static constexpr const char* kMask = "<masked>";

  uint32_t ver = 0;
  uint32_t bucket_id = 0;
  std::string host;  // endpoints separated by ","
  std::string bucket_name;
  uint8_t protocol = 255;  // 0 HTTPS, else HTTP
  uint8_t uri = 255;  // 0 virtual-hosted style, else path style
  std::string access;
  std::string secret;
  std::string token;
  std::string region;
  uint8_t type = 255;  // S3LibraryType
  bool is_valid = false;
  uint64_t sfile_size = 0;
  uint32_t file_executor_nr = 0;
  uint64_t sfile_buffer_size = 0;
  uint32_t multi_executor_nr = 0;
  uint32_t client_max_connections = 0;
  uint32_t aux_a = 0;
  uint32_t aux_b = 0;
  uint8_t state = S3BucketState_Up;

  template <class This, class Coder>
  static void Encode(This b, Coder& c) {
    using encdec::Str;
    c % b->ver % b->bucket_id % Str(b->host, 1) % Str(b->bucket_name, 1) % b->protocol % b->uri %
        Str(b->access, 1) % Str(b->secret, 1) % Str(b->token, 1) % Str(b->region, 1) % b->type % b->is_valid %
        b->sfile_size % b->file_executor_nr % b->sfile_buffer_size % b->multi_executor_nr %
        b->client_max_connections % b->aux_a % b->aux_b;
  }

  // "(host=.. bucket=<id>.<name> protocol=.. uri=.. access=<masked>
  // secret=<masked> token=<masked> region=.. type=.. state=.. ver=..)": the
  // one text form of a bucket in every log line.
  std::string ToStr() const;

  // Equal for the S3 client pool: every field that changes a client takes
  // part; type, aux_a, aux_b and state do not.
  bool operator==(const S3BucketCfg& o) const;
};

struct S3BucketCfgHash {
  size_t operator()(const S3BucketCfg& b) const {
    return std::hash<std::string>()(b.access) ^ std::hash<std::string>()(b.secret) ^ b.bucket_id;
  }
};

// Full wire form, strings padded to 4: u32 tcfg_u32_1, u32 tcfg_u32_2, path,
// tcfg_str_2, S3BucketInfo (10 bytes), u64 tcfg_u64, tcfg_str_3, tcfg_str_4,
// u32 tcfg_u32_3, u32 tcfg_u32_4. Compact form (the mgr's S3 answer with
// feature 0x2): tcfg_u32_2, path, tcfg_str_2, buckets, tcfg_u64, tcfg_str_3,
// tcfg_str_4; the other three numbers are not on the wire.
struct S3TieringCfg {
  enum class Form { Full, Compact };

  S3TieringCfg() = default;
  // Copies every carried field; exec_now starts false in every copy.
  S3TieringCfg(const S3TieringCfg& o) { CopyFields(o); }
  S3TieringCfg& operator=(const S3TieringCfg& o) {
    if (this != &o) CopyFields(o);
    return *this;
  }

  uint32_t tcfg_u32_1 = 0;
  uint32_t tcfg_u32_2 = 0;
  std::string path;
  std::string tcfg_str_2;
  S3BucketInfo buckets;
  uint64_t tcfg_u64 = 0;
  std::string tcfg_str_3;
  std::string tcfg_str_4;
  uint32_t tcfg_u32_3 = 0;
  uint32_t tcfg_u32_4 = 0;
  std::atomic<bool> exec_now{false};
  uint8_t tcfg_local_flag = 1;

  template <class This, class Coder>
  static void EncodeFmt(This t, Coder& c, Form form) {
    using encdec::Str;
    if (form == Form::Full) c % t->tcfg_u32_1;
    c % t->tcfg_u32_2 % Str(t->path, 4) % Str(t->tcfg_str_2, 4) % t->buckets % t->tcfg_u64 %
        Str(t->tcfg_str_3, 4) % Str(t->tcfg_str_4, 4);
    if (form == Form::Full) c % t->tcfg_u32_3 % t->tcfg_u32_4;
  }
  template <class This, class Coder>
  static void Encode(This t, Coder& c) {
    EncodeFmt(t, c, Form::Full);
  }

 private:
  void CopyFields(const S3TieringCfg& o);
};

// Wire form: u64 lcfg_u64_1, u32 link_id, S3BucketInfo, u64 lcfg_u64_2,
// lcfg_str (padded to 4), u8 lcfg_flag.
struct S3LinkCfg {
  S3LinkCfg() = default;
  S3LinkCfg(const S3LinkCfg& o) { CopyFields(o); }
  S3LinkCfg& operator=(const S3LinkCfg& o) {
    if (this != &o) CopyFields(o);
    return *this;
  }

  uint64_t lcfg_u64_1 = 0;
  uint32_t link_id = 0;
  S3BucketInfo buckets;
  uint64_t lcfg_u64_2 = 0;
  std::string lcfg_str;
  bool lcfg_flag = false;
  std::atomic<bool> exec_now{false};

  template <class This, class Coder>
  static void Encode(This l, Coder& c) {
    c % l->lcfg_u64_1 % l->link_id % l->buckets % l->lcfg_u64_2 % encdec::Str(l->lcfg_str, 4) % l->lcfg_flag;
  }

 private:
  void CopyFields(const S3LinkCfg& o);
};
