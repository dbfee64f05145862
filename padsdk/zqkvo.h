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
  unsigned short wVendorId; /* 0x0B57 */
  unsigned short wProductId;
  unsigned short wSizeX; /* per-model size pair */
  unsigned short wSizeY;
  unsigned short wPressure; /* pressure levels, 1024 */
  char szSerial[33];        /* identity as lower-case hex text, NUL-terminated */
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

/* ---- signing: reader thread and packet queue ---------------------------- */

/* Copies up to `count` queued pen packets, oldest first, into `packets`
 * (whose first `count` entries are zero-filled first); waits up to
 * `timeout_ms` when none is queued. Returns their number; 0 when nothing
 * arrived in time or no signing runs. */
int ZQPacketGet(int count, tagZQPACKET* packets, int timeout_ms);

/* ---- control ------------------------------------------------------------ */

/* Opens the pad, switches it to sign mode and starts the reader thread.
 * width must be a positive multiple of 4. 1, or ZQ_ERR_PARAM, ZQ_ERR_REINIT,
 * ZQ_ERR_NO_DEVICE, ZQ_ERR_OPEN, ZQ_ERR_SEND, ZQ_ERR_COMM, ZQ_ERR_THREAD. */
int ZQInit(int width, int height);
/* Ends the signing, returns the pad to its start screen, destroys the ink
 * engine and resets the state. Always 1. */
int ZQClose(void);
/* Clears the ink, the point record, the queue and the pad's screen. */
int ZQClearSign(void);
int ZQFprMode(void);
int ZQStartMode(void);
int ZQSignMode(void);
/* 1 when the pad's OK key was pressed during this signing. */
int ZQSignOK(void);
/* Writes the UTF-8 text of a result code (at most 22 bytes with its NUL). */
void ZQGetErrorMessage(int code, char* text);

/* ---- inking ------------------------------------------------------------- */

/* Binds the ink engine to the caller's B,G,R,A buffer of width x height
 * pixels (during a signing it must hold the signing's image size) with the
 * ink colour 0x00RRGGBB, pen style and size. Returns the engine handle, or
 * NULL. The buffer stays the caller's and must outlive the handle. */
void* ZQPenSet(int width, int height, unsigned char* buffer, int colour, int style, float size);
/* Background colour 0x00RRGGBB (alpha 0x1F) for this and every later fill;
 * wipes the ink. 1, or 0 when no pad is open or the handle is not current. */
int ZQSetBkColor(void* engine, int colour);
int ZQSetPenSize(void* engine, float size);
void ZQBeginStroke(void* engine);
/* x, y in buffer pixels, pressure 0..1; `changed` may be NULL. */
void ZQStrokePoint(void* engine, float x, float y, float pressure, ZQRectangle* changed);
void ZQEndStroke(void* engine, ZQRectangle* changed);

/* ---- export ------------------------------------------------------------- */
/* Each returns 0 until a buffer is bound, the pad is open and more than 9
 * samples are recorded. Lengths are in/out: the needed size is stored. */
int ZQSaveBmp(const char* path);
int ZQGetBmp(unsigned char* buffer, int* length);
int ZQSavePng(const char* path);
int ZQGetPng(unsigned char* buffer, int* length);
int ZQGetSourceData(char* buffer, int* length);

#ifdef __cplusplus
}

/* Exported under their C++ names. */
int ZQCloseLED();
int initmutex();
int destorymutex();
#endif

#endif
