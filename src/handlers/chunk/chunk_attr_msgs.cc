#include <fmt/format.h>

#include "handlers/chunk/set_local_attr_msg.h"
#include "handlers/chunk/set_local_project_id_msg.h"
#include "handlers/chunk/trunc_local_file_msg.h"

std::string SetLocalAttrMsg::ToStr() const {
  return fmt::format("eid={} peid={} osd={} valid_attrs={} chunk_size={}", eid, path_info.parentEntryId, osd,
                     valid_attrs, chunk_size);
}

std::string SetLocalProjectIDMsg::ToStr() const {
  return fmt::format("eid={} peid={} osd={} proj={}", eid, path_info.parentEntryId, osd, proj);
}

std::string TruncLocalFileMsg::ToStr() const {
  return fmt::format("eid={} peid={} osd={} fsize={} user={} group={} proj={}", eid, path_info.parentEntryId, osd,
                     fsize, user, group, proj);
}
