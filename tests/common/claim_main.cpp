// The fixed-name claims for test programs that are not C++ (the browser
// tests): `fixedenv_claim port` or `fixedenv_claim file <path>...`. Prints why
// a name is taken and exits 1, or exits 0 when everything named is free.
#include <cstdio>
#include <cstring>

#include "fixedenv.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s port | file <path>...\n", argv[0]);
    return 2;
  }
  std::string why;
  if (std::strcmp(argv[1], "port") == 0 && argc == 2) {
    why = fixedenv::claimPort();
  } else if (std::strcmp(argv[1], "file") == 0 && argc > 2) {
    for (int i = 2; i < argc && why.empty(); ++i) why = fixedenv::claimFile(argv[i]);
  } else {
    std::fprintf(stderr, "usage: %s port | file <path>...\n", argv[0]);
    return 2;
  }
  if (why.empty()) return 0;
  std::fprintf(stderr, "%s\n", why.c_str());
  return 1;
}
