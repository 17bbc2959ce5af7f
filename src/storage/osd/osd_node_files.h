// This node's name and numeric id as the osd directories keep them across
// restarts: "nodename" (its first line) and "nodeid" in the first osd's
// directory, and a "nodeid" written into each directory that has none once
// the mgr granted the id. Main thread, at start-up.
#pragma once

#include <cstdint>
#include <string>

class OsdStore;

// The name from the first osd's "nodename" file, else (when that gives none
// and `*name` is empty) the host name; the id from its "nodeid" file, 0 when
// there is none or it holds no number.
void ReadNodeIdentity(OsdStore& store, std::string* name, uint32_t* id);
// An existing file is left as it is, whatever it holds: the first
// directory's id wins and an administrator's file is never rewritten.
void WriteMissingNodeIdFiles(OsdStore& store, uint32_t id);
