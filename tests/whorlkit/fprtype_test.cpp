// The pad SDK's module type and the fingerprint libraries agree on the
// simulated devices: the scanner is type 1, the ID-card module type 0
// (through its companion device) while whorlkit finds the module itself.
#include <devsim.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "whorlkit.h"

namespace {

std::string cmd(const std::string& line) {
  char* r = devsim_command(line.c_str());
  std::string s = r ? r : "";
  devsim_free(r);
  return s;
}

int fprType() {
  void* lib = dlopen(ZQKVO_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(lib, nullptr) << dlerror();
  if (!lib) return -99;
  auto fn = reinterpret_cast<int (*)(int*)>(dlsym(lib, "ZQGetFprType"));
  int type = -99;
  int rc = fn ? fn(&type) : -99;
  dlclose(lib);
  return rc == 1 ? type : rc;
}

TEST(FprType, ScannerAndModuleAsThePadSdkSeesThem) {
  devsim_reset();
  cmd("attach-scanner 28ED 2043");
  EXPECT_EQ(fprType(), 1);
  devsim_reset();
  cmd("attach-module");
  EXPECT_EQ(fprType(), 0);
  EXPECT_EQ(LIVESCAN_Init(), 1);
  EXPECT_EQ(LIVESCAN_Close(), 1);
  devsim_reset();
  cmd("attach-module companion=0");
  EXPECT_EQ(fprType(), -2);  // the module alone is not what the SDK lists
}

}  // namespace
