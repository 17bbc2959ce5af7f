// QuotaData's etcd members (declared with the record in the message
// catalogue, which sits below the quota library).
#include <cerrno>
#include <cstring>

#include "common/logger.h"
#include "etcd/etcd_client.h"
#include "quota/quota_data_record.h"

namespace {

const std::string& KeyOf(const etcd::ETCDClient& handle, bool firstKey) {
  return firstKey ? handle.quota_data_key_a : handle.quota_data_key_b;
}

etcd::Client* ClientOf(const std::shared_ptr<etcd::ETCDClient>& handle) {
  if (handle && handle->etcd_client) return handle->etcd_client.get();
  ZLOG_ERR(LogTopic::General, "No etcd client to keep the quota data in etcd");
  return nullptr;
}

}  // namespace

int QuotaData::SaveQuotaDataMapForOsdToETCD(const std::map<uint16_t, std::map<uint32_t, QuotaData>>& map,
                                            std::shared_ptr<etcd::ETCDClient> handle, bool firstKey) {
  std::string record;
  if (!EncodeQuotaDataMapForOsd(map, record)) return ZarnErr_InternalError;
  etcd::Client* client = ClientOf(handle);
  if (client == nullptr) return ZarnErr_InternalError;
  etcd::EtcdStatus status = client->Set(KeyOf(*handle, firstKey), record, 0);
  if (!status.ok()) {
    ZLOG_ERR(LogTopic::General, "Failed to store quota data into etcd. sys_err={}", std::strerror(errno));
    return etcd::StatusToZarnErr(status);
  }
  return ZarnErr_OK;
}

int QuotaData::LoadQuotaDataMapForOsdFromETCD(std::map<uint16_t, std::map<uint32_t, QuotaData>>& map,
                                              std::shared_ptr<etcd::ETCDClient> handle, bool firstKey) {
  etcd::Client* client = ClientOf(handle);
  if (client == nullptr) return ZarnErr_InternalError;
  auto [status, value] = client->Get(KeyOf(*handle, firstKey), false);
  if (!status.ok()) return etcd::StatusToZarnErr(status);
  return DecodeQuotaDataMapForOsd(value.data(), value.size(), map) ? ZarnErr_OK : ZarnErr_InternalError;
}
