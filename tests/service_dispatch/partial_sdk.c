/* A pad SDK that lacks required entry points: the service must refuse to
 * bind it rather than call through a null pointer. */
int ZQGetDeviceStatus(void) { return 1; }
int ZQInit(int w, int h) {
  (void)w;
  (void)h;
  return 1;
}
int ZQClose(void) { return 1; }
