#pragma once
// Particle state: per-particle scalar and vector channels (positions, velocities and
// forces first), a common radius and mass, and a neighbour searcher with neighbour lists.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "jet/particle_cell_sort3.h"
#include "jet/point_neighbor_searcher3.h"
#include "jet/vector.h"

namespace jet {

// Flat neighbour lists: list i is a run of indices inside one shared array.
class NeighborLists {
public:
    size_t size() const { return _count.size(); }
    std::span<const uint32_t> operator[](size_t i) const { return {_indices.data() + _start[i], _count[i]}; }
    // Sum of the list lengths.
    size_t numberOfPairs() const { return _numberOfPairs; }
    // Where list i starts in the shared array, and that array's length; per-pair data laid out
    // the same way lines up with the lists.
    size_t start(size_t i) const { return _start[i]; }
    size_t numberOfSlots() const { return _indices.size(); }

private:
    friend class ParticleSystemData3;
    std::vector<size_t> _start;
    std::vector<uint32_t> _count;
    std::vector<uint32_t> _indices;
    size_t _numberOfPairs = 0;
};

class ParticleSystemData3 {
public:
    using ScalarData = std::vector<double>;
    using VectorData = std::vector<Vector3D>;

    static constexpr double kDefaultRadius = 1e-3;
    static constexpr double kDefaultMass = 1e-3;
    // Buckets per axis of the searcher made by buildNeighborSearcher.
    static constexpr size_t kDefaultHashGridResolution = 64;

    explicit ParticleSystemData3(size_t numberOfParticles = 0);
    virtual ~ParticleSystemData3() = default;

    ParticleSystemData3(const ParticleSystemData3&) = default;
    ParticleSystemData3& operator=(const ParticleSystemData3&) = default;

    // Grows or shrinks every channel; new entries take their channel's initial value.
    void resize(size_t newNumberOfParticles);
    size_t numberOfParticles() const { return _numberOfParticles; }

    // A new channel filled with initialValue; returns its index for scalarDataAt/vectorDataAt.
    size_t addScalarData(double initialValue = 0.0);
    size_t addVectorData(const Vector3D& initialValue = Vector3D());
    size_t numberOfScalarData() const { return _scalarData.size(); }
    size_t numberOfVectorData() const { return _vectorData.size(); }

    double radius() const { return _radius; }
    // Negative values become 0.
    virtual void setRadius(double newRadius);
    double mass() const { return _mass; }
    // Negative values become 0.
    virtual void setMass(double newMass);

    VectorData& positions() { return _vectorData[_positionIdx]; }
    const VectorData& positions() const { return _vectorData[_positionIdx]; }
    VectorData& velocities() { return _vectorData[_velocityIdx]; }
    const VectorData& velocities() const { return _vectorData[_velocityIdx]; }
    VectorData& forces() { return _vectorData[_forceIdx]; }
    const VectorData& forces() const { return _vectorData[_forceIdx]; }
    // Throws std::out_of_range for an unknown index.
    ScalarData& scalarDataAt(size_t idx) { return _scalarData.at(idx); }
    const ScalarData& scalarDataAt(size_t idx) const { return _scalarData.at(idx); }
    VectorData& vectorDataAt(size_t idx) { return _vectorData.at(idx); }
    const VectorData& vectorDataAt(size_t idx) const { return _vectorData.at(idx); }

    void addParticle(const Vector3D& newPosition, const Vector3D& newVelocity = Vector3D(),
                     const Vector3D& newForce = Vector3D());
    // Appends the particles; velocities and forces are either empty (zero) or as long as
    // the positions, else std::invalid_argument is thrown and nothing changes. Other
    // channels get their initial values.
    void addParticles(std::span<const Vector3D> newPositions, std::span<const Vector3D> newVelocities = {},
                      std::span<const Vector3D> newForces = {});

    const PointNeighborSearcher3Ptr& neighborSearcher() const { return _neighborSearcher; }
    void setNeighborSearcher(const PointNeighborSearcher3Ptr& searcher) { _neighborSearcher = searcher; }
    // Per particle, the indices of the other particles within distance <= the radius given to
    // buildNeighborLists, at the positions of that call.
    const NeighborLists& neighborLists() const { return _neighborLists; }

    // Replaces the searcher with a 64^3 hash grid of bucket size maxSearchRadius over the
    // current positions (the search is exact for any radius; buckets of one radius visit
    // the fewest candidates). Throws std::invalid_argument unless the radius is positive
    // and finite.
    void buildNeighborSearcher(double maxSearchRadius);
    // Fills the neighbour lists (each particle's own index excluded), in parallel and the
    // same for any thread count. They are filtered from wider lists (the radius plus a skin
    // of kNeighborSkin radii, found through a cell sort) that are searched again only when
    // the count or radius changed or some particle moved more than about half the skin since,
    // so the result is that of a fresh search. Steady calls allocate nothing. Throws
    // std::invalid_argument unless the radius is positive and finite, std::length_error for
    // more than 2^32 - 1 particles.
    void buildNeighborLists(double maxSearchRadius);

    static constexpr double kNeighborSkin = 0.25;

private:
    double _radius = kDefaultRadius;
    double _mass = kDefaultMass;
    size_t _numberOfParticles = 0;
    size_t _positionIdx = 0;
    size_t _velocityIdx = 0;
    size_t _forceIdx = 0;

    std::vector<ScalarData> _scalarData;
    std::vector<VectorData> _vectorData;
    std::vector<double> _scalarInitial;
    std::vector<Vector3D> _vectorInitial;

    // The wide lists and what they were searched for.
    void searchWideNeighborLists(double wideRadius);
    bool wideListsAreValid(double maxSearchRadius);

    PointNeighborSearcher3Ptr _neighborSearcher;
    NeighborLists _neighborLists;
    NeighborLists _wideLists;
    double _wideListSearchRadius = 0.0;
    std::vector<Vector3D> _wideListPositions;
    static constexpr size_t kSearchChunk = 256;
    ParticleCellSort3 _cellSort;
    std::vector<std::vector<uint32_t>> _chunkLists;
    std::vector<Vector3D> _sortedPositions;
    struct TwoLargest {
        double first = 0.0;
        double second = 0.0;
        void add(double value) {
            if (value > first) {
                second = first;
                first = value;
            } else if (value > second) {
                second = value;
            }
        }
    };
    std::vector<TwoLargest> _chunkMoves;
};

using ParticleSystemData3Ptr = std::shared_ptr<ParticleSystemData3>;

}  // namespace jet
