// libBexVornprint.so exports exactly its ten interface functions.
#include <gtest/gtest.h>

#include "elfexports.h"

// Reads the dynamic section of the built library and checks that it carries its own soname and
// exports the expected names, no more and no fewer.
TEST(ScannerExports, ExactlyTheTenInterfaceFunctionsUnderTheirSoname) {
  const elfexports::Dyn dyn = elfexports::read(BEXVORNPRINT_LIBRARY_PATH);
  EXPECT_EQ(dyn.soname, "libBexVornprint.so");
  const std::set<std::string> want = {"BEXFPSCAN_GlobalInit",           "BEXFPSCAN_GlobalFree",
                                      "BEXFPSCAN_GetDeviceCount",       "BEXFPSCAN_OpenDevice",
                                      "BEXFPSCAN_CloseDevice",          "BEXFPSCAN_GetImageInfo",
                                      "BEXFPSCAN_CaptureRawData",       "BEXFPSCAN_ImgQuality",
                                      "BEXFPSCAN_GetDeviceDescription", "BEXFPSCAN_GetErrorInfo"};
  // Whole sets are compared, so an added export fails as surely as a missing one.
  EXPECT_EQ(dyn.symbols, want);
}
