#include "net/message/catalogue/catalogue_responses.h"

#include "net/message/abstract_net_message_factory.h"
#include "net/message/catalogue/cluster_map_resp_msgs.h"
#include "net/message/catalogue/osd_cmd_msgs.h"
#include "net/message/catalogue/pool_resp_msgs.h"
#include "net/message/catalogue/registration_msgs.h"
#include "net/message/catalogue/tiering_stat_msgs.h"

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
    Make<GetNodeCapacityPoolsRespMsg>(),
    Make<GetOsdMappingsRespMsg>(),
    Make<RegisterNodeRespMsg>(),
    Make<GetMirrorGroupsRespMsg>(),
    Make<GetOsdStatesRespMsg>(),
    Make<GetStatesAndMirrorGroupsRespMsg>(),
    Make<AddPoolRespMsg>(),
    Make<GetPoolRespMsg>(),
    Make<RemovePoolRespMsg>(),
    Make<MapZonesRespMsg>(),
    Make<GetZoneMappingsRespMsg>(),
    Make<GetStandbyGroupsRespMsg>(),
    Make<GetRealMirrorGroupsRespMsg>(),
    Make<GetGroupsSnapshotRespMsg>(),
    Make<GetOsdCapacityReportRespMsg>(),
    Make<GetECGroupsRespMsg>(),
    Make<StatOsdPathRespMsg>(),
    Make<ListTieringFileStatisticRespMsg>(),
    Make<ListS3TieringRecoverStatRespMsg>(),
    Make<S3TieringStatRespMsg>(),
    Make<GetS3TieringResyncDataRespMsg>(),
};

}  // namespace

void RegisterCatalogueResponses(AbstractNetMessageFactory& factory) {
  for (const auto& e : kEntries) factory.RegisterResponse(e.opcode, e.make);
}

std::vector<uint16_t> CatalogueResponseOpcodes() {
  std::vector<uint16_t> out;
  for (const auto& e : kEntries) out.push_back(e.opcode);
  return out;
}
