#include "net/message/catalogue/gds_info.h"

#include "common/log_rate_limit.h"
#include "common/logger.h"

void GdsInfo::WarnTooManyBuffers(uint64_t dma_count) {
  ZLOG_FN_LIMITED(LogTopic::General, LogWarn, "Encode", "Received a request for={} buffers, maximum is={}",
                  dma_count, kMaxBuffers);
}

void GdsInfo::dump_all() const {
  Logger* l = Logger::logger_.get();
  if (l == nullptr || l->GetLogLevel(LogTopic::General) != LogCtx) return;
  l->Log(LogTopic::General, LogCtx, "dump_all", __LINE__,
         fmt::format("dma_count={} tag={} key={}\n", dma_count, static_cast<int32_t>(tag), key).c_str());
  l->Log(LogTopic::General, LogCtx, "dump_all", __LINE__,
         fmt::format("rdma with dma_count={} tag={} key={} total_size={}", dma_count, static_cast<int32_t>(tag),
                     key, total_size())
             .c_str());
  l->Log(LogTopic::General, LogCtx, "dump_all", __LINE__, "End\n");
}
