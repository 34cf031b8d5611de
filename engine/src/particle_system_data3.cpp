#include "jet/particle_system_data3.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "jet/bounding_box.h"
#include "jet/constants.h"
#include "jet/parallel.h"
#include "jet/point_hash_grid_searcher3.h"

namespace jet {

ParticleSystemData3::ParticleSystemData3(size_t numberOfParticles) {
    _positionIdx = addVectorData();
    _velocityIdx = addVectorData();
    _forceIdx = addVectorData();
    resize(numberOfParticles);
}

void ParticleSystemData3::resize(size_t newNumberOfParticles) {
    for (size_t c = 0; c < _scalarData.size(); ++c) {
        _scalarData[c].resize(newNumberOfParticles, _scalarInitial[c]);
    }
    for (size_t c = 0; c < _vectorData.size(); ++c) {
        _vectorData[c].resize(newNumberOfParticles, _vectorInitial[c]);
    }
    _numberOfParticles = newNumberOfParticles;
}

size_t ParticleSystemData3::addScalarData(double initialValue) {
    _scalarData.emplace_back(_numberOfParticles, initialValue);
    _scalarInitial.push_back(initialValue);
    return _scalarData.size() - 1;
}

size_t ParticleSystemData3::addVectorData(const Vector3D& initialValue) {
    _vectorData.emplace_back(_numberOfParticles, initialValue);
    _vectorInitial.push_back(initialValue);
    return _vectorData.size() - 1;
}

void ParticleSystemData3::setRadius(double newRadius) { _radius = std::max(newRadius, 0.0); }

void ParticleSystemData3::setMass(double newMass) { _mass = std::max(newMass, 0.0); }

void ParticleSystemData3::addParticle(const Vector3D& newPosition, const Vector3D& newVelocity,
                                      const Vector3D& newForce) {
    addParticles(std::span<const Vector3D>(&newPosition, 1), std::span<const Vector3D>(&newVelocity, 1),
                 std::span<const Vector3D>(&newForce, 1));
}

void ParticleSystemData3::addParticles(std::span<const Vector3D> newPositions,
                                       std::span<const Vector3D> newVelocities,
                                       std::span<const Vector3D> newForces) {
    const size_t count = newPositions.size();
    if ((!newVelocities.empty() && newVelocities.size() != count) ||
        (!newForces.empty() && newForces.size() != count)) {
        throw std::invalid_argument("particle velocities and forces must match the positions in number");
    }
    // Copies first: the inputs may view our own channels, which the resize moves.
    const VectorData p(newPositions.begin(), newPositions.end());
    const VectorData v(newVelocities.begin(), newVelocities.end());
    const VectorData f(newForces.begin(), newForces.end());
    const auto offset = static_cast<std::ptrdiff_t>(_numberOfParticles);
    resize(_numberOfParticles + count);
    std::copy(p.begin(), p.end(), positions().begin() + offset);
    std::copy(v.begin(), v.end(), velocities().begin() + offset);
    std::copy(f.begin(), f.end(), forces().begin() + offset);
}

void ParticleSystemData3::buildNeighborSearcher(double maxSearchRadius) {
    auto searcher = std::make_shared<PointHashGridSearcher3>(
        Size3(kDefaultHashGridResolution, kDefaultHashGridResolution, kDefaultHashGridResolution),
        maxSearchRadius);
    searcher->build(positions());
    _neighborSearcher = std::move(searcher);
}

void ParticleSystemData3::buildNeighborLists(double maxSearchRadius) {
    if (!(maxSearchRadius > 0.0) || !std::isfinite(maxSearchRadius)) {
        throw std::invalid_argument("neighbour search radius must be a positive finite number");
    }
    if (_numberOfParticles > std::numeric_limits<uint32_t>::max()) {
        throw std::length_error("too many particles for neighbour lists");
    }
    if (!wideListsAreValid(maxSearchRadius)) {
        searchWideNeighborLists(maxSearchRadius);
    }
    const size_t n = _numberOfParticles;
    const VectorData& x = positions();
    const double radiusSquared = maxSearchRadius * maxSearchRadius;
    NeighborLists& lists = _neighborLists;
    lists._start = _wideLists._start;
    lists._count.resize(n);
    lists._indices.resize(_wideLists._indices.size());
    // Each list keeps the slots of its wide list and uses a prefix of them.
    parallelRangeFor(size_t(0), n, [&](size_t b, size_t e) {
        const Vector3D* xp = x.data();
        const size_t* starts = _wideLists._start.data();
        const uint32_t* wideCounts = _wideLists._count.data();
        const uint32_t* candidates = _wideLists._indices.data();
        uint32_t* kept = lists._indices.data();
        uint32_t* counts = lists._count.data();
        for (size_t i = b; i < e; ++i) {
            const Vector3D xi = xp[i];
            const uint32_t* candidate = candidates + starts[i];
            uint32_t* out = kept + starts[i];
            const uint32_t wideCount = wideCounts[i];
            uint32_t count = 0;
            for (uint32_t c = 0; c < wideCount; ++c) {
                // Branch-free: about half the candidates are kept, unpredictably.
                const uint32_t j = candidate[c];
                out[count] = j;
                count += xp[j].distanceSquaredTo(xi) <= radiusSquared ? 1u : 0u;
            }
            counts[i] = count;
        }
    });
    size_t pairs = 0;
    for (uint32_t count : lists._count) {
        pairs += count;
    }
    lists._numberOfPairs = pairs;
}

bool ParticleSystemData3::wideListsAreValid(double maxSearchRadius) {
    if (_wideListSearchRadius != maxSearchRadius || _wideLists.size() != _numberOfParticles) {
        return false;
    }
    // A pair closes in by at most the sum of its two moves, so the two largest moves bound
    // every pair; one fast particle alone does not force a search.
    const VectorData& x = positions();
    const TwoLargest moves = parallelReduce(
        size_t(0), _numberOfParticles, TwoLargest{},
        [&](size_t b, size_t e) {
            TwoLargest m;
            for (size_t i = b; i < e; ++i) {
                const double d = x[i].distanceTo(_wideListPositions[i]);
                m.add(std::isnan(d) ? kMaxD : d);  // NaN counts as infinitely far
            }
            return m;
        },
        [](TwoLargest a, const TwoLargest& b) {
            a.add(b.first);
            a.add(b.second);
            return a;
        },
        &_chunkMoves);
    // 10 % of the skin stays as a rounding margin.
    return moves.first + moves.second <= 0.9 * kNeighborSkin * maxSearchRadius;
}

void ParticleSystemData3::searchWideNeighborLists(double maxSearchRadius) {
    const size_t n = _numberOfParticles;
    const VectorData& x = positions();
    const double wideRadius = (1.0 + kNeighborSkin) * maxSearchRadius;
    const double cellSize = 0.5 * wideRadius;

    // A grid of half-wide-radius cells over the finite positions, at most ~64 cells per
    // particle; the clamp of the cell sort keeps the search exact when the grid does not
    // reach far enough, it only gets slower.
    BoundingBox3D box;
    for (const Vector3D& p : x) {
        if (p.isFinite()) {
            box.merge(p);
        }
    }
    Vector3D origin;
    Size3 resolution(1, 1, 1);
    if (box.lowerCorner.x <= box.upperCorner.x) {  // some finite position
        origin = box.lowerCorner;
        const double maxCells = std::clamp(64.0 * static_cast<double>(n), 64.0,
                                           static_cast<double>(ParticleCellSort3::kMaxNumberOfCells));
        double cells[3];
        for (size_t a = 0; a < 3; ++a) {
            cells[a] = std::min(std::floor(box.length(a) / cellSize) + 1.0, maxCells);
        }
        const double total = cells[0] * cells[1] * cells[2];
        const double shrink = total > maxCells ? std::cbrt(maxCells / total) : 1.0;
        for (size_t a = 0; a < 3; ++a) {
            resolution[a] = static_cast<size_t>(std::max(std::floor(cells[a] * shrink), 1.0));
        }
    }
    _cellSort.build(x, origin, {cellSize, cellSize, cellSize}, resolution);
    const std::vector<size_t>& sorted = _cellSort.sortedIndices();
    const std::vector<size_t>& cellStart = _cellSort.cellStart();
    _sortedPositions.resize(n);
    parallelRangeFor(size_t(0), n, [&](size_t b, size_t e) {
        for (size_t s = b; s < e; ++s) {
            _sortedPositions[s] = x[sorted[s]];
        }
    });

    // Distance from a coordinate to a cell's slab on one axis. The boundary cells reach to
    // infinity outward, where the clamped points lie, so the bound stays a lower bound.
    auto slabDistance = [&](double value, size_t cell, size_t axis) {
        const double lo = origin[axis] + static_cast<double>(cell) * cellSize;
        const double hi = lo + cellSize;
        if (cell > 0 && value < lo) {
            return lo - value;
        }
        if (cell + 1 < resolution[axis] && value > hi) {
            return value - hi;
        }
        return 0.0;
    };
    // Candidates of particle i: per (y, z) row of cells that the ball of the wide radius
    // reaches, the x-run of cells under the ball's chord, which is one sorted run.
    const double wideSquared = wideRadius * wideRadius;
    auto forEachNeighbor = [&](size_t i, auto&& visit) {
        const Vector3D xi = x[i];
        const size_t z0 = _cellSort.cellCoordinate(xi.z - wideRadius, 2);
        const size_t z1 = _cellSort.cellCoordinate(xi.z + wideRadius, 2);
        for (size_t cz = z0; cz <= z1; ++cz) {
            const double dz = slabDistance(xi.z, cz, 2);
            const double reachY = std::sqrt(std::max(wideSquared - dz * dz, 0.0));
            const size_t y0 = _cellSort.cellCoordinate(xi.y - reachY, 1);
            const size_t y1 = _cellSort.cellCoordinate(xi.y + reachY, 1);
            for (size_t cy = y0; cy <= y1; ++cy) {
                const double dy = slabDistance(xi.y, cy, 1);
                const double reachX2 = wideSquared - dz * dz - dy * dy;
                if (reachX2 < 0.0) {
                    continue;
                }
                const double reachX = std::sqrt(reachX2);
                const size_t row = _cellSort.linearIndex({0, cy, cz});
                const size_t end = cellStart[row + _cellSort.cellCoordinate(xi.x + reachX, 0) + 1];
                for (size_t s = cellStart[row + _cellSort.cellCoordinate(xi.x - reachX, 0)]; s < end; ++s) {
                    if (_sortedPositions[s].distanceSquaredTo(xi) <= wideSquared && sorted[s] != i) {
                        visit(static_cast<uint32_t>(sorted[s]));
                    }
                }
            }
        }
    };

    // One pass: each fixed chunk of particles fills a buffer of its own, then the buffers
    // are laid end to end (the same layout for any thread count).
    NeighborLists& wide = _wideLists;
    wide._count.resize(n);
    const size_t numChunks = (n + kSearchChunk - 1) / kSearchChunk;
    if (_chunkLists.size() < numChunks) {
        _chunkLists.resize(numChunks);
    }
    parallelFor(size_t(0), numChunks, [&](size_t c) {
        std::vector<uint32_t>& buffer = _chunkLists[c];
        buffer.clear();
        for (size_t i = c * kSearchChunk; i < std::min(n, (c + 1) * kSearchChunk); ++i) {
            const size_t before = buffer.size();
            forEachNeighbor(i, [&buffer](uint32_t j) { buffer.push_back(j); });
            wide._count[i] = static_cast<uint32_t>(buffer.size() - before);
        }
    });
    wide._start.resize(n + 1);
    wide._start[0] = 0;
    for (size_t i = 0; i < n; ++i) {
        wide._start[i + 1] = wide._start[i] + wide._count[i];
    }
    wide._numberOfPairs = wide._start[n];
    wide._indices.resize(wide._numberOfPairs);
    parallelFor(size_t(0), numChunks, [&](size_t c) {
        std::copy(_chunkLists[c].begin(), _chunkLists[c].end(),
                  wide._indices.begin() + static_cast<std::ptrdiff_t>(wide._start[c * kSearchChunk]));
    });
    _wideListPositions.assign(x.begin(), x.end());
    _wideListSearchRadius = maxSearchRadius;
}

}  // namespace jet
