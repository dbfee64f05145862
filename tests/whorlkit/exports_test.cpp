// whorlkit.so exports exactly the eight capture functions.
#include <gtest/gtest.h>

#include <string>

#include "elfexports.h"

// Pins the built library's file name, its soname and its set of exported symbols. Whole sets are
// compared, so an accidental extra export fails just as a missing one does, while order plays no
// part; an intended new export must be added here.
TEST(WhorlkitExports, ExactlyTheEightCaptureFunctionsUnderTheirSoname) {
  const std::string path = WHORLKIT_LIBRARY_PATH;
  EXPECT_EQ(path.substr(path.rfind('/') + 1), "whorlkit.so");
  const elfexports::Dyn dyn = elfexports::read(WHORLKIT_LIBRARY_PATH);
  EXPECT_EQ(dyn.soname, "whorlkit.so");
  const std::set<std::string> want = {"LIVESCAN_Init",
                                      "LIVESCAN_Close",
                                      "LIVESCAN_GetChannelCount",
                                      "LIVESCAN_GetMaxImageSize",
                                      "LIVESCAN_BeginCapture",
                                      "LIVESCAN_GetFPRawData",
                                      "LIVESCAN_GetFPBmpData_Red",
                                      "LIVESCAN_EndCapture"};
  EXPECT_EQ(dyn.symbols, want);
}
