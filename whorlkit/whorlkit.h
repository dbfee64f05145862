/* whorlkit.so: fingerprint capture from the ID-card fingerprint module.
 *
 * Results: 1 success, -4 device not present, -5 device not initialised,
 * -9 other error, -10 no finger on the captured image (the image is still
 * written, all white). nChannel is accepted and ignored.
 */
#ifndef WHORLKIT_H
#define WHORLKIT_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
  LIVESCAN_OK = 1,
  LIVESCAN_ERR_NO_DEVICE = -4,
  LIVESCAN_ERR_NOT_INIT = -5,
  LIVESCAN_ERR_OTHER = -9,
  LIVESCAN_ERR_NO_FINGER = -10
};

int LIVESCAN_Init(void);
int LIVESCAN_Close(void);
int LIVESCAN_GetChannelCount(void);
int LIVESCAN_GetMaxImageSize(int nChannel, int* pnWidth, int* pnHeight);
int LIVESCAN_BeginCapture(int nChannel);
int LIVESCAN_GetFPRawData(int nChannel, unsigned char* pRawData);
int LIVESCAN_GetFPBmpData_Red(int nChannel, unsigned char* pBmpData);
int LIVESCAN_EndCapture(int nChannel);

#ifdef __cplusplus
}
#endif
#endif
