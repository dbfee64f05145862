// Reader thread of an open pad: reads the pad's input reports, decodes them
// and queues the pen packets for ZQPacketGet. Its thread object and state
// live in sdkstate.h.
#pragma once

#include <chrono>
#include <cstdint>

namespace zqkvo {

// The reader thread's body.
void ReadThread(std::uint16_t pid);

// Its start handshake with ZQInit: the number of readers started so far, and
// a wait until that number has moved past `before`.
unsigned readerStarts();
bool waitReaderStarted(unsigned before, std::chrono::milliseconds timeout);

}  // namespace zqkvo
