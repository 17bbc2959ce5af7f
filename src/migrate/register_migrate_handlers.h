// Start-up: makes the migration handlers the classes of their opcodes
// (9003, 9005, 9007, 2211).
#pragma once

class NetMessageFactory;

void RegisterMigrateHandlers(NetMessageFactory& factory);
