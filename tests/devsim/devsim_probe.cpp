// Helper program for the control-socket test: a small pad client linked
// against the system's hidapi only (no devsim header), like the product.
// Finds a 0x8421, switches it to sign mode, prints every report it reads as
// hex until the OK key, then waits for its standard input to close.
#include <hidapi/hidapi.h>

#include <chrono>
#include <cstdio>
#include <thread>

int main() {
  if (hid_init() != 0) return 2;
  hid_device* h = nullptr;
  for (int i = 0; i < 250 && !h; ++i) {  // the scenario attaches the pad
    h = hid_open(0x0B57, 0x8421, nullptr);
    if (!h) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!h) return 3;
  const unsigned char sign[8] = {0x05, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08};
  if (hid_send_feature_report(h, sign, sizeof sign) != 8) return 4;
  for (int i = 0; i < 100; ++i) {
    unsigned char r[8];
    int n = hid_read_timeout(h, r, sizeof r, 5000);
    if (n <= 0) return 5;
    for (int k = 0; k < n; ++k) printf("%s%02X", k ? " " : "", r[k]);
    printf("\n");
    fflush(stdout);
    if (r[1] == 0x03 && r[2] == 0x12) break;  // OK key
  }
  int c;
  while ((c = getchar()) != EOF) {
  }
  hid_close(h);
  hid_exit();
  return 0;
}
