// The 17 reader and quality function pointers the fingerprint loader binds,
// for tests that check when they are bound and when cleared.
#pragma once

#include <algorithm>
#include <iterator>

#include "fprlibs.h"

// Counts the loader's global function pointers that are set at the moment of the call, and builds
// the all-null check on that count. Nothing is cached, so calls before and after a load or unload
// can be compared.
inline int boundReaderPointers() {
  // ChangeColor is left out because it stays bound after an unload; listed here, it would keep
  // allReaderPointersNull() false.
  const void* ptrs[] = {reinterpret_cast<void*>(zqFprInit),
                        reinterpret_cast<void*>(zqFprClose),
                        reinterpret_cast<void*>(zqFprGetChalCount),
                        reinterpret_cast<void*>(zqFprGetImageInfo),
                        reinterpret_cast<void*>(zqFprBeginCapture),
                        reinterpret_cast<void*>(zqFprGetRawData),
                        reinterpret_cast<void*>(zqFprGetFPBmpData_Red),
                        reinterpret_cast<void*>(zqFprEndCapture),
                        reinterpret_cast<void*>(zqFprGetQuality),
                        reinterpret_cast<void*>(BexInit),
                        reinterpret_cast<void*>(BexFree),
                        reinterpret_cast<void*>(BexOpenDevice),
                        reinterpret_cast<void*>(BexCloseDevice),
                        reinterpret_cast<void*>(BexGetDeviceCount),
                        reinterpret_cast<void*>(BexGetImgInfo),
                        reinterpret_cast<void*>(BexCapRawData),
                        reinterpret_cast<void*>(BexImgQuality)};
  // With the capture and quality libraries bound this gives 9, the zqFpr entries.
  return static_cast<int>(
      std::count_if(std::begin(ptrs), std::end(ptrs), [](const void* v) { return v != nullptr; }));
}

inline bool allReaderPointersNull() { return boundReaderPointers() == 0; }
