/*
 * Buckets points by flooring position over grid spacing and wrapping each axis into a fixed
 * resolution, so points far apart may share a bucket. build() counting-sorts a point set by bucket
 * key into the _bucketStart offsets, _sortedIndices and _sortedPoints. add() then files later
 * points in the _added map, numbered after the built ones, and the next build() clears them.
 * Queries go through visitNearbyPoints, with axisRange giving the run of buckets that each axis
 * covers.
 */
#include "jet/point_hash_grid_searcher3.h"

#include <cmath>
#include <stdexcept>

#include "jet/parallel.h"

namespace jet {

namespace {

// Integral doubles below this convert to int64 exactly and safely.
constexpr double kIntegerLimit = 4.0e18;

}  // namespace

PointHashGridSearcher3::PointHashGridSearcher3(const Size3& resolution, double gridSpacing)
    : _resolution(resolution), _gridSpacing(gridSpacing) {
    // Each product is checked by division, so a resolution that is too large is rejected before
    // any multiplication can overflow.
    if (resolution.x == 0 || resolution.y == 0 || resolution.z == 0 || resolution.x > kMaxNumberOfBuckets ||
        resolution.y > kMaxNumberOfBuckets / resolution.x ||
        resolution.z > kMaxNumberOfBuckets / (resolution.x * resolution.y)) {
        throw std::invalid_argument("hash grid resolution must be positive and at most 2^26 buckets");
    }
    if (!(gridSpacing > 0.0) || !std::isfinite(gridSpacing)) {
        throw std::invalid_argument("hash grid spacing must be a positive finite number");
    }
    // Holds one offset per bucket plus an end entry. After build, entry b + 1 minus entry b is the
    // size of bucket b.
    _bucketStart.assign(resolution.x * resolution.y * resolution.z + 1, 0);
}

PointHashGridSearcher3::PointHashGridSearcher3(size_t resolutionX, size_t resolutionY, size_t resolutionZ,
                                               double gridSpacing)
    : PointHashGridSearcher3(Size3(resolutionX, resolutionY, resolutionZ), gridSpacing) {}

// Maps a bucket coordinate into [0, resolution). With resolution 4, -1 gives 3 and 5 gives 1,
// while infinite or NaN coordinates give 0. Below kIntegerLimit, the integer modulo is used.
size_t PointHashGridSearcher3::wrap(double bucketCoordinate, size_t resolution) {
    if (!std::isfinite(bucketCoordinate)) {
        return 0;
    }
    const auto res = static_cast<long long>(resolution);
    if (std::fabs(bucketCoordinate) < kIntegerLimit) {
        long long r = static_cast<long long>(bucketCoordinate) % res;
        return static_cast<size_t>(r < 0 ? r + res : r);
    }
    // fmod is exact, so huge coordinates still wrap correctly.
    double r = std::fmod(bucketCoordinate, static_cast<double>(resolution));
    if (r < 0.0) {
        r += static_cast<double>(resolution);
    }
    return static_cast<size_t>(r);
}

Point3I PointHashGridSearcher3::bucketIndex(const Vector3D& position) const {
    Point3I result;
    for (size_t axis = 0; axis < 3; ++axis) {
        const double f = std::floor(position[axis] / _gridSpacing);
        // NaN becomes 0 and infinities are clamped, so the cast to long long stays in range.
        result[axis] = std::isnan(f) ? 0 : static_cast<long long>(std::clamp(f, -kIntegerLimit, kIntegerLimit));
    }
    return result;
}

size_t PointHashGridSearcher3::hashKeyFromBucketIndex(const Point3I& index) const {
    const size_t kx = wrap(static_cast<double>(index.x), _resolution.x);
    const size_t ky = wrap(static_cast<double>(index.y), _resolution.y);
    const size_t kz = wrap(static_cast<double>(index.z), _resolution.z);
    // x varies fastest: resolution (4, 4, 4) and wrapped key (1, 2, 3) give 1 + 4 * (2 + 4 * 3) =
    // 57.
    return kx + _resolution.x * (ky + _resolution.y * kz);
}

size_t PointHashGridSearcher3::hashKeyFromPosition(const Vector3D& position) const {
    const size_t kx = wrap(std::floor(position.x / _gridSpacing), _resolution.x);
    const size_t ky = wrap(std::floor(position.y / _gridSpacing), _resolution.y);
    const size_t kz = wrap(std::floor(position.z / _gridSpacing), _resolution.z);
    return kx + _resolution.x * (ky + _resolution.y * kz);
}

bool PointHashGridSearcher3::axisRange(double lower, double upper, size_t resolution, AxisRange* range) const {
    const double lo = std::floor(lower / _gridSpacing);
    const double hi = std::floor(upper / _gridSpacing);
    if (std::isnan(lo) || std::isnan(hi)) {
        return false;
    }
    // Counts the buckets spanned on this axis. Spacing 1, lower -0.5 and upper 1.2 give lo = -1,
    // hi = 1 and count 3, and with resolution 4 the range starts at wrapped index 3. A span at
    // least as long as the resolution, or an infinite one, covers every bucket once.
    const double count = hi - lo + 1.0;
    if (!(count < static_cast<double>(resolution))) {
        range->first = 0;
        range->count = resolution;
    } else {
        range->first = wrap(lo, resolution);
        range->count = static_cast<size_t>(count);
    }
    return true;
}

void PointHashGridSearcher3::build(std::span<const Vector3D> points) {
    const size_t n = points.size();
    const size_t numBuckets = _bucketStart.size() - 1;
    _added.clear();
    _numberOfPoints = n;

    std::vector<size_t> keys(n);
    // Each index writes only keys[i], so the keys are computed in parallel.
    parallelRangeFor(size_t(0), n, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            keys[i] = hashKeyFromPosition(points[i]);
        }
    });

    // Counting sort by key; ascending index within a bucket keeps the order deterministic.
    std::fill(_bucketStart.begin(), _bucketStart.end(), 0);
    for (size_t i = 0; i < n; ++i) {
        // Counts land one slot up, so the prefix sum below turns _bucketStart[b] into the first
        // sorted slot of bucket b.
        ++_bucketStart[keys[i] + 1];
    }
    for (size_t b = 0; b < numBuckets; ++b) {
        _bucketStart[b + 1] += _bucketStart[b];
    }
    std::vector<size_t> cursor(_bucketStart.begin(), _bucketStart.end() - 1);
    _sortedIndices.resize(n);
    for (size_t i = 0; i < n; ++i) {
        // Filling in ascending i keeps each bucket's points in input order.
        _sortedIndices[cursor[keys[i]]++] = i;
    }
    _sortedPoints.resize(n);
    parallelRangeFor(size_t(0), n, [&](size_t b, size_t e) {
        for (size_t s = b; s < e; ++s) {
            _sortedPoints[s] = points[_sortedIndices[s]];
        }
    });
}

void PointHashGridSearcher3::add(const Vector3D& point) {
    // Later points get indices after the built ones and stay outside the sorted arrays until the
    // next build clears them.
    _added[hashKeyFromPosition(point)].emplace_back(_numberOfPoints, point);
    ++_numberOfPoints;
}

void PointHashGridSearcher3::forEachNearbyPoint(const Vector3D& origin, double radius,
                                                const ForEachNearbyPointFunc& callback) const {
    visitNearbyPoints(origin, radius, [&callback](size_t index, const Vector3D& p) { callback(index, p); });
}

bool PointHashGridSearcher3::hasNearbyPoint(const Vector3D& origin, double radius) const {
    bool found = false;
    visitNearbyPoints(origin, radius, [&found](size_t, const Vector3D&) {
        found = true;
        // found is set by any point the visit reports, and the callback returns false once it has
        // one.
        return false;
    });
    return found;
}

PointNeighborSearcher3Ptr PointHashGridSearcher3::clone() const {
    return std::make_shared<PointHashGridSearcher3>(*this);
}

}  // namespace jet
