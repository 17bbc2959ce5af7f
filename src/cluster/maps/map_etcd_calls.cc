#include "cluster/maps/map_etcd_calls.h"

#include "common/config/serde.h"
#include "common/logger.h"

namespace map_etcd {

namespace {

// The client of `handle`, or null (with the answer set) when it has none.
etcd::Client* ClientOf(const std::shared_ptr<etcd::ETCDClient>& handle, Reply* r) {
  if (handle && handle->etcd_client) return handle->etcd_client.get();
  ZLOG_ERR(LogTopic::General, "No etcd client to keep the map in etcd");
  r->no_client = true;
  return nullptr;
}

}  // namespace

Reply Get(const std::shared_ptr<etcd::ETCDClient>& handle, Key key) {
  Reply r;
  if (etcd::Client* client = ClientOf(handle, &r)) {
    auto [status, value] = client->Get((*handle).*key, false);
    r.status = std::move(status);
    r.value.assign(value.begin(), value.end());
  }
  return r;
}

Reply Set(const std::shared_ptr<etcd::ETCDClient>& handle, Key key, const std::string& value) {
  Reply r;
  if (etcd::Client* client = ClientOf(handle, &r)) r.status = client->Set((*handle).*key, value, 0);
  return r;
}

Reply Remove(const std::shared_ptr<etcd::ETCDClient>& handle, Key key) {
  Reply r;
  if (etcd::Client* client = ClientOf(handle, &r)) r.status = client->Remove((*handle).*key, false, false);
  return r;
}

Reply GetMovingLegacy(const std::shared_ptr<etcd::ETCDClient>& handle, Key key, Key legacy) {
  Reply r = Get(handle, key);
  if (r.no_client || r.status.code != etcd::EtcdStatus::kKeyNotFound) return r;
  r = Get(handle, legacy);
  if (!r.ok()) return r;
  if (Set(handle, key, r.value).ok()) (void)Remove(handle, legacy);  // a leftover key is read again next time
  return r;
}

Reply SetRecord(const std::shared_ptr<etcd::ETCDClient>& handle, Key key, const Record& record) {
  return Set(handle, key, serde::ToStr(record));
}

ZarnErr UseRecord(const Reply& r, const std::function<void(Record&)>& use) {
  if (!r.ok()) return r.err();
  if (r.value.empty()) return ZarnErr_OK;
  Record record;
  serde::FromBuf(r.value.data(), static_cast<int>(r.value.size()), record);
  use(record);
  return ZarnErr_OK;
}

}  // namespace map_etcd
