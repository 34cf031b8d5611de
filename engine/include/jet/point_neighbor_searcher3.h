#pragma once
// Interface of fixed-radius neighbour searches over a point set.

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include "jet/vector.h"

namespace jet {

class PointNeighborSearcher3;
using PointNeighborSearcher3Ptr = std::shared_ptr<PointNeighborSearcher3>;

class PointNeighborSearcher3 {
public:
    // Receives the index (in the built point list) and the position of a found point.
    using ForEachNearbyPointFunc = std::function<void(size_t, const Vector3D&)>;

    virtual ~PointNeighborSearcher3() = default;

    // Replaces the searched points with a copy of `points`.
    virtual void build(std::span<const Vector3D> points) = 0;

    // Calls `callback` for every point p with |p - origin| <= radius. Safe to call from
    // several threads at once between builds.
    virtual void forEachNearbyPoint(const Vector3D& origin, double radius,
                                    const ForEachNearbyPointFunc& callback) const = 0;

    // True when some point lies within distance <= radius of origin.
    virtual bool hasNearbyPoint(const Vector3D& origin, double radius) const = 0;

    // An independent copy with the same points and settings.
    virtual PointNeighborSearcher3Ptr clone() const = 0;
};

}  // namespace jet
