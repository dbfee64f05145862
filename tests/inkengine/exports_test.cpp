// The engine's exported names as a shared library that embeds it sees them.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>
#include <string>
#include <vector>

#include "ZQSurface.h"

namespace {

// Reads one name per line and skips blank ones. A file that cannot be opened gives an empty list
// rather than an error.
std::vector<std::string> ExportList() {
  std::vector<std::string> names;
  std::ifstream in(INKENGINE_EXPORTS_FILE);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) names.push_back(line);
  return names;
}

struct Probe {
  // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL keeps
  // the names reachable only through this handle.
  void* handle = dlopen(INKENGINE_PROBE_LIB, RTLD_NOW | RTLD_LOCAL);
  ~Probe() {
    if (handle) dlclose(handle);
  }
};

TEST(InkEngineExports, EveryListedNameIsExported) {
  Probe lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  const auto names = ExportList();
  // Without this count, an empty list would pass the loop below unnoticed.
  EXPECT_EQ(names.size(), 71u);
  for (const auto& n : names) EXPECT_NE(dlsym(lib.handle, n.c_str()), nullptr) << n;
  // API_SetSize exists only under its C++ name.
  EXPECT_EQ(dlsym(lib.handle, "API_SetSize"), nullptr);
  // Itanium mangling: 11 is the length of API_SetSize, Pvf its parameters (void*, float).
  EXPECT_NE(dlsym(lib.handle, "_Z11API_SetSizePvf"), nullptr);
  // Engine internals stay hidden behind the version script.
  EXPECT_EQ(dlsym(lib.handle, "_ZN12ZQPaintBrush10NextRandomEv"), nullptr);
}

TEST(InkEngineExports, EntryPointsWorkThroughTheLoader) {
  Probe lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  using Init = void* (*)(int, int, ZQPixel*);
  using SetSize = void (*)(void*, float);
  using GetSize = float (*)(void*);
  using Destroy = int (*)(void*);
  // The compiler cannot check these casts, so the aliases must match the exported signatures by
  // hand. The pointers are valid only while lib stays loaded.
  auto init = reinterpret_cast<Init>(dlsym(lib.handle, "API_Initialize"));
  auto setSize = reinterpret_cast<SetSize>(dlsym(lib.handle, "_Z11API_SetSizePvf"));
  auto getSize = reinterpret_cast<GetSize>(dlsym(lib.handle, "GetSize"));
  auto destroy = reinterpret_cast<Destroy>(dlsym(lib.handle, "DestroyEngine"));
  ASSERT_TRUE(init && setSize && getSize && destroy);
  std::vector<ZQPixel> buf(8 * 8);
  void* e = init(8, 8, buf.data());
  ASSERT_NE(e, nullptr);
  setSize(e, 11);
  // SetSize stores 11 as given, whereas API_SetPenSize adds 5.
  EXPECT_EQ(getSize(e), 11.0f);
  EXPECT_EQ(destroy(e), 1);
}

}  // namespace
