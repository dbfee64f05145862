// For the tests that a library's calls to its own exported functions stay
// inside it: the test program defines and exports the same names, as a host
// program might by accident, each as a stub that counts its calls, and takes
// the library's entry points from the library itself.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "elfexports.h"

namespace hostbinding {
inline int g_hostCalls = 0;  // calls that reached one of the program's stubs
}

// Defines and exports `name` in the test program as a counting stub.
#define HOST_DEFINES(name) \
  extern "C" int name();   \
  extern "C" int name() { return ++hostbinding::g_hostCalls, -1; }

namespace hostbinding {

// The library's own definition of `name`, whatever the program defines.
template <typename F>
F* own(void* lib, const char* name) {
  return reinterpret_cast<F*>(dlsym(lib, name));
}

// The program really is first in line for every exported function of the
// library (otherwise a test of the library's own calls would prove nothing),
// and no load-time binding of the library names one of them.
inline void expectProgramFirst(const elfexports::Dyn& dyn, void* lib) {
  for (const std::string& name : dyn.functions) {
    EXPECT_NE(dlsym(RTLD_DEFAULT, name.c_str()), nullptr) << name;
    EXPECT_NE(dlsym(RTLD_DEFAULT, name.c_str()), dlsym(lib, name.c_str())) << name;
    EXPECT_FALSE(dyn.relocated.count(name)) << name;
  }
}

}  // namespace hostbinding
