// Buffers that a transport may have registered for one-sided transfers. A
// transport handed a buffer without a local key registers it itself and
// keeps that registration for the next transfer of the same span; memory
// freed and mapped again at the same address would then be moved through
// the old, pinned pages. The transports sit above this library, so the one
// that caches registrations installs its forget function here, and every
// owner of such a buffer (the workers' buffers) calls
// ForgetRegisteredBuffer before it frees the memory. Any thread may call both.
#pragma once

#include <cstdint>

using RegisteredBufferForgetFn = void (*)(const void* start, uint64_t len);

// Installs the function that drops what a transport holds of a buffer;
// null removes it.
void SetRegisteredBufferForget(RegisteredBufferForgetFn fn);

// Called by the owner of [start, start + len) before it frees that memory.
void ForgetRegisteredBuffer(const void* start, uint64_t len);
