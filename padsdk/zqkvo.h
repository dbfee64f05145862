/* libzqkvo: the sign-pad SDK.
 *
 * Flat function interface; every call returns an int result, 1 for success
 * and a negative ZQ_ERR_* code for a failure. Every buffer belongs to the
 * caller. State is process-global: one pad at a time.
 */
#ifndef ZQKVO_H
#define ZQKVO_H

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
enum {
  ZQ_OK = 1,
  ZQ_NOT_READY = 0,
  ZQ_ERR_NOT_OPEN = -1,
  ZQ_ERR_NO_DEVICE = -2,
  ZQ_ERR_BUFFER_SMALL = -3,
  ZQ_ERR_OPEN = -4,
  ZQ_ERR_THREAD = -5,
  ZQ_ERR_USB_INIT = -6,
  ZQ_ERR_REINIT = -7,
  ZQ_ERR_PARAM = -8,
  ZQ_ERR_COMM = -10,
  ZQ_ERR_VALUE = -11,
  ZQ_ERR_FILE_OPEN = -12,
  ZQ_ERR_OTHER = -13,
  ZQ_ERR_SEND = -14
};

/* Pen packet, 16 bytes. status: 1 pen touching, 0 pen up or hovering,
 * 16 the pad's clear key, 32 its OK key. x and y in image pixels, pressure
 * 0..1. Key packets carry x = y = pressure = 0. */
typedef struct tagZQPACKET {
  int status;
  float x;
  float y;
  float pressure;
} tagZQPACKET;

/* Device information, filled by ZQGetDeviceInfo. The caller zero-fills it:
 * the identity text is left untouched when no identity could be read. */
typedef struct tagZQDEVINFO {
  unsigned short wVendorId;   /* 0x0B57 */
  unsigned short wProductId;
  unsigned short wSizeX;      /* per-model size pair */
  unsigned short wSizeY;
  unsigned short wPressure;   /* pressure levels, 1024 */
  char szSerial[33];          /* identity as lower-case hex text, NUL-terminated */
} tagZQDEVINFO;

/* Changed rectangle of an inking call; right and bottom exclusive, all 0
 * when nothing was drawn. */
typedef struct ZQRectangle {
  int left;
  int top;
  int right;
  int bottom;
} ZQRectangle;

/* One USB interface of class 0x00, 0x08 or 0xDC, as listed by usb_enumerate. */
typedef struct usb_device_info {
  unsigned short vendor_id;
  unsigned short product_id;
  unsigned short release_number; /* bcdDevice */
  unsigned char interface_class;
  struct usb_device_info* next;
} usb_device_info;

/* 1 when a supported pad is attached, ZQ_ERR_NO_DEVICE otherwise. */
int ZQGetDeviceStatus(void);

/* Stores the fingerprint module type (0 or 1) and returns 1; ZQ_ERR_NO_DEVICE
 * when no module is attached (the type is then -1, or unchanged when the
 * USB listing failed). */
int ZQGetFprType(int* type);

/* Fills the record (opening the pad when needed) and returns 1, or the code
 * of the failed step. */
int ZQGetDeviceInfo(tagZQDEVINFO* info);

/* Lists every USB interface of class 0x00, 0x08 or 0xDC (the arguments are
 * not used for filtering); NULL when nothing matched or listing failed. */
usb_device_info* usb_enumerate(unsigned short vendor_id, unsigned short product_id);
void usb_free_enumeration(usb_device_info* list);

#ifdef __cplusplus
}
#endif

#endif
