// Handlers of the commands on this node's osds: the stat of an osd's file
// system (2031, any peer: read-only figures), and the mgr's add (1127),
// remove (1129), down (1135), up (1137) and unmap (1027). The mgr commands are
// taken only from a mgr address; anything else is refused with a WARN line,
// changes nothing and gets no answer. Each handler logs what it received,
// does its work, logs the outcome and answers exactly once; an exception of
// one request is caught there and answered as a failure.
#pragma once

#include <cstdint>
#include <string>

class App;
class NetMessageFactory;

// Enters the handlers in the daemon's factory (part of RegisterServedHandlers).
void RegisterOsdCmdHandlers(NetMessageFactory& factory);
// The App the handlers work on; until set (and after it is cleared) every
// command is refused: the stat answers 15 with zeros, the others nothing.
void SetOsdCmdApp(App* app);
void ClearOsdCmdApp(App* app);

// The space figures of a measured osd scaled by the full ratio, so the space
// above it counts as used: free loses (1 - ratio) x total, total becomes
// ratio x total, both truncated toward zero; free is at least 0.
void ScaleSpaceFigures(double full_ratio, int64_t* size_total, int64_t* size_free);
