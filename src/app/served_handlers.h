// Every handler and answer class the daemon serves, entered in its one
// message factory in one place. The App calls it once, right after it builds
// the factory and before any receiver (UDP server, listener, MsgLib caller)
// runs, so no registration ever races with CreateMessage; tests call it the
// same way to see the factory the running daemon has. Main thread only.
#pragma once

class App;
class NetMessageFactory;

void RegisterServedHandlers(NetMessageFactory& factory);

// The answers of the start-up syncs and the handlers of the mgr's quota,
// link and osd-state notices (part of the above; app_sync_messages.cc).
void RegisterAppSyncHandlers(NetMessageFactory& factory);

// The configuration query and the mgr's refresh notice (part of the above;
// app_config_messages.cc). Both find the App set here; without one they are
// refused.
void RegisterAppConfigHandlers(NetMessageFactory& factory);
void SetConfigMessagesApp(App* app);
// Empties the slot only when it still holds `app`.
void ClearConfigMessagesApp(App* app);

// The NIC refresh order and status dump (app_nic.cc).
void RegisterNicHandlers(NetMessageFactory& factory);

// The mgr's osd block request of a master switch (app_switch_master.cc);
// without an App set here it is refused.
void RegisterSwitchMasterHandlers(NetMessageFactory& factory);
void SetSwitchMasterApp(App* app);
// Empties the slot only when it still holds `app`.
void ClearSwitchMasterApp(App* app);
