// This node's name and numeric id as the osd directories keep them across
// restarts: "nodename" (its first line) and "nodeid" in the first osd's
// directory, and a "nodeid" written into each directory that has none once
// the mgr granted the id; each osd directory's "osdname" and "osdid" and the
// osds opened under the ids the mgr grants. Main thread, at start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class OsdStore;

// The name from the first osd's "nodename" file, else (when that gives none
// and `*name` is empty) the host name; the id from its "nodeid" file, 0 when
// there is none or it holds no number.
void ReadNodeIdentity(OsdStore& store, std::string* name, uint32_t* id);
// An existing file is left as it is, whatever it holds: the first
// directory's id wins and an administrator's file is never rewritten.
void WriteMissingNodeIdFiles(OsdStore& store, uint32_t id);

// Asks the mgr for the id of the osd in `dir` named `string_id`, whose
// "osdid" file gave `osd_id` (0: none); true with the granted id in *new_id.
using ReserveOsdFn =
    std::function<bool(const std::string& dir, const std::string& string_id, uint16_t osd_id, uint16_t* new_id)>;
// For each configured directory in order: its name (made and written when
// there is none) and id file, the reservation, an "osdid" file written for
// an osd that had none, and the osd opened under the granted id whatever the
// file holds. False at the first directory whose id file names an id but
// whose name is empty, whose reservation fails or which cannot be opened;
// throws InvalidConfigException when a file cannot be written.
bool RegisterOsdDirs(OsdStore& store, uint32_t node_id, const ReserveOsdFn& reserve);
