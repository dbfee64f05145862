/* In-process control of the device simulator.
 *
 * The simulator's two stand-in libraries (sonames libusb-1.0.so.0 and
 * libhidapi-libusb.so.0) share one virtual bus kept in libdevsim.so. Unit
 * tests link libdevsim and call these functions directly; tests that drive
 * another process use the scenario file (DEVSIM_SCENARIO) and the control
 * socket (DEVSIM_CONTROL), whose text commands mirror these calls one to one
 * (see devsim/README.md).
 *
 * All functions are thread-safe. Device handles are small positive ints,
 * never reused while the process runs. Errors are negative.
 */
#ifndef DEVSIM_H
#define DEVSIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- bus ---------------------------------------------------------------- */

/* Removes every device, clears transcript, counters and faults. */
void devsim_reset(void);

/* The name of the bus's timed-delivery thread (stroke player, delayed
 * answers). Started at the first timed delivery, it waits for work for the
 * life of the process. */
#define DEVSIM_PLAYER_THREAD_NAME "devsim-player"

/* Attaches a firmware model of a sign pad (vendor 0x0B57; pid 0x8420, 0x8421,
 * 0x8816, 0x880F or 0x8807) at the end of the bus order. Returns the handle. */
int devsim_attach_pad(uint16_t pid);

/* Generic device with descriptors only (fingerprint modules, scanners, other
 * USB devices); firmware models for them plug in later through `model`. */
typedef struct devsim_iface {
  uint8_t iface_class;  /* bInterfaceClass */
  uint8_t alt_settings; /* number of alternate settings, >= 1 */
  uint8_t ep_in;        /* 0 = none, else endpoint address (0x81...) */
  uint8_t ep_out;       /* 0 = none, else endpoint address (0x01...) */
  uint8_t ep_in_type;   /* 2 bulk, 3 interrupt */
  uint8_t ep_out_type;
  uint16_t max_packet_size; /* wMaxPacketSize of both endpoints; 0 = 64 */
  uint8_t kernel_driver;    /* 1: a kernel driver is bound (claim gives BUSY until detach) */
} devsim_iface;

typedef struct devsim_device_desc {
  uint16_t vid, pid, bcd_device;
  uint8_t device_class; /* bDeviceClass */
  uint8_t num_ifaces;
  devsim_iface ifaces[4];
  int is_hid;         /* listed by hid_enumerate */
  const char* serial; /* may be NULL */
  const char* model;  /* firmware model name, NULL = descriptors only */
} devsim_device_desc;

int devsim_attach(const devsim_device_desc* desc);

/* Unplug: reads return queued reports then -1, sends fail. Replug puts the
 * same device back at the end of the bus order with fresh state. */
int devsim_unplug(int dev);
int devsim_replug(int dev);

/* Moves a device to position `index` of the bus order (0 = listed first). */
int devsim_move(int dev, int index);

/* ---- sign-pad firmware -------------------------------------------------- */

enum devsim_mode { DEVSIM_MODE_LOGO = 0, DEVSIM_MODE_SIGN = 1, DEVSIM_MODE_FPR = 2 };

int devsim_pad_mode(int dev);   /* enum devsim_mode, or < 0 */
int devsim_pad_led(int dev);    /* 1 on, 0 off */
int devsim_pad_clears(int dev); /* number of clear-screen commands taken */

/* Identity the pad reports: 8 bytes for the 8-byte pads, 16 for the 64-byte
 * pads (sent in mixed form, see padsdk/idcodec.h; `raw_block` = 1 sends the
 * 16 bytes unmixed, to test rejection). */
int devsim_pad_set_identity(int dev, const uint8_t* id, size_t n, int raw_block);

/* Pen input in raw pad units, encoded in the model's report layout.
 * contact = 0 gives a hover report (8-byte pads: status 0xA0; 64-byte: type 0). */
int devsim_pen(int dev, int raw_x, int raw_y, int raw_pressure, int contact);
int devsim_pen_leave(int dev); /* 8-byte: E0; 64-byte: type 0 with zeros */

enum devsim_key { DEVSIM_KEY_CLEAR = 1, DEVSIM_KEY_OK = 2 };
int devsim_key(int dev, int key);
/* 64-byte pads only: a key report with an arbitrary key code. */
int devsim_key_code(int dev, int code);

/* Queues a raw input report as is. */
int devsim_push_report(int dev, const uint8_t* data, size_t n);

/* Plays a polyline of raw points (x, y, pressure) at `rate_hz` on a player
 * thread, pen down on the first point and leave after the last. Returns at
 * once; devsim_wait_idle waits until every queued stroke has been played. */
typedef struct devsim_point {
  int x, y, p;
} devsim_point;
int devsim_stroke(int dev, const devsim_point* pts, size_t n, int rate_hz);
int devsim_wait_idle(int dev, int timeout_ms);

/* ---- faults ------------------------------------------------------------- */

enum devsim_fault {
  DEVSIM_FAULT_ENUMERATE = 1, /* hid_enumerate / libusb_get_device_list fail */
  DEVSIM_FAULT_OPEN,          /* open fails */
  DEVSIM_FAULT_SEND_NTH,      /* arg: the N-th send from now fails (1 = next) */
  DEVSIM_FAULT_READ_ERROR,    /* arg: the N-th read from now returns -1 */
  DEVSIM_FAULT_SILENT,        /* arg 1/0: commands get no answer */
  DEVSIM_FAULT_GARBLE,        /* arg 1/0: answers have byte 1 flipped */
  DEVSIM_FAULT_DELAY_MS,      /* arg: answers arrive this many ms late */
  DEVSIM_FAULT_HOLD           /* arg 1/0: reads wait, past their time-out, until set to 0 */
};
/* dev = 0 applies to the whole bus (enumerate). */
int devsim_fault(int dev, int fault, int arg);

/* ---- transcript --------------------------------------------------------- */

enum devsim_kind {
  DEVSIM_T_FEATURE_SET = 1,
  DEVSIM_T_FEATURE_GET,
  DEVSIM_T_OUTPUT_SET,
  DEVSIM_T_INTR_OUT,
  DEVSIM_T_INTR_IN,
  DEVSIM_T_BULK_OUT,
  DEVSIM_T_BULK_IN,
  DEVSIM_T_CONTROL,
  DEVSIM_T_HID_READ,
  DEVSIM_T_UNRECOGNISED,
  /* interface calls on devices without a HID interface; data = interface number */
  DEVSIM_T_CLAIM,
  DEVSIM_T_RELEASE,
  DEVSIM_T_DETACH,
  DEVSIM_T_RESET
};

typedef struct devsim_transfer {
  double t_ms; /* since devsim_reset */
  int dev;
  int kind;      /* enum devsim_kind */
  int report_id; /* first byte for HID transfers, -1 otherwise */
  int timeout_ms;
  int result;
  size_t len;
  uint8_t data[512]; /* first min(len, 512) bytes */
  int requested;     /* BULK_IN: the length the host asked for; -1 otherwise */
} devsim_transfer;

size_t devsim_transcript_count(void);
int devsim_transcript_get(size_t index, devsim_transfer* out);
void devsim_transcript_clear(void);
/* Whole transcript as text, one transfer per line:
 *   "<dev> <KIND> id=<n> <hex bytes> t=<timeout> r=<result>"
 * (no times, so the text is stable). Caller frees with devsim_free. */
char* devsim_transcript_text(void);
void devsim_free(void* p);

typedef struct devsim_counters {
  int usb_init, usb_exit; /* libusb_init / libusb_exit calls */
  int hid_init, hid_exit;
  int opens, closes;                    /* hid_open_path + libusb_open / closes */
  int open_handles;                     /* currently open */
  int device_lists, device_lists_freed; /* libusb device lists and non-empty
                                         hid_enumerate lists */
  /* Live objects (not cleared by devsim_reset), for leak checks. */
  int usb_contexts_live; /* libusb contexts initialised, not exited */
  int usb_devices_live;  /* libusb_device objects still referenced */
  int config_descs_live; /* config descriptors not yet freed */
  int hid_enumerations, hid_enumerations_freed;
  /* Nanoseconds spent inside the stand-ins' transfer calls (libusb control,
   * bulk and interrupt transfers and string descriptors; hid_write,
   * hid_read[_timeout], feature and input reports), waits for an answer
   * included: what a caller's time owes to the simulator. */
  uint64_t model_ns;
} devsim_counters;
void devsim_get_counters(devsim_counters* out);

/* ---- additions ---------------------------------------------------------- */

/* Error results of the devsim_* calls. */
enum devsim_error {
  DEVSIM_E_NODEV = -1, /* no such device handle */
  DEVSIM_E_ARG = -2,   /* bad argument (value out of range, unknown name) */
  DEVSIM_E_STATE = -3, /* not possible now (unplugged, plugged, ...) */
  DEVSIM_E_TIMEOUT = -4,
  DEVSIM_E_UNSUPPORTED = -5 /* the device's model has no such feature */
};

/* devsim_attach_pad with options. DEVSIM_PAD_NO_INTR_OUT presents a 64-byte
 * pad without its interrupt OUT endpoint; it then takes its commands as
 * Feature reports with report id 1. */
enum { DEVSIM_PAD_NO_INTR_OUT = 1 };
int devsim_attach_pad_ex(uint16_t pid, int flags);

/* 1: the device reports no active configuration (libusb_get_active_config_
 * descriptor fails with LIBUSB_ERROR_NOT_FOUND); configuration 0 stays. */
int devsim_set_no_active_config(int dev, int none);

/* Pen input given in surface coordinates, that is after the pad's axis
 * handling (0x8421: the pad sends raw x = 6240 - y, raw y = x); the same as
 * devsim_pen for the other models. */
int devsim_pen_surface(int dev, int x, int y, int raw_pressure, int contact);

/* Number of open hidapi/libusb handles on the device, and a wait until at
 * least one is open (0, or DEVSIM_E_TIMEOUT). */
int devsim_open_count(int dev);
int devsim_wait_open(int dev, int timeout_ms);

/* Runs one line of the text command language (devsim/README.md) and returns
 * its reply text; caller frees with devsim_free. */
char* devsim_command(const char* line);

/* ---- pen displays and touch screens ------------------------------------- */

/* devsim_attach_pad also takes the pen displays and touch screens of vendor
 * 0x0B57 (20-byte reports: 0x3101, 0x3106; 10-byte: 0x3102, 0x3103, 0x3105,
 * 0x9010, 0x8811, 0x8824, 0x880C, 0x8826, 0x8534): one HID interface with
 * interrupt IN 0x81. devsim_pen, devsim_pen_leave, devsim_stroke and
 * devsim_pad_set_identity serve them too (pressure 0..2047; an identity of 8
 * bytes is sent plain, of 16 bytes mixed, or as given with raw_block). */

/* Any model (sign pad or pen display) with its bcdDevice (default 0x0100). */
int devsim_attach_model(uint16_t pid, int flags, uint16_t bcd_device);

/* One multi-touch contact in touch units (x 0..16383, y 0..9599). */
typedef struct devsim_contact {
  int touching;
  int x, y;
} devsim_contact;

/* A 52-byte multi-touch report of five contacts, delivered as two input
 * transfers: the first `split` bytes (0 = the model's report length), then the
 * rest; split = 52 delivers it whole. */
int devsim_touch(int dev, const devsim_contact* contacts, int split);

#ifdef __cplusplus
}
#endif
#endif
