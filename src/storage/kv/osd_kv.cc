#include "storage/kv/osd_kv.h"

#include "common/assert.h"
#include "common/logger.h"
#include "common/string_tk.h"

std::shared_ptr<OsdKV> OsdKV::Find(uint16_t osd) {
  OsdKVRegistry* reg = Registry();
  if (reg == nullptr) return nullptr;
  std::shared_ptr<OsdKV> kv = reg->FindOsdKV(osd);
  if (kv) Assert(kv->osd() == osd, "");
  return kv;
}

std::string OsdKV::ECGenPreparedDataValue(int64_t status, int64_t offset, int64_t count) {
  return fmt::format("{}:{}:{}", status, offset, count);
}

bool OsdKV::ECParsePreparedDataValue(const std::string& value, ECPreparedData* out) {
  std::vector<std::string> fields;
  StringTk::explodeEx(value, ':', true, &fields);
  if (fields.size() < 3) return false;
  out->status = StringTk::StrToInt64(fields[0]);
  out->offset = StringTk::StrToInt64(fields[1]);
  out->count = StringTk::StrToInt64(fields[2]);
  return true;
}

ZarnErr OsdKV::ECAddPreparedData(uint16_t osd, const std::string& eid, const std::string& redo_key,
                                 int64_t status, int64_t offset, int64_t count) {
  ZLOG_INFO(LogTopic::Kv, "Add ec prepared record. osd_id={} eid={} redo_key={} status={}", osd, eid, redo_key,
            status);
  auto kv = Find(osd);
  if (!kv) return ZarnErr_UnknownOsd;
  return kv->Put(kv::kEcPrepareData, eid + ":" + redo_key, ECGenPreparedDataValue(status, offset, count));
}

ZarnErr OsdKV::ECUpdatePreparedData(uint16_t osd, const std::string& eid, const std::string& redo_key,
                                    int64_t new_status) {
  auto kv = Find(osd);
  if (!kv) return ZarnErr_UnknownOsd;
  const std::string key = eid + ":" + redo_key;
  std::string value;
  ZarnErr err = kv->Get(kv::kEcPrepareData, key, &value);
  if (err == ZarnErr_DontExist) return ZarnErr_OK;
  if (err != ZarnErr_OK) return err;
  ECPreparedData old;
  if (!ECParsePreparedDataValue(value, &old)) return ZarnErr_InternalError;
  return kv->Put(kv::kEcPrepareData, key, ECGenPreparedDataValue(new_status, old.offset, old.count));
}

ZarnErr OsdKV::ECDeletePreparedData(uint16_t osd, const std::string& eid, const std::string& redo_key) {
  auto kv = Find(osd);
  if (!kv) return ZarnErr_OK;
  return kv->Delete(kv::kEcPrepareData, eid + ":" + redo_key, false);
}

ZarnErr OsdKV::ECDeletePreparedData(uint16_t osd, const std::string& eid) {
  auto kv = Find(osd);
  if (!kv) return ZarnErr_OK;
  return kv->DeleteByPrefix(kv::kEcPrepareData, eid + ":");
}

ZarnErr OsdKV::ECQueryPreparedDataAll(uint16_t osd, std::vector<KVPair>& out) {
  auto kv = Find(osd);
  if (!kv) return ZarnErr_OK;
  std::string start;
  bool more = true;
  while (more) {
    std::vector<KVPair> page;
    ZarnErr err = kv->GetBatch(kv::kEcPrepareData, kPageLimit, start, more, page, "");
    if (err != ZarnErr_OK) return err;
    out.insert(out.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
  }
  return ZarnErr_OK;
}

ZarnErr OsdKV::ECQueryPreparedDataByPrefix(uint16_t osd, const std::string& eid, std::vector<KVPair>& out) {
  auto kv = Find(osd);
  if (!kv) return ZarnErr_OK;
  const std::string prefix = eid + ":";
  std::string start;
  bool more = true;
  while (more) {
    std::vector<KVPair> page;
    ZarnErr err = kv->GetBatchByPrefix(kv::kEcPrepareData, kPageLimit, prefix, start, more, page);
    if (err != ZarnErr_OK) return err;
    out.insert(out.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
  }
  return ZarnErr_OK;
}

ZarnErr OsdKV::WriteBatch(uint16_t osd, kv::OssCf cf, const std::vector<KVPair>& pairs) {
  std::vector<BatchItem> items;
  items.reserve(pairs.size());
  for (const auto& [key, value] : pairs) items.push_back(BatchItem{cf, key, value, kPut});
  auto kv = Find(osd);
  if (!kv) return pairs.empty() ? ZarnErr_OK : ZarnErr_UnknownOsd;
  return kv->LocalKV::WriteBatch(items, false);
}

void OsdKV::HandleEio(const rocksdb::Status& status) {
  if (owner_ != nullptr) {
    owner_->OnOsdKVFailure(osd_, status);
  } else {
    LocalKV::HandleEio(status);
  }
}
