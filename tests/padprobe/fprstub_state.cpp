// The stand-ins' script and record, owned by the test program.
#include "fprstub.h"

extern "C" {
__attribute__((visibility("default"))) FprStub fprstub_whorlkit;
__attribute__((visibility("default"))) FprStub fprstub_scanner;
}
