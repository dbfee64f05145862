// libBexVornprint's calls to its own functions stay its own. This program
// defines and exports every interface name of the library, as a host program
// might by accident, each as a stub that counts its calls; the library is
// loaded beside it and its entry points are taken from the library itself.
// Opening a simulated scanner goes through the device count and the device
// description inside the library: it must work and never reach a stub.
#include <devsim.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "elfexports.h"

namespace {
int g_hostCalls = 0;
}

#define HOST_DEFINES(name) \
  extern "C" int name();   \
  extern "C" int name() { return ++g_hostCalls, -1; }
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

// The library's own definition of `name`, whatever the program defines.
template <typename F>
F* own(void* lib, const char* name) {
  return reinterpret_cast<F*>(dlsym(lib, name));
}

TEST(ScannerBinding, OwnCallsStayInTheLibrary) {
  const elfexports::Dyn dyn = elfexports::read(BEXVORNPRINT_LIBRARY_PATH);
  ASSERT_EQ(dyn.functions.size(), 10u);
  void* lib = dlopen(BEXVORNPRINT_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // The program really is first in line for every name: otherwise the
  // opening below would prove nothing.
  for (const std::string& name : dyn.functions) {
    EXPECT_NE(dlsym(RTLD_DEFAULT, name.c_str()), nullptr) << name;
    EXPECT_NE(dlsym(RTLD_DEFAULT, name.c_str()), dlsym(lib, name.c_str())) << name;
    // No load-time binding that the program's definition could take.
    EXPECT_FALSE(dyn.relocated.count(name)) << name;
  }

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
  EXPECT_EQ(g_hostCalls, 0);
}

}  // namespace
