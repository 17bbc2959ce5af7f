// Every handler and answer class the daemon serves, entered in its one
// message factory in one place. The App calls it once, right after it builds
// the factory and before any receiver (UDP server, listener, MsgLib caller)
// runs, so no registration ever races with CreateMessage; tests call it the
// same way to see the factory the running daemon has. Main thread only.
#pragma once

class NetMessageFactory;

void RegisterServedHandlers(NetMessageFactory& factory);

// The answers of the start-up syncs and the handlers of the mgr's quota,
// link, osd-state and master-switch notices (part of the above;
// app_sync_messages.cc).
void RegisterAppSyncHandlers(NetMessageFactory& factory);
