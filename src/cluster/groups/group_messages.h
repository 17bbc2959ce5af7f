// Start-up hook of the group commands: installs their handlers and answer
// classes in the daemon's factory over the framework's stand-ins. Called
// once by the application before any server uses the factory.
#pragma once

class NetMessageFactory;

void RegisterGroupMessages(NetMessageFactory& factory);
