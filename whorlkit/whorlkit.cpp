// The capture interface: state, the BMP header of the current sensor, and
// the capture flow from the module's frame to the bottom-up 8-bit BMP.
#include "whorlkit.h"

#include <chrono>
#include <cstring>

#include "fp_img_pre.h"
#include "fp_protocol.h"
#include "fp_usb_util.h"
#include "whorlkit_state.h"

// Gives the entry points unmangled C names and keeps them exported even when the library is built
// with hidden visibility.
#define WHORLKIT_EXPORT extern "C" __attribute__((visibility("default")))

int fpr_is_device_opened = 0;
// 1 while exchange() is talking to the module, 0 otherwise. waitWhileBusy() polls it before a new
// capture or a close.
std::atomic<int> isCmdHandling{0};
int fpr_maxWidth = 256, fpr_maxHeight = 360;
int fpr_startX = 0, fpr_startY = 0, fpr_curWidth = 256, fpr_curHeight = 360;
int fpr_curBright = 128, fpr_curContrast = 128;
std::uint8_t fpr_header[kHeaderSize];
std::uint8_t fpr_image_buf[kImageBufSize];
std::uint8_t fpr_cur_image_buf[kImageBufSize];
// Result of the last preprocessing run, where 0 means no finger. A capture whose exchange fails
// leaves the earlier value in place.
int fpr_rc_ext = 0;

// 256 x 360, 8 bits per pixel, 19686 pixels per metre (500 dpi), bottom-up.
const std::uint8_t fpr_head1[54] = {
    'B',  'M',  0x36, 0x6C, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x36, 0x04, 0x00, 0x00,
    0x28, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x68, 0x01, 0x00, 0x00, 0x01, 0x00,
    0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x68, 0x01, 0x00, 0xE6, 0x4C, 0x00, 0x00,
    0xE6, 0x4C, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

namespace {

constexpr std::uint16_t kVendor = 0xABCD, kProduct = 0x1234;

// Stores v low byte first, as BMP fields require: 92160 is 0x00016800 and becomes 00 68 01 00.
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Waits up to 500 ms for a running exchange, then takes the flag over. A
// monotonic clock: a wall-clock step must not stretch or cut the wait.
void waitWhileBusy() {
  const auto start = std::chrono::steady_clock::now();
  while (isCmdHandling.load() > 0) {
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(500))
      isCmdHandling.store(0);
  }
}

// Runs one command with p0 as its first parameter and returns cf_send_cmd()'s code, 3 meaning
// complete. The reply's parameters are then in rev_params and its data in g_cmd_data, until the
// next exchange overwrites them.
int exchange(std::uint8_t cmd, std::uint8_t p0, int need) {
  send_params[0] = p0;
  send_params[1] = send_params[2] = send_params[3] = 0;
  isCmdHandling.store(1);
  // Both lengths must be set before the send: the first sizes the data phase, and 0 in the second
  // means no data reports follow the command.
  g_need_data_len = need;
  g_download_len = 0;
  int rc = cf_send_cmd(cmd);
  isCmdHandling.store(0);
  return rc;
}

// Header (when asked) and the image rows bottom row first.
void writeOutput(std::uint8_t* out, bool header, const std::uint8_t* img) {
  const int w = fpr_maxWidth, h = fpr_maxHeight;
  if (header) {
    std::memcpy(out, fpr_header, kHeaderSize);
    out += kHeaderSize;
  }
  // With h = 360, output row 0 comes from image row 359. Rows need no padding because the widths
  // 256, 208 and 192 are all multiples of 4.
  for (int r = 0; r < h; ++r)
    std::memcpy(out + static_cast<std::size_t>(r) * w,
                img + static_cast<std::size_t>(h - 1 - r) * w, static_cast<std::size_t>(w));
}

// out must hold width * height bytes, plus kHeaderSize when header is set. Once the exchange has
// been tried, out is filled whatever the result; the two early returns leave it untouched.
int capture(std::uint8_t* out, bool header) {
  if (fpr_is_device_opened <= 0) return LIVESCAN_ERR_NOT_INIT;
  if (!out) return LIVESCAN_ERR_OTHER;
  waitWhileBusy();
  const int size = fpr_maxWidth * fpr_maxHeight;
  const int rc = exchange(0xCB, 1, size);
  if (rc != 3 || rev_params[0] == 1) {
    // A failed exchange is no frame; a module without an image, no finger.
    std::memset(fpr_image_buf, 255, sizeof fpr_image_buf);
    writeOutput(out, header, fpr_image_buf);
    // rc decides first, since after a failed exchange rev_params may still hold an earlier reply.
    return rc != 3 ? LIVESCAN_ERR_OTHER : LIVESCAN_ERR_NO_FINGER;
  }
  // Copied out because the preprocessing works in place and the next exchange reuses g_cmd_data.
  std::memcpy(fpr_image_buf, g_cmd_data, static_cast<std::size_t>(size));
  fpr_rc_ext = cf_image_preprocessE(fpr_image_buf, static_cast<std::uint16_t>(fpr_maxWidth),
                                    static_cast<std::uint16_t>(fpr_maxHeight));
  writeOutput(out, header, fpr_image_buf);
  return fpr_rc_ext != 0 ? LIVESCAN_OK : LIVESCAN_ERR_NO_FINGER;
}

}  // namespace

// Back to the 256 x 360 defaults with no device open. It releases nothing, so the handle must be
// closed beforehand.
void fpr_reinit() {
  fpr_is_device_opened = 0;
  fpr_curBright = fpr_curContrast = 128;
  fpr_startX = fpr_startY = 0;
  fpr_curWidth = fpr_maxWidth = 256;
  fpr_curHeight = fpr_maxHeight = 360;
  isCmdHandling.store(0);
}

WHORLKIT_EXPORT int LIVESCAN_Close(void) {
  if (fpr_is_device_opened > 0) {
    waitWhileBusy();
    // The bulk form does not carry this command; the release follows anyway.
    exchange(0xC9, 0, 0);
    // Comes after the exchange, which still needs the open handle.
    closeDevice();
    fpr_is_device_opened = 0;
  }
  fpr_reinit();
  return LIVESCAN_OK;
}

WHORLKIT_EXPORT int LIVESCAN_Init(void) {
  // Releases a device left open by an earlier call, so repeated initialisation is allowed.
  LIVESCAN_Close();
  // Grey palette of 256 four-byte entries behind the 54-byte header: 54 + 4 * 256 = 1078, which is
  // kHeaderSize.
  for (int i = 0; i < 256; ++i) {
    std::uint8_t* e = fpr_header + 54 + 4 * i;
    e[0] = e[1] = e[2] = static_cast<std::uint8_t>(i);
    e[3] = 0;
  }
  std::memcpy(fpr_header, fpr_head1, sizeof fpr_head1);
  std::memset(fpr_image_buf, 255, sizeof fpr_image_buf);
  std::memset(fpr_cur_image_buf, 255, sizeof fpr_cur_image_buf);
  fpr_is_device_opened = openDevice(kVendor, kProduct);
  if (fpr_is_device_opened <= 0) return LIVESCAN_ERR_NO_DEVICE;
  if (exchange(0xA1, 0, 0) != 3) return LIVESCAN_ERR_NO_DEVICE;
  if (rev_params[2] == 0) return LIVESCAN_ERR_OTHER;
  // High byte first: parameters 0x40 and 0x8B give 0x408B and select 208 x 288. An unlisted id
  // keeps 256 x 360. Any size added here must fit kImageBufSize, as capture() copies w * h bytes.
  const int id = rev_params[0] << 8 | rev_params[1];
  int w = 256, h = 360;
  if (id == 0x408B) {
    w = 208;
    h = 288;
  } else if (id == 0x408C) {
    w = h = 192;
  }
  fpr_maxWidth = fpr_curWidth = w;
  fpr_maxHeight = fpr_curHeight = h;
  fpr_startX = fpr_startY = 0;
  // Patches file size, width, height and image size over the 256 x 360 template; 192 x 192 gives
  // 36864 + 1078 = 37942 bytes. The positive height marks the rows as bottom-up, matching
  // writeOutput().
  put32(fpr_header + 2, static_cast<std::uint32_t>(w * h + kHeaderSize));
  put32(fpr_header + 18, static_cast<std::uint32_t>(w));
  put32(fpr_header + 22, static_cast<std::uint32_t>(h));
  put32(fpr_header + 34, static_cast<std::uint32_t>(w * h));
  return LIVESCAN_OK;
}

WHORLKIT_EXPORT int LIVESCAN_GetChannelCount(void) {
  return fpr_is_device_opened > 0 ? 1 : LIVESCAN_ERR_NOT_INIT;
}

WHORLKIT_EXPORT int LIVESCAN_GetMaxImageSize(int, int* pnWidth, int* pnHeight) {
  if (fpr_is_device_opened <= 0) return LIVESCAN_ERR_NOT_INIT;
  if (!pnWidth || !pnHeight) return LIVESCAN_ERR_OTHER;
  *pnWidth = fpr_maxWidth;
  *pnHeight = fpr_maxHeight;
  return LIVESCAN_OK;
}

// Sends nothing to the module; each image getter runs a whole capture itself.
WHORLKIT_EXPORT int LIVESCAN_BeginCapture(int) {
  return fpr_is_device_opened > 0 ? LIVESCAN_OK : LIVESCAN_ERR_NOT_INIT;
}

WHORLKIT_EXPORT int LIVESCAN_EndCapture(int) {
  return fpr_is_device_opened > 0 ? LIVESCAN_OK : LIVESCAN_ERR_NOT_INIT;
}

WHORLKIT_EXPORT int LIVESCAN_GetFPBmpData_Red(int, unsigned char* pBmpData) {
  return capture(pBmpData, true);
}

// Same bottom-up row order as the BMP, just without the header.
WHORLKIT_EXPORT int LIVESCAN_GetFPRawData(int, unsigned char* pRawData) {
  return capture(pRawData, false);
}
