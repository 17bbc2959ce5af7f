// The statistics, monitoring, node information and debug handlers in the
// running daemon: their environments over the App's counters, collector,
// stores, queues and resync managers. Installed with the sync messages at
// start-up and cleared with them; main thread only.
#pragma once

class App;

void InstallStatsHandlers(App& app);
void UninstallStatsHandlers(App& app);
