// Handler of the mgr's map-osds command: enters each listed osd into the osd
// map as served by the named node and answers one result per osd (or only
// an AckMsg when the command asks for one). Accepted only from a mgr
// address. Runs on the UDP server's thread or a worker; the osd map locks
// itself per osd.
#pragma once

#include "cluster/maps/map_osds_msgs.h"

class MapOsdsMsgEx : public MapOsdsMsg {
 public:
  bool Process(RespCtx& ctx) override;
};
