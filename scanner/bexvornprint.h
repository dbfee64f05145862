/* libBexVornprint: fingerprint scanners over USB.
 *
 * Flat interface with caller-owned buffers. Results: 0 success, 10 a NULL
 * output pointer, negative codes for failures (texts from
 * BEXFPSCAN_GetErrorInfo). Process-global state; one thread at a time.
 */
#ifndef BEXVORNPRINT_H
#define BEXVORNPRINT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque device record, created by BEXFPSCAN_OpenDevice. */
typedef struct BexDevRecord* BEXDEV_HANDLE;

enum {
  BEX_OK = 0,
  BEX_ERR_NULL_POINTER = 10,
  BEX_ERR_NO_DEVICE = -100,
  BEX_ERR_NOT_OPEN = -103,
  BEX_ERR_CAPTURE = -104,
  BEX_ERR_INIT = -105,
  BEX_ERR_ALREADY_OPEN = -106,
  BEX_ERR_DEVICE_LIST = -107,
  BEX_ERR_DESCRIPTION = -108,
  BEX_ERR_OPEN = -109,
  BEX_ERR_RECT_PARAMS = -114,
  BEX_ERR_ALG_INIT = -200,
  BEX_ERR_PARAM = -900,
  BEX_ERR_INITED = -904,
  BEX_ERR_NOT_INITED = -905,
  /* capture roads */
  BEX_ERR_CTRL = -302,
  BEX_ERR_SEND = -303,
  BEX_ERR_RECEIVE = -304,
  BEX_ERR_CAPTURE_CMD = -309,
  BEX_ERR_UPLOAD = -310
};

int BEXFPSCAN_GlobalInit(void);
int BEXFPSCAN_GlobalFree(void);
int BEXFPSCAN_GetDeviceCount(unsigned int* count);
int BEXFPSCAN_OpenDevice(BEXDEV_HANDLE* device, int index);
int BEXFPSCAN_CloseDevice(BEXDEV_HANDLE* device);
int BEXFPSCAN_GetImageInfo(BEXDEV_HANDLE device, int* width, int* height, int* resolution);
int BEXFPSCAN_CaptureRawData(BEXDEV_HANDLE device, int timeout_s, unsigned char* image);
int BEXFPSCAN_ImgQuality(int width, int height, unsigned char* image, int* score);
int BEXFPSCAN_GetDeviceDescription(int index, unsigned char* description);
int BEXFPSCAN_GetErrorInfo(int code, char* text);

#ifdef __cplusplus
}
#endif
#endif
