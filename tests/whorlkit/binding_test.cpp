// whorlkit's calls to its own functions stay its own. This program defines
// and exports every capture function name, as a host program might by
// accident, each as a stub that counts its calls; the library is loaded
// beside it and its entry points are taken from the library itself. Opening
// starts by closing what is open: a second opening must close the first
// module handle inside the library, never reach a stub.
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
HOST_DEFINES(LIVESCAN_Init)
HOST_DEFINES(LIVESCAN_Close)
HOST_DEFINES(LIVESCAN_GetChannelCount)
HOST_DEFINES(LIVESCAN_GetMaxImageSize)
HOST_DEFINES(LIVESCAN_BeginCapture)
HOST_DEFINES(LIVESCAN_GetFPRawData)
HOST_DEFINES(LIVESCAN_GetFPBmpData_Red)
HOST_DEFINES(LIVESCAN_EndCapture)
#undef HOST_DEFINES

namespace {

// The library's own definition of `name`, whatever the program defines.
template <typename F>
F* own(void* lib, const char* name) {
  return reinterpret_cast<F*>(dlsym(lib, name));
}

TEST(WhorlkitBinding, OwnCallsStayInTheLibrary) {
  const elfexports::Dyn dyn = elfexports::read(WHORLKIT_LIBRARY_PATH);
  ASSERT_EQ(dyn.functions.size(), 8u);
  void* lib = dlopen(WHORLKIT_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // The program really is first in line for every name: otherwise the
  // openings below would prove nothing.
  for (const std::string& name : dyn.functions) {
    EXPECT_NE(dlsym(RTLD_DEFAULT, name.c_str()), nullptr) << name;
    EXPECT_NE(dlsym(RTLD_DEFAULT, name.c_str()), dlsym(lib, name.c_str())) << name;
    // No load-time binding that the program's definition could take.
    EXPECT_FALSE(dyn.relocated.count(name)) << name;
  }

  devsim_reset();
  char* dev = devsim_command("attach-module");
  ASSERT_NE(dev, nullptr);
  EXPECT_NE(std::string(dev).rfind("error", 0), 0u) << dev;
  devsim_free(dev);
  const auto init = own<int()>(lib, "LIVESCAN_Init");
  ASSERT_EQ(init(), 1);
  ASSERT_EQ(init(), 1);
  EXPECT_EQ(own<int()>(lib, "LIVESCAN_Close")(), 1);
  devsim_counters counters;
  devsim_get_counters(&counters);
  EXPECT_EQ(counters.open_handles, 0);
  EXPECT_EQ(g_hostCalls, 0);
}

}  // namespace
