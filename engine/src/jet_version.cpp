/*
 * Reports the library's version as a fixed string.
 */
#include "jet/jet.h"

namespace jet {
const char* versionString() { return "sorvane-jet 1.0"; }
}  // namespace jet
