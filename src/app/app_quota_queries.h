// The mgr's usage queries (2097, 2125) in the running daemon: their
// environment over the App's osd store, maps, gates and request calls.
// Installed by the sync objects at start-up and cleared with them.
#pragma once

class App;
struct QuotaQueryEnv;

void InstallQuotaQueries(App& app, QuotaQueryEnv* env);
void UninstallQuotaQueries();
