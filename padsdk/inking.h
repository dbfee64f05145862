// Inking calls: the engine bound to the caller's buffer, pen samples
// forwarded with the pen-size pressure factor, and the point record. The
// helpers here are shared with the reader (clear key), ZQClearSign and
// ZQClose.
#pragma once

namespace zqkvo {

// Fill the bound surface with nBackColor; caller holds padLock.
void fillBackgroundLocked();

// Destroys the engine and forgets the bound buffer; caller holds padLock.
void destroyEngineLocked();

// Pressure factor of a pen size; `previous` when the size is below 1.
float penSizeFactor(float size, float previous);

}  // namespace zqkvo
