#pragma once
// Neighbour search through a hashed uniform grid of buckets. Bucket coordinates are
// floor(x / gridSpacing) per axis and wrap modulo the resolution, so any point maps to a
// bucket and far-apart points may share one (the distance test sorts them out). The
// points are stored sorted by bucket key (ascending original index within a bucket) and
// results come in that order, bucket by bucket.

#include <cstdint>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "jet/point_neighbor_searcher3.h"

namespace jet {

class PointHashGridSearcher3;
using PointHashGridSearcher3Ptr = std::shared_ptr<PointHashGridSearcher3>;

class PointHashGridSearcher3 final : public PointNeighborSearcher3 {
public:
    class Builder;

    // Resolution 64^3 is what the solvers use.
    static constexpr size_t kDefaultResolution = 64;
    // Upper bound of resolution.x * .y * .z (memory of the bucket table).
    static constexpr size_t kMaxNumberOfBuckets = size_t(1) << 26;

    // Throws std::invalid_argument for a zero or too large resolution or a spacing that is
    // not a positive finite number.
    PointHashGridSearcher3(const Size3& resolution, double gridSpacing);
    PointHashGridSearcher3(size_t resolutionX, size_t resolutionY, size_t resolutionZ, double gridSpacing);

    // Builds in parallel (jet/parallel.h); the result does not depend on the thread count.
    void build(std::span<const Vector3D> points) override;

    void forEachNearbyPoint(const Vector3D& origin, double radius,
                            const ForEachNearbyPointFunc& callback) const override;
    bool hasNearbyPoint(const Vector3D& origin, double radius) const override;
    PointNeighborSearcher3Ptr clone() const override;

    // Appends one point after a build (index = current count). Not thread-safe; queries
    // see it at once.
    void add(const Vector3D& point);

    // Same as forEachNearbyPoint without the std::function indirection, for hot loops;
    // callback(index, point) may return bool, false ending the visit. Visits the buckets
    // overlapping the query's box, each once, so the answer is exact for any radius.
    template <typename Callback>
    void visitNearbyPoints(const Vector3D& origin, double radius, Callback&& callback) const;

    size_t numberOfPoints() const { return _numberOfPoints; }
    const Size3& resolution() const { return _resolution; }
    double gridSpacing() const { return _gridSpacing; }

    // floor(p / gridSpacing) per axis (saturated to the int64 range).
    Point3I bucketIndex(const Vector3D& position) const;
    // Wrapped, linear key of a bucket index (i fastest).
    size_t hashKeyFromBucketIndex(const Point3I& bucketIndex) const;
    size_t hashKeyFromPosition(const Vector3D& position) const;

    static Builder builder();

private:
    // Per axis: the first wrapped bucket coordinate and the count of buckets to visit.
    struct AxisRange {
        size_t first = 0;
        size_t count = 0;
    };
    bool axisRange(double lower, double upper, size_t resolution, AxisRange* range) const;
    static size_t wrap(double bucketCoordinate, size_t resolution);

    Size3 _resolution;
    double _gridSpacing;
    size_t _numberOfPoints = 0;
    // Built points sorted by key: bucket b holds entries [_bucketStart[b], _bucketStart[b + 1]).
    std::vector<size_t> _bucketStart;
    std::vector<Vector3D> _sortedPoints;
    std::vector<size_t> _sortedIndices;
    // Points appended by add(), per key, in insertion order.
    std::unordered_map<size_t, std::vector<std::pair<size_t, Vector3D>>> _added;
};

class PointHashGridSearcher3::Builder {
public:
    Builder& withResolution(const Size3& resolution) { _resolution = resolution; return *this; }
    Builder& withGridSpacing(double gridSpacing) { _gridSpacing = gridSpacing; return *this; }
    PointHashGridSearcher3 build() const { return PointHashGridSearcher3(_resolution, _gridSpacing); }
    PointHashGridSearcher3Ptr makeShared() const {
        return std::make_shared<PointHashGridSearcher3>(_resolution, _gridSpacing);
    }

private:
    Size3 _resolution{kDefaultResolution, kDefaultResolution, kDefaultResolution};
    double _gridSpacing = 1.0;
};

inline PointHashGridSearcher3::Builder PointHashGridSearcher3::builder() { return Builder(); }

template <typename Callback>
void PointHashGridSearcher3::visitNearbyPoints(const Vector3D& origin, double radius, Callback&& callback) const {
    if (_numberOfPoints == 0 || !(radius >= 0.0) || !origin.isFinite()) {
        return;
    }
    AxisRange rx, ry, rz;
    if (!axisRange(origin.x - radius, origin.x + radius, _resolution.x, &rx) ||
        !axisRange(origin.y - radius, origin.y + radius, _resolution.y, &ry) ||
        !axisRange(origin.z - radius, origin.z + radius, _resolution.z, &rz)) {
        return;
    }
    const double radiusSquared = radius * radius;
    // A callback returning bool stops the visit by returning false.
    auto report = [&callback](size_t index, const Vector3D& point) -> bool {
        if constexpr (std::is_same_v<std::invoke_result_t<Callback&, size_t, const Vector3D&>, bool>) {
            return callback(index, point);
        } else {
            callback(index, point);
            return true;
        }
    };
    auto next = [](size_t key, size_t resolution) { return key + 1 == resolution ? size_t(0) : key + 1; };
    for (size_t c = 0, kz = rz.first; c < rz.count; ++c, kz = next(kz, _resolution.z)) {
        for (size_t b = 0, ky = ry.first; b < ry.count; ++b, ky = next(ky, _resolution.y)) {
            const size_t rowKey = _resolution.x * (ky + _resolution.y * kz);
            for (size_t a = 0, kx = rx.first; a < rx.count; ++a, kx = next(kx, _resolution.x)) {
                const size_t key = rowKey + kx;
                const size_t end = _bucketStart[key + 1];
                for (size_t n = _bucketStart[key]; n < end; ++n) {
                    if (_sortedPoints[n].distanceSquaredTo(origin) <= radiusSquared &&
                        !report(_sortedIndices[n], _sortedPoints[n])) {
                        return;
                    }
                }
                if (_added.empty()) {
                    continue;
                }
                const auto it = _added.find(key);
                if (it == _added.end()) {
                    continue;
                }
                for (const auto& [index, point] : it->second) {
                    if (point.distanceSquaredTo(origin) <= radiusSquared && !report(index, point)) {
                        return;
                    }
                }
            }
        }
    }
}

}  // namespace jet
