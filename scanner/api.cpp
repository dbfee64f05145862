// The library's exported interface: state checks, the device filter and
// geometry table, opening and closing, capture dispatch and error texts.
#include <libusb-1.0/libusb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bexvornprint.h"
#include "models.h"
#include "quality.h"
#include "rectify.h"
#include "scanstate.h"

// Finds supported scanners on the USB bus, opens one into a heap record that serves as the
// caller's handle, and captures images through it. BEXFPSCAN_GlobalInit has to succeed before the
// device calls, which share libusb's default context. An open scanner is held in three places, its
// record, g_records and ind, and releaseRecord clears them together. Opening also writes the
// endpoint addresses and the raw image size to module-wide variables. Captures branch by product
// id and reach the caller's buffer only after the whole read has succeeded.
#define BEX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr std::uint16_t kVendors[] = {0x28ED, 0x0453, 0x2010};
// Each product here has a row in kGeometry, and a new one needs a row too: BEXFPSCAN_OpenDevice
// does not look at the result of the geometry look-up, so without a row the record would keep its
// initial width and height.
constexpr std::uint16_t kProducts[] = {0x1200, 0x2043, 0x7000, 0x9005, 0x1023, 0x1124,
                                       0x1024, 0x2024, 0x2021, 0x2022, 0x2023, 0x1061};

struct Geometry {
  std::uint16_t pid;
  std::uint32_t model_code, width, height;
  std::uint8_t ep_in, ep_out;  // 0: the discovered endpoints stay
};
constexpr Geometry kGeometry[] = {
    {0x2043, 5, 256, 360, 0, 0},       {0x2021, 6, 192, 192, 0x81, 0x02},
    {0x2022, 7, 192, 256, 0x81, 0x02}, {0x2023, 8, 256, 288, 0x81, 0x02},
    {0x2024, 9, 256, 360, 0x81, 0x02}, {0x1023, 10, 256, 360, 0x81, 0x01},
    {0x1024, 11, 300, 400, 0, 0},      {0x1061, 12, 160, 160, 0x81, 0x02},
    {0x1124, 13, 300, 400, 0, 0},      {0x9005, 14, 256, 288, 0, 0},
    {0x7000, 16, 300, 400, 0, 0},      {0x1200, 17, 256, 288, 0, 0}};

// Records handed out and not yet closed, by slot; a pointer that is not
// here is no record of ours.
BexDevRecord* g_records[kMaxScanners] = {};

// Vendor and product are tested separately, so any listed vendor combined with any listed product
// counts as a scanner.
bool isScanner(const libusb_device_descriptor& d) {
  bool v = false, p = false;
  for (auto x : kVendors) v |= d.idVendor == x;
  for (auto x : kProducts) p |= d.idProduct == x;
  return v && p;
}

bool knownRecord(const BexDevRecord* rec) {
  // Free slots hold nullptr, so without this test a null handle would match one of them. The loop
  // below compares addresses without dereferencing, which lets a closed handle be turned down
  // before its fields are read.
  if (!rec) return false;
  for (auto* r : g_records)
    if (r == rec) return true;
  return false;
}

// The index-th scanner of a device list, or nullptr.
libusb_device* nthScanner(libusb_device** list, ssize_t n, int index,
                          libusb_device_descriptor* desc) {
  int seen = 0;
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device_descriptor d;
    if (libusb_get_device_descriptor(list[i], &d) != 0 || !isScanner(d)) continue;
    // The index counts scanners, not bus entries: with hub, scanner, mouse, scanner, index 1 gives
    // the fourth entry. The returned device belongs to the list, so the caller opens it before
    // freeing the list.
    if (seen++ == index) {
      *desc = d;
      return list[i];
    }
  }
  return nullptr;
}

int checkIndex(int index) {
  unsigned count = 0;
  if (BEXFPSCAN_GetDeviceCount(&count) != 0) return BEX_ERR_PARAM;
  // The sign is tested before the cast, as a negative index would turn into a large unsigned one.
  // The kMaxScanners bound keeps the index inside the slot arrays even when more scanners are
  // attached.
  if (index < 0 || static_cast<unsigned>(index) >= count || index >= kMaxScanners)
    return BEX_ERR_PARAM;
  return 0;
}

void discoverEndpoints(libusb_device* dev) {
  libusb_config_descriptor* cfg = nullptr;
  if (libusb_get_config_descriptor(dev, 0, &cfg) != 0 || !cfg) {
    std::printf("\n Couldn't retrieve descriptors");
    std::fflush(stdout);
    return;
  }
  for (int i = 0; i < cfg->bNumInterfaces; ++i) {
    const libusb_interface& itf = cfg->interface[i];
    for (int a = 0; a < itf.num_altsetting; ++a) {
      const libusb_interface_descriptor& alt = itf.altsetting[a];
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        std::uint8_t addr = alt.endpoint[e].bEndpointAddress;
        // Bit 0x80 of the address marks an IN endpoint. The walk covers every interface and
        // setting and the last one seen wins: 0x81, 0x02, 0x83 leaves EP_IN at 0x83 and EP_OUT at
        // 0x02.
        if (addr & 0x80) {
          BULK_EP_IN_ADDR = addr;
          EP_IN = addr;
        } else {
          EP_OUT = addr;
          BULK_EP_OUT_ADDR_Tessel = addr;
          BULK_EP_OUT_ADDR_Quorin = addr;
        }
      }
    }
  }
  libusb_free_config_descriptor(cfg);
}

int Get_ImageInfoByPIDVID(BexDevRecord* rec) {
  for (const auto& g : kGeometry) {
    if (g.pid != rec->pid) continue;
    rec->model_code = g.model_code;
    rec->width = g.width;
    rec->height = g.height;
    rec->resolution = 500;
    // A row with addresses replaces what discoverEndpoints found: product 0x1023 forces 0x81 and
    // 0x01, while 0x2043 has zeros and keeps the discovered pair.
    if (g.ep_in) {
      EP_IN = g.ep_in;
      EP_OUT = g.ep_out;
    }
    return 0;
  }
  return -1;
}

void* DevAlgCreateCtx() { return std::calloc(1, 256); }
void DevAlgFreeCtx(void* ctx) { std::free(ctx); }

// Releases an opened record: context, slot, USB handle, memory.
void releaseRecord(BexDevRecord* rec) {
  if (rec->alg_ctx) DevAlgFreeCtx(rec->alg_ctx);
  if (rec->index >= 0 && rec->index < kMaxScanners) {
    // The slot is emptied before the handle is closed, so ind does not name a closed handle, and
    // the index can be opened again.
    ind[rec->index] = ScanSlot{};
    if (g_records[rec->index] == rec) g_records[rec->index] = nullptr;
  }
  if (rec->handle) libusb_close(rec->handle);
  delete rec;
}

struct ErrorText {
  int code;
  const char* text;
};
constexpr ErrorText kErrors[] = {{0, "OK"},
                                 {10, "Parameter memory allocation is empty."},
                                 {-100, "No Device."},
                                 {-103, "Device not open."},
                                 {-104, "Capture image failed."},
                                 {-105, "Device initialization failed."},
                                 {-106, "Device is already open."},
                                 {-107, "Get device list failed."},
                                 {-108, "Get device infomation failed."},
                                 {-109, "Open device failed."},
                                 {-114, "Get device hardware infomation failed."},
                                 {-115, "Set Led status failed."},
                                 {-116, "Get Led status failed."},
                                 {-200, "Algorithm initialization failed."},
                                 {-211, "Iamge quality is too low."},
                                 {-220, "Algorithm not initialized."},
                                 {-221, "Extracting feature data failed."},
                                 {-222, "Getting template data failed."},
                                 {-240, "RAW to BMP failed."},
                                 {-900, "Parameters Error!"},
                                 {-904, "SDK inited done."},
                                 {-905, "SDK not initialized."}};

}  // namespace

BEX_EXPORT int BEXFPSCAN_GlobalInit(void) {
  // Initialisation is not counted: a second call is refused, and one BEXFPSCAN_GlobalFree ends the
  // session whatever the number of attempts.
  if (nScanInit == 1) return BEX_ERR_INITED;
  if (libusb_init(nullptr) != 0) return BEX_ERR_INIT;
  nScanInit = 1;
  return 0;
}

// Handles still held by callers are dead after this call, because their records are deleted here
// along with the slots.
BEX_EXPORT int BEXFPSCAN_GlobalFree(void) {
  if (nScanInit != 1) return BEX_ERR_NOT_INITED;
  // Devices left open would outlive the context they belong to.
  for (auto*& rec : g_records)
    if (rec) releaseRecord(rec);
  libusb_exit(nullptr);
  nScanInit = 0;
  return 0;
}

BEX_EXPORT int BEXFPSCAN_GetDeviceCount(unsigned int* count) {
  if (!count) return BEX_ERR_NULL_POINTER;
  *count = 0;
  if (nScanInit != 1) return BEX_ERR_NOT_INITED;
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(nullptr, &list);
  // An empty list is reported as an error too, but it was allocated and has to be freed; on a
  // negative result libusb hands out no list.
  if (n <= 0) {
    if (n == 0) libusb_free_device_list(list, 1);
    return BEX_ERR_DEVICE_LIST;
  }
  unsigned found = 0;
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device_descriptor d;
    if (libusb_get_device_descriptor(list[i], &d) == 0 && isScanner(d)) ++found;
  }
  libusb_free_device_list(list, 1);
  *count = found;
  return 0;
}

BEX_EXPORT int BEXFPSCAN_OpenDevice(BEXDEV_HANDLE* device, int index) {
  if (nScanInit != 1) return BEX_ERR_NOT_INITED;
  if (!device) return BEX_ERR_NULL_POINTER;
  // The caller must set the handle to null before the first call, since any other value is taken
  // as a device already open.
  if (*device) return BEX_ERR_ALREADY_OPEN;
  if (int rc = checkIndex(index)) return rc;
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(nullptr, &list);
  if (n < 0) return BEX_ERR_PARAM;
  libusb_device_descriptor desc;
  libusb_device* dev = nthScanner(list, n, index, &desc);
  if (!dev) {
    libusb_free_device_list(list, 1);
    return BEX_ERR_PARAM;
  }
  auto* rec = new (std::nothrow) BexDevRecord{};
  if (!rec) {
    libusb_free_device_list(list, 1);
    return BEX_ERR_OPEN;
  }
  rec->vendor_words[0] = 1;
  rec->index = index;
  rec->vid = desc.idVendor;
  rec->pid = desc.idProduct;
  // Refuses a second opening of the same index even when the caller passes a fresh null handle.
  if (ind[index].opened == 1) {
    delete rec;
    libusb_free_device_list(list, 1);
    return BEX_ERR_ALREADY_OPEN;
  }
  // Runs before the geometry look-up, whose fixed addresses must be able to override the
  // discovered ones.
  discoverEndpoints(dev);
  if (libusb_open(dev, &rec->handle) != 0) {
    delete rec;
    libusb_free_device_list(list, 1);
    return BEX_ERR_OPEN;
  }
  // The slot is filled before the description is read, because BEXFPSCAN_GetDeviceDescription
  // borrows the handle of an opened slot and would otherwise open the device a second time. From
  // here on a failure goes through fail, which undoes the registration as well.
  ind[index] = ScanSlot{rec->handle, 1};
  g_records[index] = rec;
  auto fail = [&](int code) {
    releaseRecord(rec);
    libusb_free_device_list(list, 1);
    return code;
  };
  rec->alg_ctx = DevAlgCreateCtx();
  if (!rec->alg_ctx) return fail(BEX_ERR_ALG_INIT);
  rec->vendor_words[1] = 1;
  Get_ImageInfoByPIDVID(rec);
  // Zero-filled because products 0x1200 and 0x9005 succeed without writing a description; their
  // model number then comes out as 0.
  std::uint8_t description[256] = {};
  if (BEXFPSCAN_GetDeviceDescription(index, description) != 0) return fail(BEX_ERR_DESCRIPTION);
  MODULE_RAWIMGSIZE = rec->width * rec->height;
  rec->resolution = 500;
  // Low byte first: bytes 0x34 and 0x12 at offsets 100 and 101 give 0x1234.
  rec->model_number = static_cast<std::uint16_t>(description[100] | (description[101] << 8));
  rec->image_size = rec->width * rec->height;
  if (isQuorin(rec->pid)) {
    std::uint8_t params[256];
    // Read once at opening and kept in the record, where each later capture takes them for
    // rectification.
    if (Bexolin_Quorin_Rect_Param(params, rec->handle) < 0) return fail(BEX_ERR_RECT_PARAMS);
    std::memcpy(rec->rect_params, params, sizeof params);
  }
  *device = rec;
  libusb_free_device_list(list, 1);
  return 0;
}

BEX_EXPORT int BEXFPSCAN_CloseDevice(BEXDEV_HANDLE* device) {
  if (nScanInit != 1) return BEX_ERR_NOT_INITED;
  // Closing twice through the same variable returns BEX_ERR_NOT_OPEN, as the first close sets it
  // to null.
  if (!device || !knownRecord(*device)) return BEX_ERR_NOT_OPEN;
  releaseRecord(*device);
  *device = nullptr;
  return 0;
}

BEX_EXPORT int BEXFPSCAN_GetImageInfo(BEXDEV_HANDLE device, int* width, int* height,
                                      int* resolution) {
  if (nScanInit != 1) return BEX_ERR_NOT_INITED;
  if (!knownRecord(device)) return BEX_ERR_NOT_OPEN;
  if (!width || !height || !resolution) return BEX_ERR_NULL_POINTER;
  *width = static_cast<int>(device->width);
  *height = static_cast<int>(device->height);
  *resolution = 500;
  return 0;
}

// The image buffer must hold width times height bytes, for example 256 x 360 = 92160 for product
// 0x2043.
BEX_EXPORT int BEXFPSCAN_CaptureRawData(BEXDEV_HANDLE device, int timeout_s, unsigned char* image) {
  if (nScanInit != 1) return BEX_ERR_NOT_INITED;
  if (!knownRecord(device)) return BEX_ERR_NOT_OPEN;
  if (!image) return BEX_ERR_NULL_POINTER;
  BexDevRecord* rec = device;
  const std::size_t size = rec->image_size;
  // The size is the length of the copies into last_image, so one that does not fit is refused
  // before the device is read.
  if (size == 0 || size > sizeof rec->last_image) return BEX_ERR_CAPTURE;
  int t = timeout_s < 0 ? 0 : timeout_s;
  if (isQuorin(rec->pid)) {
    auto* raw = static_cast<std::uint8_t*>(std::malloc(kRawImageSize));
    auto* out = static_cast<std::uint8_t*>(std::calloc(sizeof rec->last_image, 1));
    // If either allocation failed the read is skipped with -1, and the frees below accept the null
    // pointer.
    int rc = raw && out ? getBexolinFpRawData_Quorin(raw, rec->handle, t) : -1;
    if (rc == 0)
      rc = FPDEV_ReadFM_ImgRectifyWithInWH_MCU(raw, 800, 600, out, rec->rect_params,
                                               static_cast<int>(rec->width),
                                               static_cast<int>(rec->height));
    // Both copies wait for success, so a failed capture leaves the caller's buffer and the last
    // good image unchanged.
    if (rc == 0) {
      std::memcpy(rec->last_image, out, size);
      std::memcpy(image, out, size);
    }
    std::free(raw);
    std::free(out);
    // Read and rectification failures are merged into one code here, while the other products
    // return their reader's code as it is.
    return rc == 0 ? 0 : BEX_ERR_CAPTURE;
  }
  auto* buf = static_cast<std::uint8_t*>(std::calloc(size, 1));
  if (!buf) return BEX_ERR_CAPTURE;
  int rc =
      rec->pid == 0x1200 ? getBexolinFpKeyRawData(buf, rec, t) : getBexolinFpRawData(buf, rec, t);
  if (rc == 0) {
    std::memcpy(rec->last_image, buf, size);
    std::memcpy(image, buf, size);
  }
  std::free(buf);
  return rc;
}

BEX_EXPORT int BEXFPSCAN_ImgQuality(int width, int height, unsigned char* image, int* score) {
  if (!image || !score) return BEX_ERR_NULL_POINTER;
  *score = 0;
  *score = BexEx_GetQuality(width, height, image);
  return 0;
}

// The description buffer must have room for 256 bytes: 107 are copied from the device's answer and
// the other 149 are set to zero.
BEX_EXPORT int BEXFPSCAN_GetDeviceDescription(int index, unsigned char* description) {
  if (nScanInit != 1) return BEX_ERR_NOT_INITED;
  if (!description) return BEX_ERR_NULL_POINTER;
  if (int rc = checkIndex(index)) return rc;
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(nullptr, &list);
  if (n < 0) return BEX_ERR_PARAM;
  libusb_device_descriptor desc;
  libusb_device* dev = nthScanner(list, n, index, &desc);
  if (!dev) {
    libusb_free_device_list(list, 1);
    return BEX_ERR_PARAM;
  }
  libusb_device_handle* h = nullptr;
  // An opened slot lends its handle, which must stay open for its owner; only a handle opened here
  // is closed at the end.
  bool own = ind[index].opened != 1;
  if (!own) {
    h = ind[index].handle;
  } else if (libusb_open(dev, &h) != 0) {
    libusb_free_device_list(list, 1);
    return BEX_ERR_OPEN;
  }
  libusb_free_device_list(list, 1);
  int rc = 0;
  if (desc.idProduct != 0x1200 && desc.idProduct != 0x9005) {
    auto* buf = static_cast<std::uint8_t*>(std::calloc(1024, 1));
    rc = buf ? Bexolin_GetDeviceDescription(buf, h, desc.idProduct) : -1;
    // A failed read is tried once more, on a cleared buffer so that nothing of the first attempt
    // remains in it.
    if (buf && rc != 0) {
      std::memset(buf, 0, 1024);
      rc = Bexolin_GetDeviceDescription(buf, h, desc.idProduct);
    }
    if (rc == 0) {
      std::memcpy(description, buf, 107);
      std::memset(description + 107, 0, 256 - 107);
    } else {
      rc = BEX_ERR_DESCRIPTION;
    }
    std::free(buf);
  }
  if (own) libusb_close(h);
  return rc;
}

BEX_EXPORT int BEXFPSCAN_GetErrorInfo(int code, char* text) {
  if (!text) return BEX_ERR_NULL_POINTER;
  // The text buffer must hold 256 bytes. Clearing them all and copying at most 255 keeps the
  // result NUL-terminated.
  std::memset(text, 0, 256);
  const char* msg = "Illegal Error.";
  for (const auto& e : kErrors)
    if (e.code == code) msg = e.text;
  std::strncpy(text, msg, 255);
  return 0;
}
