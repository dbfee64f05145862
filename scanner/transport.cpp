/*
 * Frames scanner commands, moves them over USB bulk endpoints and checks the replies. An exchange
 * runs from EncodePackage through a sender and a reader to DecodePackage, and then to
 * fps_CheckResponse for the status. Bulk transfers in both directions report to noteTransfer,
 * whose counters are global rather than per device, and which may block for a restart before the
 * caller sees the error.
 */
#include "transport.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "scanstate.h"

namespace {

int vendorRequest(libusb_device_handle* h, std::uint16_t value) {
  unsigned char data[2] = {0x01, 0x02};
  // 0xC0 is a device-to-host vendor request, so data only receives; the last argument, 0, sets no
  // time limit.
  int rc = libusb_control_transfer(h, 0xC0, 0, value, 0, data, 2, 0);
  if (rc < 0) {
    std::fprintf(stderr, "Error during control transfer: %s\n", libusb_error_name(rc));
    return rc;
  }
  return 0;
}

bool listedProduct(std::uint16_t pid) {
  switch (pid) {
    case 0x1200:
    case 0x9005:
    case 0x2043:
    case 0x7000:
    case 0x1024:
    case 0x1124:
    case 0x2024:
    case 0x2021:
    case 0x2022:
    case 0x2023:
    case 0x1061:
      return true;
    default:
      return false;
  }
}

int bulkOut(libusb_device_handle* h, std::uint8_t ep, const std::uint8_t* pkt, int length,
            unsigned int timeout) {
  int done = 0;
  int rc = libusb_bulk_transfer(h, ep, const_cast<unsigned char*>(pkt), length, &done, timeout);
  noteTransfer(sendFailedCnt, rc, h);
  return rc < 0 ? rc : 0;
}

}  // namespace

int controlEP0(libusb_device_handle* h) { return vendorRequest(h, 0x0000); }
int controlRestartEP0(libusb_device_handle* h) { return vendorRequest(h, 0xFFFF); }
int controal_command(libusb_device_handle* h) { return controlEP0(h); }

void noteTransfer(std::uint32_t& counter, int rc, libusb_device_handle* h) {
  if (rc >= 0) {
    counter = 0;
    return;
  }
  if (++counter < 2) return;
  // Cleared before the restart, so the next restart again takes two failures in a row.
  counter = 0;
  controlRestartEP0(h);
  scanSleepMs(2000);
}

std::uint8_t CmdGenCHK(const std::uint8_t* p, int n) {
  std::uint8_t x = 0;
  for (int i = 0; i < n; ++i) x ^= p[i];
  return x;
}

int EncodePackage(std::uint8_t* buf, int type, std::uint16_t length, std::uint8_t cmd,
                  const std::uint8_t* params, int nparams) {
  if (!buf || (type != 1 && type != 2) || nparams < 0 || nparams > 4) return 0;
  buf[0] = 0xFF;
  buf[1] = 0xAA;
  buf[2] = static_cast<std::uint8_t>(type);
  buf[3] = static_cast<std::uint8_t>(length >> 8);
  buf[4] = static_cast<std::uint8_t>(length);
  buf[5] = cmd;
  for (int i = 0; i < nparams; ++i) buf[6 + i] = params ? params[i] : 0;
  buf[6 + nparams] = 0;
  // The XOR runs from the type to the last parameter, leaving out FF AA. Type 1, length 3, command
  // 0x10 without parameters gives 01^00^03^10 = 0x12, in a packet of 8 bytes.
  buf[7 + nparams] = CmdGenCHK(buf + 2, 4 + nparams);
  return 8 + nparams;
}

bool DecodePackage(const std::uint8_t* r, int length) {
  if (!r || length < 4 || r[0] != 0xFF || r[1] != 0xAA) return false;
  unsigned chk = (static_cast<unsigned>(r[length - 2]) << 8) | r[length - 1];
  // The checksum field is two bytes but the XOR only one, so a nonzero high byte fails. For 12
  // bytes, bytes 2 to 9 are summed and compared with bytes 10 and 11.
  return chk == CmdGenCHK(r + 2, length - 4);
}

int fps_CheckResponse(const std::uint8_t* reply) {
  // Needs at least 7 readable bytes; no length is checked here.
  switch (reply[6]) {
    case 0:
      return 0;
    case 1:
      return -400;
    case 2:
      return -401;
    case 3:
      return -402;
    case 4:
      return -403;
    case 5:
      return -404;
    default:
      return -110;
  }
}

int sendCommandExt(const std::uint8_t* pkt, int length, std::uint16_t, libusb_device_handle* h) {
  return bulkOut(h, EP_OUT, pkt, length, 5000);
}

int sendCommand(const std::uint8_t* pkt, int length, std::uint16_t pid, libusb_device_handle* h) {
  if (pid == 0x1023) return bulkOut(h, BULK_EP_OUT_ADDR_Tessel, pkt, length, 0);
  if (listedProduct(pid)) return bulkOut(h, BULK_EP_OUT_ADDR_Quorin, pkt, length, 5000);
  // An unlisted product gets 0 with nothing sent.
  return 0;
}

int getResponseExt(std::uint8_t* buf, int length, int t, libusb_device_handle* h, std::uint16_t) {
  if (length <= 0) return 0;
  std::memset(buf, 0, static_cast<std::size_t>(length));
  long long secs = t < 0 ? 0 : t;
  if (length < 4096) {
    int got = 0;
    // Short replies get 5 s on top of t: t = 2 waits up to 7000 ms.
    int rc = libusb_bulk_transfer(h, BULK_EP_IN_ADDR, buf, length, &got, timeoutMs(secs + 5));
    noteTransfer(rcvFailedCnt, rc, h);
    return rc < 0 ? rc : got;
  }
  int pos = 0;
  while (pos < length) {
    // A length of 10000 is read as 4096, 4096 and 1808 when chunks come full; a short chunk just
    // leaves more for later rounds. The time-out applies to each chunk, not to the whole read.
    int chunk = std::min(4096, length - pos);
    int got = 0;
    int rc = libusb_bulk_transfer(h, BULK_EP_IN_ADDR, buf + pos, chunk, &got, timeoutMs(secs));
    pos += std::clamp(got, 0, chunk);
    // A chunk that "succeeds" with nothing would never end the loop: it is
    // a failed read.
    if (rc >= 0 && got <= 0) rc = LIBUSB_ERROR_IO;
    noteTransfer(rcvFailedCnt, rc, h);
    if (rc < 0) return rc;
  }
  return pos;
}

int getResponse(std::uint8_t* buf, int length, int t, libusb_device_handle* h, std::uint16_t pid) {
  if (length <= 0) return 0;
  std::memset(buf, 0, static_cast<std::size_t>(length));
  // Other products read nothing, but their buffer has already been zeroed.
  if (!listedProduct(pid) && pid != 0x1023) return 0;
  int got = 0;
  int rc = libusb_bulk_transfer(h, BULK_EP_IN_ADDR, buf, length, &got, timeoutMs(t));
  noteTransfer(rcvFailedCnt, rc, h);
  return rc < 0 ? rc : got;
}
