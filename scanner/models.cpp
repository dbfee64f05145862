/*
 * Builds the command packets for each scanner product, sends them over USB and reads back raw
 * fingerprint images and the device description. There are three image roads: a generic one driven
 * by the record's product number, the Quorin one fixed to product 0x1024, and a message exchange
 * that fetches the image in small chunks. On the first two the capture command must succeed before
 * the upload command is sent. The description comes back in plain form for some products and
 * through a triple-DES key exchange for the rest. Transfers made directly here feed the same
 * failure counters as the transport.
 */
#include "models.h"

#include <mbedtls/des.h>
#include <mbedtls/platform_util.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "transport.h"

namespace {

const std::uint8_t kCapture9005[12] = {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF,
                                       0x01, 0x00, 0x03, 0x01, 0x00, 0x05};
const std::uint8_t kCapture2043[12] = {0xFF, 0xAA, 0x01, 0x00, 0x0C, 0x01,
                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x0C};
const std::uint8_t kCaptureGeneric[12] = {0xFF, 0xAA, 0x01, 0x00, 0x0C, 0x90,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x9D};
const std::uint8_t kUpload9005[12] = {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF,
                                      0x01, 0x00, 0x03, 0x0A, 0x00, 0x0E};
const std::uint8_t kUploadGeneric[12] = {0xFF, 0xAA, 0x01, 0x68, 0x01, 0x0A,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x62};
const std::uint8_t kUploadQuorin[12] = {0xFF, 0xAA, 0x01, 0x53, 0x00, 0x0A,
                                        0x00, 0x00, 0x00, 0x00, 0x00, 0x58};
// Its last byte is the XOR of bytes 0-9, unlike the builder's rule.
const std::uint8_t kRectParams[12] = {0xFF, 0xAA, 0x01, 0x01, 0x00, 0xA4,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0xF1};
const std::uint8_t kDescription[12] = {0xFF, 0xAA, 0x01, 0x04, 0x00, 0xA6,
                                       0x00, 0x00, 0x00, 0x00, 0x00, 0xA3};
// Ends in two zero bytes, unlike the builder's rule.
const std::uint8_t kDescription2043[12] = {0xFF, 0xAA, 0x01, 0x02, 0x00, 0x16,
                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
const std::uint8_t kKeyRequest[12] = {0xFF, 0xAA, 0x01, 0x00, 0x0C, 0xF0,
                                      0x00, 0x18, 0x00, 0x00, 0x00, 0xE5};

// Works on whole 8-byte blocks only, so callers pass a multiple of 8. A failed key setup skips the
// loop and a failed block ends it; both paths still reach the free, which clears the key schedule.
int des3(const std::uint8_t key[24], const std::uint8_t* in, int blocks_len, std::uint8_t* out,
         bool encrypt) {
  mbedtls_des3_context c;
  mbedtls_des3_init(&c);
  int rc = encrypt ? mbedtls_des3_set3key_enc(&c, key) : mbedtls_des3_set3key_dec(&c, key);
  for (int i = 0; rc == 0 && i < blocks_len; i += 8)
    rc = mbedtls_des3_crypt_ecb(&c, in + i, out + i);
  mbedtls_des3_free(&c);
  return rc;
}

// One transfer of the key exchange, counted like the transport's own.
int exchangeOut(libusb_device_handle* h, const std::uint8_t* p, int n) {
  int done = 0;
  // libusb takes one non-const buffer type for both directions; an OUT transfer only reads it,
  // hence the cast.
  int rc = libusb_bulk_transfer(h, EP_OUT, const_cast<std::uint8_t*>(p), n, &done, 1000);
  noteTransfer(sendFailedCnt, rc, h);
  return rc;
}

// Reads into buf; the bytes received, or a negative code. `exact` > 0: any
// other length counts as a failed receive.
int exchangeIn(libusb_device_handle* h, std::uint8_t ep, std::uint8_t* buf, int n,
               unsigned int timeout, int exact) {
  int got = 0;
  int rc = libusb_bulk_transfer(h, ep, buf, n, &got, timeout);
  // Has to come before noteTransfer, which would otherwise be told that a reply of the wrong
  // length was a success.
  if (rc >= 0 && exact > 0 && got != exact) rc = LIBUSB_ERROR_IO;
  noteTransfer(rcvFailedCnt, rc, h);
  return rc < 0 ? rc : got;
}

// Clears a buffer when the scope ends, so each early return in the key exchange wipes keys and
// replies without its own cleanup code.
struct Wipe {
  void* p;
  std::size_t n;
  ~Wipe() { mbedtls_platform_zeroize(p, n); }
};

// Three keys are chained: a random s travels encrypted under u1CommonSymKey, the scanner's 24-byte
// answer decrypted with s gives k2, and k2 decrypts the description. The order is fixed, since
// each step needs the result of the one before. Negative results are command or transfer failures;
// positive ones are 2, 3 or the scanner's own status byte.
int keyExchangeDescription(std::uint8_t* buf1024, libusb_device_handle* h) {
  if (!kSymKeyConfigured) return 2;  // no key in this build: the scanner cannot be read
  std::uint8_t s[24], e[24], k2[24], reply[64], enc[1024];
  Wipe ws{s, sizeof s}, we{e, sizeof e}, wk{k2, sizeof k2}, wr{reply, sizeof reply},
      wn{enc, sizeof enc};
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues until all 24 are filled.
  for (std::size_t got = 0; got < sizeof s;) {
    ssize_t r = getrandom(s + got, sizeof s - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return 2;
    got += static_cast<std::size_t>(r);
  }
  des3_ecb_encrypt(u1CommonSymKey, s, 24, e);
  if (controal_command(h) != 0) return -302;
  int rc = exchangeOut(h, kKeyRequest, 12);
  if (rc < 0) return rc;
  if (exchangeIn(h, EP_IN, reply, 64, 3000, 12) != 12) return 2;
  if (!DecodePackage(reply, 12)) return 3;
  if (reply[6] != 0) return reply[6];
  if (controal_command(h) != 0) return -302;
  rc = exchangeOut(h, e, 24);
  if (rc < 0) return rc;
  scanSleepMs(100);
  if (exchangeIn(h, EP_IN, reply, 24, 5000, 24) != 24) return 2;
  des3_ecb_decrypt(s, reply, 24, k2);
  if (controal_command(h) != 0) return -302;
  rc = exchangeOut(h, kDescription, 12);
  if (rc < 0) return rc;
  int n = exchangeIn(h, EP_IN, enc, 1024, 6000, 0);
  if (n < 0) return n;
  // Nothing, or a partial block, is no description: ask again.
  if (n == 0 || n % 8 != 0) return 2;
  // Only the n bytes received are written; the rest of buf1024 keeps what the caller had there.
  des3_ecb_decrypt(k2, enc, n, buf1024);
  return 0;
}

// A result of 1 or more from getResponseExt counts as success, so a reply shorter than length is
// accepted.
int plainDescription(std::uint8_t* buf, int length, const std::uint8_t* pkt,
                     libusb_device_handle* h, std::uint16_t pid) {
  if (controal_command(h) != 0) return -302;
  if (sendCommandExt(pkt, 12, pid, h) < 0) return -303;
  if (getResponseExt(buf, length, 5, h, pid) < 1) return -304;
  return 0;
}

}  // namespace

int des3_ecb_encrypt(const std::uint8_t key[24], const std::uint8_t* in, int length,
                     std::uint8_t* out) {
  // A length of 20 gives full = 16: two blocks go straight through, the last 4 bytes are padded to
  // 8, and 24 is returned. An exact multiple of 8 gains no extra block.
  if (length <= 0) return 0;
  int full = length / 8 * 8;
  if (des3(key, in, full, out, true) != 0) return -1;
  if (full == length) return length;
  std::uint8_t last[8] = {};
  std::memcpy(last, in + full, static_cast<std::size_t>(length - full));
  if (des3(key, last, 8, out + full, true) != 0) return -1;
  mbedtls_platform_zeroize(last, sizeof last);
  return full + 8;
}

int des3_ecb_decrypt(const std::uint8_t key[24], const std::uint8_t* in, int length,
                     std::uint8_t* out) {
  if (length < 0 || length % 8 != 0) return -1;
  return des3(key, in, length, out, false) == 0 ? length : -1;
}

int Bexolin_Capture_Image(BexDevRecord* rec, int t) {
  const std::uint8_t* pkt = rec->pid == 0x9005   ? kCapture9005
                            : rec->pid == 0x2043 ? kCapture2043
                                                 : kCaptureGeneric;
  if (controal_command(rec->handle) != 0) return -1000;
  if (sendCommandExt(pkt, 12, rec->pid, rec->handle) < 0) return -303;
  std::uint8_t reply[12];
  // The sum is made in 64 bits so that a huge t cannot overflow before the cap. The reply gets 5
  // seconds beyond the capture time: t = 10 waits 15, a negative t waits 5, and 86400 is the
  // ceiling.
  long long wait = static_cast<long long>(t < 0 ? 0 : t) + 5;
  if (getResponseExt(reply, 12, static_cast<int>(std::min<long long>(wait, 86400)), rec->handle,
                     rec->pid) < 1)
    return -304;
  return 0;
}

// buf must hold rec->image_size bytes. Run it only after a successful capture command, as
// getBexolinFpRawData does.
int Bexolin_Upload_rawData(std::uint8_t* buf, BexDevRecord* rec) {
  const std::uint8_t* pkt = rec->pid == 0x9005 ? kUpload9005 : kUploadGeneric;
  if (controal_command(rec->handle) != 0) return -302;
  if (sendCommandExt(pkt, 12, rec->pid, rec->handle) < 0) return -303;
  if (getResponseExt(buf, static_cast<int>(rec->image_size), 5, rec->handle, rec->pid) < 1)
    return -304;
  return 0;
}

int getBexolinFpRawData(std::uint8_t* image, BexDevRecord* rec, int t) {
  if (Bexolin_Capture_Image(rec, t) < 0) return -309;
  if (Bexolin_Upload_rawData(image, rec) < 0) return -310;
  return 0;
}

// A t of 0 or less leaves bytes 6 to 8 at zero; otherwise byte 6 is set and bytes 7 and 8 carry
// the time in milliseconds, high byte first. For t = 10 that is 10000 = 0x2710, sent as 0x27,
// 0x10.
int Bexolin_Quorin_Capture_Image(libusb_device_handle* h, int t) {
  if (t < 0) t = 0;
  std::uint8_t pkt[12] = {0xFF, 0xAA, 0x01, 0x00, 0x0C, 0x90, 0, 0, 0, 0, 0, 0};
  if (t != 0) {
    // Capping t before multiplying keeps the product within 32 bits.
    unsigned ms = static_cast<unsigned>(std::min(t, 86400)) * 1000u;
    pkt[6] = 0x01;
    pkt[7] = static_cast<std::uint8_t>(ms >> 8);
    pkt[8] = static_cast<std::uint8_t>(ms);
  }
  // Computed last because it covers the time bytes filled in above.
  pkt[11] = CmdGenCHK(pkt, 10);
  if (sendCommand(pkt, 12, 0x1024, h) < 0) return -303;
  std::uint8_t reply[12];
  if (getResponse(reply, 12, std::min(t, 86400) + 5, h, 0x1024) < 1) return -304;
  return fps_CheckResponse(reply);
}

int Bexolin_Quorin_Upload_rawData(std::uint8_t* buf, libusb_device_handle* h) {
  if (sendCommand(kUploadQuorin, 12, 0x1024, h) < 0) return -303;
  // A short raw image would leave part of the frame as zeros: not an image.
  if (getResponse(buf, static_cast<int>(kRawImageSize), 5, h, 0x1024) <
      static_cast<int>(kRawImageSize))
    return -304;
  return 0;
}

int getBexolinFpRawData_Quorin(std::uint8_t* buf, libusb_device_handle* h, int t) {
  if (Bexolin_Quorin_Capture_Image(h, t) < 0) return -309;
  if (Bexolin_Quorin_Upload_rawData(buf, h) < 0) return -310;
  return 0;
}

int Bexolin_Quorin_Rect_Param(std::uint8_t* buf256, libusb_device_handle* h) {
  if (sendCommand(kRectParams, 12, 0x1024, h) < 0) return -303;
  return getResponse(buf256, 256, 5, h, 0x1024) >= 1 ? 0 : -304;
}

// The image arrives in replies with 10 bytes before the data and 2 after it. Once the first
// capture message is acknowledged, each loop pass sends one GET RESPONSE and reads one reply; a
// bare 12-byte reply means another capture message is needed before more data comes.
int getBexolinFpKeyRawData(std::uint8_t* image, BexDevRecord* rec, int) {
  libusb_device_handle* h = rec->handle;
  // These are 8-bit and wrap from 255 to 0; a full 256 x 288 image takes more than 256 messages.
  // p1 is 0x80 in the first capture message and 0 in later ones.
  std::uint8_t counter = 0, p1 = 0x80, p2 = 0;
  auto sendCapture = [&] {
    const std::uint8_t msg[19] = {0x6F, 0x09, 0x00, 0x00, 0x00, 0x00, counter, 0x00, 0x00, 0x00,
                                  0x90, 0x0C, p1,   p2,   0x04, 0x00, 0x00,    0x1F, 0x46};
    ++counter;
    ++p2;
    p1 = 0x00;
    return exchangeOut(h, msg, sizeof msg);
  };
  std::uint8_t get_seq = 0;
  auto sendGetResponse = [&] {
    const std::uint8_t msg[15] = {0x6F, 0x05, 0x00, 0x00, 0x00, 0x00, get_seq, 0x00,
                                  0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00};
    // Stores the number for the next message, not this one, so the first two GET RESPONSE messages
    // both carry 1 and the third carries 2.
    get_seq = counter++;
    return exchangeOut(h, msg, sizeof msg);
  };
  std::uint8_t reply[256];
  if (sendCapture() < 0) return -303;
  get_seq = counter;
  if (exchangeIn(h, BULK_EP_IN_ADDR, reply, 12, 3000, 0) < 1) return -304;
  const std::uint32_t need = rec->image_size;
  std::uint32_t have = 0;
  int reads = 0, asked = 0;
  while (have < need) {
    // Bare replies add no data, so without this limit a scanner that sends nothing else would keep
    // the loop running.
    if (++asked > kMaxGetResponses) return -304;
    std::uint32_t missing = need - have;
    // A 204-byte read yields 192 image bytes. With 203 or fewer missing the read is cut to fit, at
    // most 215 bytes, still within reply.
    int size = missing > 203 ? 204 : static_cast<int>(missing + 12);
    if (sendGetResponse() < 0) return -304;
    // Each 25th read asks for 12 bytes only, which leads into the next capture message. For 73728
    // bytes that makes 384 data reads and 15 short ones; the closing message after the loop is the
    // 400th.
    if (++reads == 25) {
      reads = 0;
      size = 12;
    }
    int got = exchangeIn(h, BULK_EP_IN_ADDR, reply, size, 1000, 0);
    if (got == 12) {
      if (sendCapture() < 0) return -304;
      if (exchangeIn(h, BULK_EP_IN_ADDR, reply, 12, 1000, 0) < 1) return -304;
      continue;
    }
    // Below 12 the unsigned subtraction that follows would wrap to a huge length.
    if (got < 12) return -304;
    std::uint32_t data = std::min<std::uint32_t>(static_cast<std::uint32_t>(got - 12), missing);
    std::memcpy(image + have, reply + 10, data);
    have += data;
  }
  // The image is already complete here, but a failure of this closing exchange still fails the
  // capture.
  if (sendGetResponse() < 0) return -304;
  if (exchangeIn(h, BULK_EP_IN_ADDR, reply, 12, 3000, 0) < 1) return -304;
  return 0;
}

// A product number not listed goes to the key exchange, which returns 2 when no key is configured.
// For 0x2043 only 512 bytes are requested, so the buffer's second half is not filled.
int Bexolin_GetDeviceDescription(std::uint8_t* buf1024, libusb_device_handle* h,
                                 std::uint16_t pid) {
  switch (pid) {
    case 0x1023:
    case 0x1024:
    case 0x1124:
    case 0x7000:
      return plainDescription(buf1024, 1024, kDescription, h, pid);
    case 0x2043:
      return plainDescription(buf1024, 512, kDescription2043, h, pid);
    default:
      return keyExchangeDescription(buf1024, h);
  }
}
