#include "net/message/catalogue/record_answers.h"

#include "net/message/abstract_net_message_factory.h"
#include "net/message/catalogue/client_access_msgs.h"
#include "net/message/catalogue/mds_resp_msgs.h"
#include "net/message/catalogue/mds_resync_stats_msgs.h"
#include "net/message/catalogue/qos_msgs.h"
#include "net/message/catalogue/recycle_msgs.h"
#include "net/message/catalogue/set_project_id_resp_msg.h"
#include "net/message/catalogue/stat_resp_msgs.h"

namespace {

struct Entry {
  uint16_t opcode;
  NetMessageCreator make;
};

template <class T>
constexpr Entry Make() {
  return {T::kOpcode, &MakeNetMessage<T>};
}

const Entry kEntries[] = {
    Make<MkDirRespMsg>(),
    Make<MkFileRespMsg>(),
    Make<ListDirFromOffsetRespMsg>(),
    Make<LocateOwnerMDSRespMsg>(),
    Make<MkLocalDirRespMsg>(),
    Make<MovingFileInsertRespMsg>(),
    Make<SetDentryRespMsg>(),
    Make<MkFileWithPatternRespMsg>(),
    Make<MovingDentryInsertRespMsg>(),
    Make<GetMdsXAttrRespMsg>(),
    Make<CloseFileRespMsg>(),
    Make<CleanupRespMsg>(),
    Make<GetMdsResyncStatsRespMsg>(),
    Make<StatRespMsg>(),
    Make<BatchStatRespMsg>(),
    Make<SetProjectIDRespMsg>(),
    Make<ListQosInfoRespMsg>(),
    Make<GetAnalysisInfoRespMsg>(),
    Make<GetSlaDataRespMsg>(),
    Make<recycle::RecycleRespMsg>(),
    Make<recycle::RecycleMdsOpRespMsg>(),
    Make<recycle::RecycleDeleteFileRespMsg>(),
    Make<recycle::RecycleTaskOpRespMsg>(),
    Make<ReMkFileFromRecyclingRespMsg>(),
    Make<QueryGcDeletedProgressRespMsg>(),
    Make<ListClientAccessMapRespMsg>(),
    Make<ListCliAccessMapRespMsg>(),
    Make<ListLogAuditInfoRespMsg>(),
};

}  // namespace

void RegisterRecordAnswers(AbstractNetMessageFactory& f) {
  for (const auto& e : kEntries) f.RegisterResponse(e.opcode, e.make);
}

std::vector<uint16_t> RecordAnswerOpcodes() {
  std::vector<uint16_t> out;
  for (const auto& e : kEntries) out.push_back(e.opcode);
  return out;
}
