// whorlkit.so of the latency benchmark: forwards every call to the staged
// capture library and tells the benchmark the moment a frame has been
// handed back, so the time from the reader's answer to the window's paint
// can be taken without touching the service.
#include <dlfcn.h>

#define TIMED_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void* g_real = nullptr;

void* real() {
  if (!g_real) g_real = dlopen(REAL_CAPTURE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  return g_real;
}

// The staged library goes with this one, so a later load by the bare name
// finds this one again and never the staged library under its soname.
__attribute__((destructor)) void dropReal() {
  if (g_real) dlclose(g_real);
  g_real = nullptr;
}

template <class F>
F lookUp(const char* name) {
  void* lib = real();
  return lib ? reinterpret_cast<F>(dlsym(lib, name)) : nullptr;
}

void frameReturned() {
  using Hook = void (*)();
  if (auto hook = reinterpret_cast<Hook>(dlsym(RTLD_DEFAULT, "fprbench_frame_returned"))) hook();
}

}  // namespace

#define FORWARD(ret, name, params, args, fallback) \
  TIMED_EXPORT ret name params {                   \
    static auto fn = lookUp<ret(*) params>(#name); \
    return fn ? fn args : fallback;                \
  }

FORWARD(int, LIVESCAN_Init, (), (), -9)
FORWARD(int, LIVESCAN_Close, (), (), -9)
FORWARD(int, LIVESCAN_GetChannelCount, (), (), -9)
FORWARD(int, LIVESCAN_GetMaxImageSize, (int ch, int* w, int* h), (ch, w, h), -9)
FORWARD(int, LIVESCAN_BeginCapture, (int ch), (ch), -9)
FORWARD(int, LIVESCAN_GetFPRawData, (int ch, unsigned char* raw), (ch, raw), -9)
FORWARD(int, LIVESCAN_EndCapture, (int ch), (ch), -9)

TIMED_EXPORT int LIVESCAN_GetFPBmpData_Red(int ch, unsigned char* bmp) {
  using Fn = int (*)(int, unsigned char*);
  static auto fn = lookUp<Fn>("LIVESCAN_GetFPBmpData_Red");
  const int r = fn ? fn(ch, bmp) : -9;
  if (r == 1) frameReturned();
  return r;
}
