#pragma once
// Umbrella header of the engine.

#include "jet/array3.h"
#include "jet/bounding_box.h"
#include "jet/constants.h"
#include "jet/matrix3x3.h"
#include "jet/quaternion.h"
#include "jet/transform3.h"
#include "jet/vector.h"

namespace jet {
const char* versionString();
}  // namespace jet
