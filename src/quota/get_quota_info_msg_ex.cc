#include "quota/get_quota_info_msg_ex.h"

#include <algorithm>

#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "net/message/net_message_header.h"
#include "quota/quota_tk.h"

namespace {

// Header, the prefix value, the support and the count.
constexpr uint64_t kAnswerOverhead = 40 + 4 + 8;

}  // namespace

void GetQuotaInfoMsgEx::Collect(const QuotaQueryEnv& env, const GetQuotaInfoMsg& msg, size_t max_records,
                                int32_t* support, std::list<QuotaData>* records) {
  QuotaTk::Devices devices;
  *support = QuotaInodeSupport_NONE;
  if (msg.target_selection == QuotaTargetSelection_ALL) {
    if (env.all_devices) devices = env.all_devices();
    if (env.inode_support) *support = env.inode_support();
  } else if (msg.target_selection == QuotaTargetSelection_SINGLE ||
             msg.target_selection == QuotaTargetSelection_SINGLE_ALIAS) {
    std::optional<QuotaBlockDevice> dev = env.device_of ? env.device_of(msg.target_osd_id) : std::nullopt;
    if (dev) {
      *support = dev->quotaInodeSupportFromBlockDevice();
      devices.emplace(msg.target_osd_id, *dev);
    }
  }
  if (devices.empty()) {
    ZLOG_WARN(LogTopic::Quota, "No quota block devices");
    return;
  }
  const uint32_t max_ids = std::max<uint32_t>(env.max_ids.load(), 1);
  switch (msg.query_type) {
    case QuotaQueryType_SINGLE_ID:
      // The ids that fail are left out.
      (void)QuotaTk::appendQuotaForID(msg.id_range_start, msg.type, &devices, records);
      break;
    case QuotaQueryType_ID_RANGE: {
      uint32_t last = msg.id_range_end;
      // One id costs a quotactl per device: a long range would hold this
      // worker for hours, so only its first ids are asked.
      if (msg.id_range_start <= msg.id_range_end &&
          static_cast<uint64_t>(msg.id_range_end) - msg.id_range_start >= max_ids) {
        last = msg.id_range_start + (max_ids - 1);
        ZLOG_WARN(LogTopic::Quota, "Capped quota range. asked={}..{}, served={}..{}", msg.id_range_start,
                  msg.id_range_end, msg.id_range_start, last);
      }
      // The ids that fail are left out.
      (void)QuotaTk::requestQuotaForRange(&devices, msg.id_range_start, last, msg.type, records);
      break;
    }
    case QuotaQueryType_ID_LIST: {
      const std::list<uint32_t>& ids = msg.id_list.get();
      if (ids.size() > max_ids) {
        std::list<uint32_t> first(ids.begin(), std::next(ids.begin(), max_ids));
        ZLOG_WARN(LogTopic::Quota, "Capped quota id list. asked={}, served={}", ids.size(), first.size());
        // The ids that fail are left out.
        (void)QuotaTk::requestQuotaForList(&devices, &first, msg.type, records);
      } else {
        (void)QuotaTk::requestQuotaForList(&devices, &ids, msg.type, records);  // the ids that fail are left out
      }
      break;
    }
    default: break;
  }
  if (records->size() > max_records) {
    ZLOG_WARN(LogTopic::Quota, "Quota answer cut to the send buffer. records={}, sent={}", records->size(),
              max_records);
    records->resize(max_records);
  }
}

bool GetQuotaInfoMsgEx::Process(RespCtx& ctx) {
  GetQuotaInfoRespMsg answer;
  const QuotaQueryEnv* env = QuotaQueryEnv::Current();
  if (env == nullptr || !env->from_mgr || !env->from_mgr(ctx)) {
    ZLOG_LIMITED(LogTopic::Quota, LogWarn, "Refused quota info request from a peer that is no mgr. from={}",
                 ctx.peer_name());
    ctx.SendResponse(answer);
    return true;
  }
  const uint64_t room = ctx.send_buf_size > kAnswerOverhead ? ctx.send_buf_size - kAnswerOverhead : 0;
  int32_t support = 0;
  Collect(*env, *this, room / QuotaData::kWireSize, &support, &answer.records.own);
  answer.quota_inode_support = support;
  ctx.SendResponse(answer);
  return true;
}
