// padprobe's own device layer: finds, opens and closes the sign pads and the
// pen displays and touch screens of vendor 0x0B57, reads their identity,
// switches the fingerprint pads' modes, hands decoded reports to registered
// callbacks from a reader thread, and forwards ink calls to padprobe's build
// of the ink engine. Results: 0 success, else the codes of GetErrorMessage.
#pragma once

#include <hidapi/hidapi.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ZQRectangle.h"

namespace padprobe {

inline constexpr std::uint16_t kVendorId = 0x0B57;

// One row of the model table (120 bytes).
struct DevInfoRow {
  std::uint32_t reportLength;  // bytes read per input report
  std::uint32_t category;
  char manufacturer[52];
  char model[32];
  std::uint16_t vendorId;
  std::uint16_t productId;
  std::uint32_t minX, minY, maxX, maxY;
  std::uint32_t pressureLevels;
  std::uint32_t signPad;  // 1 for the five sign pads
};
static_assert(sizeof(DevInfoRow) == 120);
static_assert(offsetof(DevInfoRow, manufacturer) == 8);
static_assert(offsetof(DevInfoRow, model) == 60);
static_assert(offsetof(DevInfoRow, vendorId) == 92);
static_assert(offsetof(DevInfoRow, productId) == 94);
static_assert(offsetof(DevInfoRow, maxX) == 104);
static_assert(offsetof(DevInfoRow, signPad) == 116);

inline constexpr int kModelRows = 16;
extern const DevInfoRow Dev_info_zq[kModelRows];

struct FprInfo {
  std::uint16_t vendorId, productId;
};
// Fingerprint modules; the row index is the type GetFprType reports.
extern const FprInfo g_pFpr_Info[3];

// A pen record: device units, pressure 0..1, status 1 touching, key 0 / 16
// (clear) / 32 (OK).
struct TOUCH_INFO {
  std::int32_t x;
  std::int32_t y;
  float pressure;
  std::int32_t status;
  std::int32_t key;
};
static_assert(sizeof(TOUCH_INFO) == 20);
static_assert(offsetof(TOUCH_INFO, pressure) == 8);
static_assert(offsetof(TOUCH_INFO, status) == 12);
static_assert(offsetof(TOUCH_INFO, key) == 16);

struct MULTITOUCH_INFO {
  std::int32_t count;  // the first `count` contacts are valid
  struct Contact {
    std::int32_t x, y, touching;  // touching: 128
  } contacts[5];
};
static_assert(sizeof(MULTITOUCH_INFO) == 64);
static_assert(offsetof(MULTITOUCH_INFO, contacts) == 4);

// The record GetDeviceInfo fills (162 bytes).
#pragma pack(push, 1)
struct DEVICE_INFO {
  char version[4];         // "1.4"
  std::uint8_t unused[8];  // not written
  char manufacturer[52];   // the model row from its manufacturer on
  char model[32];
  std::uint16_t vendorId;
  std::uint16_t productId;
  std::uint32_t minX, minY, maxX, maxY;
  std::uint32_t pressureLevels;
  std::uint32_t signPad;
  std::uint8_t identity[32];  // g_nSerial bytes
  char firmware[6];           // g_cFirmWareVersion
};
#pragma pack(pop)
static_assert(sizeof(DEVICE_INFO) == 162);
static_assert(offsetof(DEVICE_INFO, unused) == 4);
static_assert(offsetof(DEVICE_INFO, manufacturer) == 12);
static_assert(offsetof(DEVICE_INFO, model) == 64);
static_assert(offsetof(DEVICE_INFO, vendorId) == 96);
static_assert(offsetof(DEVICE_INFO, productId) == 98);
static_assert(offsetof(DEVICE_INFO, minX) == 100);
static_assert(offsetof(DEVICE_INFO, minY) == 104);
static_assert(offsetof(DEVICE_INFO, maxX) == 108);
static_assert(offsetof(DEVICE_INFO, maxY) == 112);
static_assert(offsetof(DEVICE_INFO, pressureLevels) == 116);
static_assert(offsetof(DEVICE_INFO, signPad) == 120);
static_assert(offsetof(DEVICE_INFO, identity) == 124);
static_assert(offsetof(DEVICE_INFO, firmware) == 156);

typedef int (*TouchInfoCallBack)(TOUCH_INFO);
typedef int (*MultiTouchInfoCallBack)(MULTITOUCH_INFO);

// ---- interface ------------------------------------------------------------

int GetDeviceStatus();
int OpenDevice();
int CloseDevice();
int GetDeviceInfo(DEVICE_INFO* info);
int SetMode(int mode);  // 1 sign, 2 fingerprint, 3 start
int GetFprType(int* type);
int RegisterTouchInfoCallBack(TouchInfoCallBack cb);
int UnregisterTouchInfoCallBack(TouchInfoCallBack cb);
int RegisterMultiTouchInfoCallBack(MultiTouchInfoCallBack cb);
int UnregisterMultiTouchInfoCallBack(MultiTouchInfoCallBack cb);
void GetErrorMessage(int code, char* text);  // text: at least 25 bytes

// Ink calls over padprobe's build of the engine.
void* ZQPenSet(int width, int height, unsigned char* buffer, int colour, int style, float size);
int ZQSetBkColor(void* handle, int colour);
int ZQClearSign();
void ZQBeginStroke(void* handle);
void ZQStrokePoint(void* handle, float x, float y, float pressure, ZQRectangle* changed);
void ZQEndStroke(void* handle, ZQRectangle* changed);

// ---- internal, exposed for the program and the tests -----------------------

int FindTolvaneTablet_Pid(std::uint16_t vendor, std::uint16_t product);
int GetCustumID();
void ZQGetErrorMessage(int code, char* text);  // text: at least 22 bytes
void get_random_bytes(unsigned char* buffer, int n);
void moveMousetoPrimary();
void disptchEvent(const TOUCH_INFO& record);
void dispatchMultiEvent(const MULTITOUCH_INFO& record);
void* reader_loop(void* unused);

// Module state.
extern std::atomic<int> g_uDevinfo_index;  // row of the device found, -1 none
extern std::atomic<float> g_fPenScale;     // pen-display pressure factor
extern std::atomic<bool> exit_flag;        // asks the reader to stop
extern char g_cFirmWareVersion[6];         // bcdDevice as "%02x%02x", low byte first
extern std::uint8_t g_bSerial[16];         // identity (11 bytes when read)
extern int g_nSerial;
inline constexpr float g_fPenSize = 0.6f;  // sign-pad pressure factor

// True while the reader thread of an open device runs; waitReaderEnded
// waits up to timeoutMs for it to end (true when it is not running).
bool readerRunning();
bool waitReaderEnded(int timeoutMs);

// The tool's hidapi entry points, under names of their own so that they
// never stand in for hidapi's functions of the same name.
// Opens the first listed device of `vendor` whose product matches (*product
// 0 = any). With `text`, the release number goes into it as "%02x%02x", low
// byte first, and *product is left alone; without, *product is written back.
hid_device* pp_hid_open(std::uint16_t vendor, std::uint16_t* product, char* text);
// Byte 0 is the report id and always sent. An interface with an interrupt
// OUT endpoint gets one interrupt transfer, others a Feature SET_REPORT
// (hidapi's fixed 1000 ms). Result: bytes sent, or -1.
int pp_hid_write(hid_device* device, const std::uint8_t* data, std::size_t length);
void pp_hid_close(hid_device* device);

struct usb_device_info {
  unsigned short vendor_id;
  unsigned short product_id;
  unsigned short release_number;
  unsigned char interface_class;
  usb_device_info* next;
};
// Every interface (and alternate setting) of class 0x00, 0x08 or 0xDC.
usb_device_info* pp_usb_enumerate();
void pp_usb_free_enumeration(usb_device_info* list);

}  // namespace padprobe
