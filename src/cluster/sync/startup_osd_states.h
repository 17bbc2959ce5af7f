// The local osds' states at start-up: the decision over the mgr's state
// download, and the check of osds that are new or come back without a
// last-ping record. Main thread, during the start-up sequence, before the
// state exchange runs.
#pragma once

#include <cstdint>
#include <functional>
#include <list>

class OsdStateStore;
class OsdStore;

// Starts the store's start-up wait, decides the local osds' states from the
// mgr's lists (`ids`, `reach`, `consistency`), writes the decisions back into
// the lists and replaces the state store's records with them.
void DecideStartupOsdStates(OsdStore& store, OsdStateStore& states, const std::list<uint16_t>& ids,
                            std::list<uint8_t>& reach, std::list<uint8_t>& consistency);

// Runs the store's new-osd resync check on every local osd; one osd's failed
// check (an exception) is logged and leaves the others checked. The pass
// waits for the group peers' answers at most the store's first wait in all,
// so a partner that is starting too (and serves nobody yet) holds the start
// that long only; what it leaves unanswered is asked again in the
// background. False when an osd has no path, without checking the osds
// after it, and when `stop` (checked before each osd) says so.
bool CheckAndSetNewOsdsResync(OsdStore& store, const std::function<bool()>& stop = {});
