// libBexVornprint's calls to its own functions stay its own. This program
// defines and exports every interface name of the library, as a host program
// might by accident, each as a stub that counts its calls; the library is
// loaded beside it and its entry points are taken from the library itself.
// Opening a simulated scanner goes through the device count and the device
// description inside the library: it must work and never reach a stub.
#include <devsim.h>

#include <string>

#include "hostbinding.h"

HOST_DEFINES(BEXFPSCAN_GlobalInit)
HOST_DEFINES(BEXFPSCAN_GlobalFree)
HOST_DEFINES(BEXFPSCAN_GetDeviceCount)
HOST_DEFINES(BEXFPSCAN_OpenDevice)
HOST_DEFINES(BEXFPSCAN_CloseDevice)
HOST_DEFINES(BEXFPSCAN_GetImageInfo)
HOST_DEFINES(BEXFPSCAN_CaptureRawData)
HOST_DEFINES(BEXFPSCAN_ImgQuality)
HOST_DEFINES(BEXFPSCAN_GetDeviceDescription)
HOST_DEFINES(BEXFPSCAN_GetErrorInfo)
#undef HOST_DEFINES

namespace {

using hostbinding::own;

TEST(ScannerBinding, OwnCallsStayInTheLibrary) {
  const elfexports::Dyn dyn = elfexports::read(BEXVORNPRINT_LIBRARY_PATH);
  ASSERT_EQ(dyn.functions.size(), 10u);
  void* lib = dlopen(BEXVORNPRINT_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  hostbinding::expectProgramFirst(dyn, lib);

  devsim_reset();
  char* dev = devsim_command("attach-scanner 28ED 2043");
  ASSERT_NE(dev, nullptr);
  EXPECT_NE(std::string(dev).rfind("error", 0), 0u) << dev;
  devsim_free(dev);
  ASSERT_EQ(own<int()>(lib, "BEXFPSCAN_GlobalInit")(), 0);
  unsigned count = 0;
  EXPECT_EQ(own<int(unsigned*)>(lib, "BEXFPSCAN_GetDeviceCount")(&count), 0);
  EXPECT_EQ(count, 1u);
  void* handle = nullptr;
  EXPECT_EQ(own<int(void**, int)>(lib, "BEXFPSCAN_OpenDevice")(&handle, 0), 0);
  EXPECT_NE(handle, nullptr);
  EXPECT_EQ(own<int(void**)>(lib, "BEXFPSCAN_CloseDevice")(&handle), 0);
  EXPECT_EQ(own<int()>(lib, "BEXFPSCAN_GlobalFree")(), 0);
  EXPECT_EQ(hostbinding::g_hostCalls, 0);
}

}  // namespace
