// Linked against the system's hidapi like the product; run with the
// simulator's stand-ins on the library path. A simulated 0x8421 is found,
// switched to sign mode and acknowledges, and the transcript shows the bytes.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <hidapi/hidapi.h>

#include <string>

#include "devsim.h"

TEST(DevsimStockHidapi, SignModeOn8421) {
  // The stand-in, not the system library, answers the hidapi calls.
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&hid_enumerate), &info), 0);
  EXPECT_NE(std::string(info.dli_fname).find("devsim/lib/libhidapi-libusb.so.0"), std::string::npos)
      << info.dli_fname;

  devsim_reset();
  int dev = devsim_attach_pad(0x8421);
  ASSERT_GT(dev, 0);
  ASSERT_EQ(hid_init(), 0);

  hid_device_info* list = hid_enumerate(0x0B57, 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->product_id, 0x8421);
  EXPECT_EQ(list->next, nullptr);
  hid_device* h = hid_open_path(list->path);
  hid_free_enumeration(list);
  ASSERT_NE(h, nullptr);

  const unsigned char sign[8] = {0x05, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08};
  ASSERT_EQ(hid_send_feature_report(h, sign, sizeof sign), 8);
  unsigned char ack[8] = {};
  ASSERT_EQ(hid_read_timeout(h, ack, sizeof ack, 1000), 8);
  EXPECT_EQ(ack[1], 0x03);
  EXPECT_EQ(ack[7], 0x05);
  EXPECT_EQ(devsim_pad_mode(dev), DEVSIM_MODE_SIGN);
  hid_close(h);
  hid_exit();

  char* t = devsim_transcript_text();
  EXPECT_STREQ(t,
               "1 FEATURE_SET id=5 05 03 00 00 00 00 00 08 t=1000 r=8\n"
               "1 HID_READ id=2 02 03 00 00 00 00 00 05 t=1000 r=8\n");
  devsim_free(t);
  devsim_counters c;
  devsim_get_counters(&c);
  EXPECT_EQ(c.opens, 1);
  EXPECT_EQ(c.closes, 1);
  EXPECT_EQ(c.device_lists, c.device_lists_freed);
}
