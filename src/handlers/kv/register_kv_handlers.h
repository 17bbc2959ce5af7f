// Enters the KV maintenance handlers in the daemon's message factory; called
// once by RegisterServedHandlers, on the main thread, before any receiver runs.
#pragma once

class NetMessageFactory;

void RegisterKVMaintenanceHandlers(NetMessageFactory& factory);
