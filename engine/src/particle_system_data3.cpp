#include "jet/particle_system_data3.h"

#include <algorithm>
#include <stdexcept>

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
    if (!_neighborSearcher) {
        buildNeighborSearcher(maxSearchRadius);
    }
    _neighborLists.resize(_numberOfParticles);
    const VectorData& x = positions();
    // The concrete hash grid is queried without the std::function hop.
    const auto* hashGrid = dynamic_cast<const PointHashGridSearcher3*>(_neighborSearcher.get());
    parallelFor(size_t(0), _numberOfParticles, [&](size_t i) {
        std::vector<size_t>& list = _neighborLists[i];
        list.clear();
        auto collect = [&list, i](size_t j, const Vector3D&) {
            if (j != i) {
                list.push_back(j);
            }
        };
        if (hashGrid != nullptr) {
            hashGrid->visitNearbyPoints(x[i], maxSearchRadius, collect);
        } else {
            _neighborSearcher->forEachNearbyPoint(x[i], maxSearchRadius, collect);
        }
    });
}

}  // namespace jet
