// Start-up: makes the erasure-coded write handler the class of its opcode.
#pragma once

class NetMessageFactory;

void RegisterECWriteHandlers(NetMessageFactory& factory);
