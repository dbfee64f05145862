// Module state of the device layer shared by its own files (not part of the
// interface).
#pragma once

#include <hidapi/hidapi.h>

#include <mutex>

namespace padprobe {

// One lock covers every use of hDev outside the reader's own reads: open,
// close, the mode calls and the identity read. The reader takes it to close
// the handle on a removal, so a handle is never closed under another thread.
extern std::mutex g_devLock;
extern hid_device* hDev;
extern int g_openRow;  // model row of the open device, -1 none

// Called by the reader as it ends.
void readerFinished();

}  // namespace padprobe
