/*
 * Shared numeric limits, physical defaults and a six-bit set of direction masks.
 */
#pragma once
// Numeric constants and direction masks shared across the engine.

#include <cstddef>
#include <limits>

namespace jet {

constexpr double kPiD = 3.14159265358979323846264338327950288;
constexpr double kEpsilonD = std::numeric_limits<double>::epsilon();
constexpr double kMaxD = std::numeric_limits<double>::max();
constexpr float kEpsilonF = std::numeric_limits<float>::epsilon();
constexpr float kMaxF = std::numeric_limits<float>::max();
// Doubles as a "no index" marker, as in Bvh3's NearestResult and the default hint of nearest().
constexpr size_t kMaxSize = std::numeric_limits<size_t>::max();
constexpr size_t kZeroSize = 0;

constexpr double kGravity = -9.8;
constexpr double kWaterDensity = 1000.0;
constexpr double kSpeedOfSoundInWater = 1482.0;

// Boundary direction bits (marching-cubes close/connectivity masks, domain walls).
constexpr int kDirectionNone = 0;
// Each side owns one bit, so sides combine with | and are tested with &; kDirectionAll is 63 and
// kDirectionNone selects no side.
constexpr int kDirectionLeft = 1 << 0;
constexpr int kDirectionRight = 1 << 1;
constexpr int kDirectionDown = 1 << 2;
constexpr int kDirectionUp = 1 << 3;
constexpr int kDirectionBack = 1 << 4;
constexpr int kDirectionFront = 1 << 5;
constexpr int kDirectionAll = kDirectionLeft | kDirectionRight | kDirectionDown | kDirectionUp |
                              kDirectionBack | kDirectionFront;

}  // namespace jet
