// libzqkvo's own calls bind to its own definitions. This program defines
// every unprefixed name the engine exports, as a host program might by
// accident, and exports them; the library's API_* entry points must still
// reach the engine, never these.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "zqkvo.h"

namespace {
std::atomic<int> g_hostCalls{0};
}  // namespace

// The host's functions under the engine's names.
extern "C" {
void* Initialize(int, int, void*) {
  ++g_hostCalls;
  return nullptr;
}
void SetColor(void*, unsigned char, unsigned char, unsigned char, unsigned char) { ++g_hostCalls; }
void SetPenSize(void*, float) { ++g_hostCalls; }
void SetSize(void*, float) { ++g_hostCalls; }
float GetSize(void*) {
  ++g_hostCalls;
  return 42.0f;
}
void FillSurface(void*, unsigned int) { ++g_hostCalls; }
void SetPenStyle(void*, int) { ++g_hostCalls; }
void BeginStroke(void*) { ++g_hostCalls; }
void StrokePoint(void*, float, float, float, ZQRectangle*) { ++g_hostCalls; }
void EndStroke(void*, ZQRectangle*) { ++g_hostCalls; }
int DestroyEngine(void*) {
  ++g_hostCalls;
  return 7;
}
void SetFadeStep(void*, float) { ++g_hostCalls; }
void ResetScan(void*, const int*) { ++g_hostCalls; }
void FusionDataToDisplay(void*, const int*, int) { ++g_hostCalls; }
void SetBristlDabImage(void*, int, int, void*) { ++g_hostCalls; }
void* KRAlloc(int) {
  ++g_hostCalls;
  return nullptr;
}
void* KRCalloc(int, int) {
  ++g_hostCalls;
  return nullptr;
}
void* KRRealloc(void*, int) {
  ++g_hostCalls;
  return nullptr;
}
void KRFree(void*) { ++g_hostCalls; }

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

const std::map<std::string, void*> kHostDefinitions = {
    {"Initialize", reinterpret_cast<void*>(&Initialize)},
    {"SetColor", reinterpret_cast<void*>(&SetColor)},
    {"SetPenSize", reinterpret_cast<void*>(&SetPenSize)},
    {"SetSize", reinterpret_cast<void*>(&SetSize)},
    {"GetSize", reinterpret_cast<void*>(&GetSize)},
    {"FillSurface", reinterpret_cast<void*>(&FillSurface)},
    {"SetPenStyle", reinterpret_cast<void*>(&SetPenStyle)},
    {"BeginStroke", reinterpret_cast<void*>(&BeginStroke)},
    {"StrokePoint", reinterpret_cast<void*>(&StrokePoint)},
    {"EndStroke", reinterpret_cast<void*>(&EndStroke)},
    {"DestroyEngine", reinterpret_cast<void*>(&DestroyEngine)},
    {"SetFadeStep", reinterpret_cast<void*>(&SetFadeStep)},
    {"ResetScan", reinterpret_cast<void*>(&ResetScan)},
    {"FusionDataToDisplay", reinterpret_cast<void*>(&FusionDataToDisplay)},
    {"SetBristlDabImage", reinterpret_cast<void*>(&SetBristlDabImage)},
    {"KRAlloc", reinterpret_cast<void*>(&KRAlloc)},
    {"KRCalloc", reinterpret_cast<void*>(&KRCalloc)},
    {"KRRealloc", reinterpret_cast<void*>(&KRRealloc)},
    {"KRFree", reinterpret_cast<void*>(&KRFree)},
};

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

std::set<std::string> engineFunctions() {
  const std::set<std::string> own = ownFunctions();
  std::ifstream f(INKENGINE_EXPORTS_FILE);
  std::set<std::string> names;
  for (std::string line; std::getline(f, line);)
    if (own.count(line)) names.insert(line);
  return names;
}

// The host really is first in line for the names the entry points use:
// without our own binding, the library's calls would land here. Otherwise the
// other cases prove nothing. (Every other exported function is covered by the
// relocation check below, which needs no host definition.)
TEST(PadsdkBinding, HostShadowsTheEngineNames) {
  const std::set<std::string> engine = engineFunctions();
  for (const auto& [name, host] : kHostDefinitions) {
    EXPECT_TRUE(engine.count(name)) << name << " is not an exported engine function";
    EXPECT_EQ(dlsym(RTLD_DEFAULT, name.c_str()), host) << name;
  }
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
  EXPECT_EQ(g_hostCalls, 0);
}

// Every entry point calls the engine directly, never through the PLT where
// the dynamic linker could hand the call to someone else; and no call in the
// library goes to one of its own functions through a PLT slot.
TEST(PadsdkBinding, OwnCallsMakeNoPltCalls) {
  std::set<std::string> entryPoints;
  for (const std::string& name : engineFunctions())
    if (name.rfind("API_", 0) == 0) entryPoints.insert(name);
  ASSERT_TRUE(entryPoints.count("API_Initialize"));
  for (const std::string& name : entryPoints) {
    const std::string listing = objdump("-d --no-show-raw-insn --disassemble=" + name);
    ASSERT_NE(listing.find("<" + name + ">:"), std::string::npos) << name << "\n" << listing;
    EXPECT_EQ(listing.find("@plt>"), std::string::npos) << listing;
  }
  const std::set<std::string> own = ownFunctions();
  ASSERT_TRUE(own.count("ZQInit"));
  std::istringstream relocations(objdump("-R"));
  for (std::string line; std::getline(relocations, line);) {
    if (line.find("JUMP_SLOT") == std::string::npos) continue;
    std::string target = line.substr(line.find_last_of(" \t") + 1);
    target = target.substr(0, target.find('@'));
    EXPECT_FALSE(own.count(target)) << line;
  }
}

}  // namespace
