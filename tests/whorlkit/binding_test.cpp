// whorlkit's calls to its own functions stay its own. This program defines
// and exports every capture function name, as a host program might by
// accident, each as a stub that counts its calls; the library is loaded
// beside it and its entry points are taken from the library itself. Opening
// starts by closing what is open: a second opening must close the first
// module handle inside the library, never reach a stub.
#include <devsim.h>

#include <string>

#include "hostbinding.h"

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

using hostbinding::own;

TEST(WhorlkitBinding, OwnCallsStayInTheLibrary) {
  const elfexports::Dyn dyn = elfexports::read(WHORLKIT_LIBRARY_PATH);
  ASSERT_EQ(dyn.functions.size(), 8u);
  void* lib = dlopen(WHORLKIT_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  hostbinding::expectProgramFirst(dyn, lib);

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
  EXPECT_EQ(hostbinding::g_hostCalls, 0);
}

}  // namespace
