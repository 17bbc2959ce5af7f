#include "net/message/catalogue/s3_config_records.h"

#include <fmt/format.h>

std::string S3BucketCfg::ToStr() const {
  // The three credentials print the same mask whatever they hold, so not
  // even their length or emptiness leaks into a log.
  return fmt::format(
      "(host={} bucket={}.{} protocol={} uri={} access={} secret={} token={} region={} type={} "
      "state={} ver={})",
      host, bucket_id, bucket_name, protocol, uri, kMask, kMask, kMask, region, type, state, ver);
}

bool S3BucketCfg::operator==(const S3BucketCfg& o) const {
  return bucket_id == o.bucket_id && host == o.host && bucket_name == o.bucket_name && protocol == o.protocol &&
         uri == o.uri && access == o.access && secret == o.secret && token == o.token && region == o.region &&
         is_valid == o.is_valid && sfile_size == o.sfile_size && file_executor_nr == o.file_executor_nr &&
         sfile_buffer_size == o.sfile_buffer_size && multi_executor_nr == o.multi_executor_nr &&
         client_max_connections == o.client_max_connections && ver == o.ver;
}

void S3TieringCfg::CopyFields(const S3TieringCfg& o) {
  tcfg_u32_1 = o.tcfg_u32_1;
  tcfg_u32_2 = o.tcfg_u32_2;
  path = o.path;
  tcfg_str_2 = o.tcfg_str_2;
  buckets = o.buckets;
  tcfg_u64 = o.tcfg_u64;
  tcfg_str_3 = o.tcfg_str_3;
  tcfg_str_4 = o.tcfg_str_4;
  tcfg_u32_3 = o.tcfg_u32_3;
  tcfg_u32_4 = o.tcfg_u32_4;
  tcfg_local_flag = o.tcfg_local_flag;
  exec_now.store(false);
}

void S3LinkCfg::CopyFields(const S3LinkCfg& o) {
  lcfg_u64_1 = o.lcfg_u64_1;
  link_id = o.link_id;
  buckets = o.buckets;
  lcfg_u64_2 = o.lcfg_u64_2;
  lcfg_str = o.lcfg_str;
  lcfg_flag = o.lcfg_flag;
  exec_now.store(false);
}
