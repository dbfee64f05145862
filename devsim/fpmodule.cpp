// The ID-card fingerprint module (0xABCD/0x1234).
#include "fprmodels.h"

namespace devsim {

void registerModuleModels() {}

}  // namespace devsim
