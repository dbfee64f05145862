// libzqkvo's own calls bind to its own definitions. This program defines
// every function the engine exports beside the API_* entry points, as a host
// program might by accident (binding_host.c, generated from the library's
// exports), and exports them; the library's entry points must still reach
// the engine, never these.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "zqkvo.h"

extern "C" {
// The host's definitions: each counts its calls.
extern int binding_host_calls;
extern const int binding_host_count;
extern const char* const binding_host_names[];
extern void* const binding_host_addrs[];

// The library's entry points.
void* API_Initialize(int width, int height, void* pixels);
void API_SetColor(void* e, unsigned char c0, unsigned char c1, unsigned char c2, unsigned char c3);
void API_SetPenSize(void* e, float size);
float API_GetSize(void* e);
void API_FillSurface(void* e, unsigned int colour);
void API_SetPenStyle(void* e, int id);
void API_BeginStroke(void* e);
void API_StrokePoint(void* e, float x, float y, float pressure, ZQRectangle* changed);
void API_EndStroke(void* e, ZQRectangle* changed);
int API_DestroyEngine(void* e);
}
void API_SetSize(void* e, float size);

namespace {

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

std::string objdump(const std::string& options) {
  return run(std::string(OBJDUMP) + " " + options + " '" + ZQKVO_LIBRARY_PATH + "'");
}

// Functions the library defines and exports, from its dynamic symbol table.
// Exported data (the allocator's g_heaps, which a host may set up) keeps the
// usual binding, so it is not among them.
std::set<std::string> ownFunctions() {
  std::set<std::string> names;
  std::istringstream table(objdump("-T"));
  for (std::string line; std::getline(table, line);) {
    if (line.find(" DF ") == std::string::npos || line.find("*UND*") != std::string::npos) continue;
    names.insert(line.substr(line.find_last_of(" \t") + 1));
  }
  return names;
}

// The host really is first in line: without our own binding, the library's
// calls would land here. Otherwise the other cases prove nothing.
TEST(PadsdkBinding, HostDefinesTheEngineNames) {
  std::set<std::string> names;
  for (int i = 0; i < binding_host_count; ++i) {
    names.insert(binding_host_names[i]);
    EXPECT_EQ(dlsym(RTLD_DEFAULT, binding_host_names[i]), binding_host_addrs[i])
        << binding_host_names[i];
  }
  for (const char* name :
       {"Initialize", "SetColor", "SetPenSize", "SetSize", "GetSize", "FillSurface", "SetPenStyle",
        "BeginStroke", "StrokePoint", "EndStroke", "DestroyEngine"})
    EXPECT_TRUE(names.count(name)) << name;
}

TEST(PadsdkBinding, EntryPointsReachTheEngine) {
  std::array<std::uint8_t, 64 * 32 * 4> pixels{};
  void* e = API_Initialize(64, 32, pixels.data());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(pixels[0], 0xFF);  // the engine's start fill
  API_SetPenSize(e, 3.0f);
  EXPECT_EQ(API_GetSize(e), 8.0f);  // the engine adds 5
  API_SetSize(e, 4.0f);
  EXPECT_EQ(API_GetSize(e), 4.0f);
  API_FillSurface(e, 0x11223344u);
  EXPECT_EQ(pixels[0], 0x44);
  EXPECT_EQ(pixels[3], 0x11);
  API_SetColor(e, 0, 0, 0xFF, 0xFF);
  API_SetPenStyle(e, 0);
  API_BeginStroke(e);
  ZQRectangle changed{};
  for (int i = 0; i < 20; ++i) API_StrokePoint(e, 10.0f + i, 16.0f, 0.8f, &changed);
  API_EndStroke(e, &changed);
  EXPECT_LT(changed.left, changed.right);
  EXPECT_EQ(API_DestroyEngine(e), 1);
  EXPECT_EQ(binding_host_calls, 0);
}

// Every entry point calls the engine directly, never through the PLT where
// the dynamic linker could hand the call to someone else; and no call in the
// library goes to one of its own functions through a PLT slot.
TEST(PadsdkBinding, OwnCallsMakeNoPltCalls) {
  const std::set<std::string> own = ownFunctions();
  ASSERT_TRUE(own.count("API_Initialize"));
  ASSERT_TRUE(own.count("ZQInit"));
  for (const std::string& name : own) {
    if (name.rfind("API_", 0) != 0) continue;
    const std::string listing = objdump("-d --no-show-raw-insn --disassemble=" + name);
    ASSERT_NE(listing.find("<" + name + ">:"), std::string::npos) << name << "\n" << listing;
    EXPECT_EQ(listing.find("@plt>"), std::string::npos) << listing;
  }
  std::istringstream relocations(objdump("-R"));
  for (std::string line; std::getline(relocations, line);) {
    if (line.find("JUMP_SLOT") == std::string::npos) continue;
    std::string target = line.substr(line.find_last_of(" \t") + 1);
    target = target.substr(0, target.find('@'));
    EXPECT_FALSE(own.count(target)) << line;
  }
}

}  // namespace
