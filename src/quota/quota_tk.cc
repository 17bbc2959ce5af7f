#include "quota/quota_tk.h"

#include <linux/dqblk_xfs.h>
#include <linux/quota.h>

#include <cerrno>
#include <cstring>

#include "common/logger.h"
#include "common/quota_ctl.h"
#include "common/unit_tools.h"

bool QuotaTk::checkQuota(const Devices* devices, QuotaData* data) {
  int kind = 0;
  if (data->type == QuotaDataType_USER) {
    kind = USRQUOTA;
  } else if (data->type == QuotaDataType_GROUP) {
    kind = GRPQUOTA;
  } else {
    ZLOG_WARN(LogTopic::Quota,
              "Failed to process the quota request with invalid type. quota_data_type={}, out_data_id={}",
              QuotaDataTypeToStr(data->type), data->id);
    return false;
  }
  bool ok = true;
  for (const auto& [osd, dev] : *devices) {
    const bool xfs = dev.fsType() == QuotaBlockDeviceFsType_XFS;
    struct if_dqblk dq {};
    struct fs_disk_quota xq {};
    const int err = xfs ? QuotaCtl::Current().Call(QCMD(Q_XGETQUOTA, kind), dev.blockDevice(), data->id, &xq)
                        : QuotaCtl::Current().Call(QCMD(Q_GETQUOTA, kind), dev.blockDevice(), data->id, &dq);
    if (err == ESRCH || (err == ENOENT && xfs)) continue;
    if (err != 0) {
      ZLOG_WARN(LogTopic::Quota,
                "Failed to process the quota request. Quota ctl failed. quota_data_type={}, out_data_id={}, "
                "sys_err={}, file_system_type={}",
                QuotaDataTypeToStr(data->type), data->id, strerror(err),
                QuotaBlockDeviceFsTypeToStr(dev.fsType()));
      return false;
    }
    if (xfs) {
      data->size += UnitTools::QuotaBlockCountToByte(xq.d_bcount, dev.fsType());
      data->inodes += xq.d_icount;
      continue;
    }
    if ((dq.dqb_valid & (QIF_SPACE | QIF_INODES)) == 0) {
      ZLOG_WARN(LogTopic::Quota,
                "Failed to process the quota request with invalid values. quota_data_type={}, out_data_id={}",
                QuotaDataTypeToStr(data->type), data->id);
      ok = false;
      continue;
    }
    data->size += UnitTools::QuotaBlockCountToByte(dq.dqb_curspace, dev.fsType());
    data->inodes += dq.dqb_curinodes;
  }
  return ok;
}

bool QuotaTk::appendQuotaForID(uint32_t id, int32_t type, const Devices* devices, std::list<QuotaData>* out) {
  QuotaData d;
  d.id = id;
  d.type = type;
  d.valid = true;
  const bool ok = checkQuota(devices, &d);
  if (ok && (d.size != 0 || d.inodes != 0)) out->push_back(d);
  return ok;
}

bool QuotaTk::requestQuotaForRange(const Devices* devices, uint32_t first, uint32_t last, int32_t type,
                                   std::list<QuotaData>* out) {
  bool ok = true;
  if (first > last) return true;
  for (uint32_t id = first;; ++id) {
    if (!appendQuotaForID(id, type, devices, out)) ok = false;
    if (id == last) break;
  }
  return ok;
}

bool QuotaTk::requestQuotaForList(const Devices* devices, const std::list<uint32_t>* ids, int32_t type,
                                  std::list<QuotaData>* out) {
  bool ok = true;
  for (uint32_t id : *ids)
    if (!appendQuotaForID(id, type, devices, out)) ok = false;
  return ok;
}
