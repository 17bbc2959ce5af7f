// User and group usage from the osds' file-system quotas: one quotactl per
// id and device (Q_XGETQUOTA on XFS, Q_GETQUOTA otherwise), through the
// QuotaCtl seam. Stateless; any thread may call; the devices are the
// caller's copies, so no lock is held while the kernel is asked.
#pragma once

#include <cstdint>
#include <list>
#include <map>

#include "common/quota_block_device.h"
#include "net/message/catalogue/quota_info_msgs.h"

class QuotaTk {
 public:
  using Devices = std::map<uint16_t, QuotaBlockDevice>;

  // Adds the id's usage on every device, in ascending osd id. ESRCH (quotas
  // off), and ENOENT on XFS (no record), skip the device; any other failure
  // stops at once with a WARN line and answers false. A Q_GETQUOTA answer
  // valid for neither space nor inodes is a failure that does not stop the
  // walk. An empty map answers true.
  static bool checkQuota(const Devices* devices, QuotaData* data);
  // {id, type, 0, 0, true} through checkQuota; appended when that succeeds
  // and the id uses something. Answers checkQuota's result.
  static bool appendQuotaForID(uint32_t id, int32_t type, const Devices* devices, std::list<QuotaData>* out);
  // first..last inclusive, ascending; never wraps after 4294967295; first >
  // last answers true with nothing. A failed id gets no record, makes the
  // result false, and the walk goes on.
  static bool requestQuotaForRange(const Devices* devices, uint32_t first, uint32_t last, int32_t type,
                                   std::list<QuotaData>* out);
  static bool requestQuotaForList(const Devices* devices, const std::list<uint32_t>* ids, int32_t type,
                                  std::list<QuotaData>* out);
};
