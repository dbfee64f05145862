/*
 * Stateless rules turn an SDK status into a reply code and text, and a pad's product id into an
 * aspect ratio, correcting the caller's height in place.
 */
#include "signparams.h"

namespace inkserve {

StatusText deviceStatusText(int sdkResult) {
  switch (sdkResult) {
    case 1:
      return {0, "Find Device Succeed!"};
    case -6:
      return {-101, "Libusb init error!"};
    case -2:
      return {-102, "No Device!"};
    default:
      return {-20, ""};
  }
}

std::string fitAspectRatio(uint16_t pid, int nWidth, int& nHeight) {
  // Masking out bit 3 accepts 0x8807 and 0x880F alike. The quotient is an integer, so 1001 by 500
  // still passes as 2:1.
  if (pid == 0x8420 || (pid & ~0x8u) == 0x8807) {
    // A zero or negative height cannot be divided by; it is refitted.
    if (nHeight <= 0 || nWidth / nHeight != 2) nHeight = nWidth / 2;
    return ",\"aspectRatio\":\"2:1\"";
  }
  if (pid == 0x8421 || pid == 0x8816) {
    const float ratio = 1.6666666f;
    if (nHeight <= 0 || float(nWidth) / float(nHeight) != ratio)
      nHeight = int(float(nWidth) / ratio);
    return ",\"aspectRatio\":\"5:3\"";
  }
  return ",\"aspectRatio\":\"\"";
}

}  // namespace inkserve
