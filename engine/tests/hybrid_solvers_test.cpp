// PIC, FLIP and APIC: the transfers against a plain serial scatter, the particle SDF
// against brute force, and whole-solver invariants on small scenes.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "jet/apic_solver3.h"
#include "jet/constants.h"
#include "jet/flip_solver3.h"
#include "jet/parallel.h"
#include "jet/pic_solver3.h"
#include "jet/rigid_body_collider3.h"
#include "jet/sphere3.h"
#include "jet/implicit_surface_set3.h"
#include "jet/surface_to_implicit3.h"
#include "alloc_faults.h"
#include "thread_cap_guard.h"

using namespace jet;

namespace {

// Emits a fixed list of particles on its first update.
class ListEmitter final : public ParticleEmitter3 {
public:
    explicit ListEmitter(std::vector<Vector3D> points, std::vector<Vector3D> velocities = {})
        : _points(std::move(points)), _velocities(std::move(velocities)) {}

protected:
    void onUpdate(double, double) override {
        target()->addParticles(_points, _velocities);
        setIsEnabled(false);
    }

private:
    std::vector<Vector3D> _points;
    std::vector<Vector3D> _velocities;
};

// Lattice points of spacing s in [lo, hi].
std::vector<Vector3D> block(const Vector3D& lo, const Vector3D& hi, double s) {
    std::vector<Vector3D> points;
    for (double z = lo.z; z <= hi.z; z += s)
        for (double y = lo.y; y <= hi.y; y += s)
            for (double x = lo.x; x <= hi.x; x += s) points.emplace_back(x, y, z);
    return points;
}

enum class Kind { Pic, Flip, Apic };

const char* name(Kind kind) { return kind == Kind::Pic ? "PIC" : kind == Kind::Flip ? "FLIP" : "APIC"; }

PicSolver3Ptr makeSolver(Kind kind, const Size3& resolution, double h) {
    switch (kind) {
        case Kind::Pic:
            return PicSolver3::builder().withResolution(resolution).withGridSpacing(h).withOrigin({}).makeShared();
        case Kind::Flip:
            return FlipSolver3::builder().withResolution(resolution).withGridSpacing(h).withOrigin({}).makeShared();
        case Kind::Apic:
            return ApicSolver3::builder().withResolution(resolution).withGridSpacing(h).withOrigin({}).makeShared();
    }
    return nullptr;
}

// Dam break in the unit cube: a column of liquid in one corner, plus a few drops emitted
// past each face of the box (an emitter region may reach beyond the domain).
PicSolver3Ptr makeDamBreak(Kind kind) {
    auto solver = makeSolver(kind, {12, 12, 12}, 1.0 / 12.0);
    solver->setUseCompressedLinearSystem(true);
    std::vector<Vector3D> points = block({0.02, 0.02, 0.02}, {0.4, 0.7, 0.98}, 0.04);
    points.insert(points.end(), {{-0.1, 0.3, 0.3}, {1.1, 0.3, 0.3}, {0.3, -0.1, 0.3}, {0.3, 1.1, 0.3},
                                 {0.3, 0.3, -0.1}, {0.3, 0.3, 1.1}});
    solver->setParticleEmitter(std::make_shared<ListEmitter>(points));
    return solver;
}

// Frames 0 .. count-1 of the given length (the sub-steps follow the CFL rule).
void runFrames(PicSolver3& solver, int count, double interval) {
    Frame frame(0, interval);
    for (int f = 0; f < count; ++f, ++frame) solver.update(frame);
}

double kineticEnergy(const ParticleSystemData3& particles) {
    double sum = 0.0;
    for (const Vector3D& v : particles.velocities()) sum += 0.5 * v.lengthSquared();
    return sum;
}

std::vector<Vector3D> randomPoints(size_t count, double lo, double hi, std::mt19937& rng) {
    std::uniform_real_distribution<double> d(lo, hi);
    std::vector<Vector3D> points(count);
    for (Vector3D& p : points) p = {d(rng), d(rng), d(rng)};
    return points;
}

// Opens the protected transfers of each kind.
template <typename Base>
class Exposed final : public Base {
public:
    using Base::Base;
    using Base::transferFromGridsToParticles;
    using Base::transferFromParticlesToGrids;
    const Array3<char>& marker(size_t c) const {
        return c == 0 ? this->uMarkers() : c == 1 ? this->vMarkers() : this->wMarkers();
    }
};

// The particle-to-grid transfer as a plain serial scatter through the sampler's weights;
// `value(p, c, face position)` is what particle p brings to a face of component c.
void scatter(const FaceCenteredGrid3& shape, const ParticleSystemData3& particles,
             const std::function<Vector3D(size_t, size_t)>& stencilPosition,
             const std::function<double(size_t, size_t, const Vector3D&)>& value, Array3<double> values[3],
             Array3<char> markers[3]) {
    const LinearArraySampler3<double> samplers[3] = {shape.uSampler(), shape.vSampler(), shape.wSampler()};
    const DataPositionFunc positions[3] = {shape.uPosition(), shape.vPosition(), shape.wPosition()};
    const Size3 sizes[3] = {shape.uSize(), shape.vSize(), shape.wSize()};
    for (size_t c = 0; c < 3; ++c) {
        values[c].resize(sizes[c], 0.0);
        markers[c].resize(sizes[c], 0);
        Array3<double> weights(sizes[c], 0.0);
        std::array<Point3UI, 8> indices;
        std::array<double, 8> w;
        for (size_t p = 0; p < particles.numberOfParticles(); ++p) {
            samplers[c].getCoordinatesAndWeights(stencilPosition(p, c), indices, w);
            for (size_t n = 0; n < 8; ++n) {
                values[c](indices[n]) += w[n] * value(p, c, positions[c](indices[n]));
                weights(indices[n]) += w[n];
                markers[c](indices[n]) = 1;
            }
        }
        for (size_t idx = 0; idx < weights.count(); ++idx)
            if (weights[idx] > 0.0) values[c][idx] /= weights[idx];
    }
}

// Particles spread over (and past) a small uneven grid, some exactly on faces and corners.
template <typename Solver>
std::shared_ptr<Exposed<Solver>> scatteredParticles(std::mt19937& rng) {
    auto solver = std::make_shared<Exposed<Solver>>(Size3(5, 4, 3), Vector3D(0.5, 0.5, 0.5), Vector3D(-1, 0, 1));
    std::vector<Vector3D> points = randomPoints(300, -1.5, 3.0, rng);
    points.insert(points.end(), {{-1, 0, 1}, {1.5, 2, 2.5}, {0, 1, 1.5}, {-0.75, 0.25, 1.25}});
    solver->particleSystemData()->addParticles(points, randomPoints(points.size(), -2.0, 2.0, rng));
    return solver;
}

void expectSameFaces(const FaceCenteredGrid3& flow, const Array3<char> markers[3], const Array3<double> expected[3],
                     const Array3<char> expectedMarkers[3]) {
    const Array3<double>* data[3] = {&flow.uData(), &flow.vData(), &flow.wData()};
    for (size_t c = 0; c < 3; ++c) {
        ASSERT_EQ(data[c]->size(), expected[c].size());
        for (size_t idx = 0; idx < expected[c].count(); ++idx) {
            EXPECT_NEAR((*data[c])[idx], expected[c][idx], 1e-12 * (1.0 + std::fabs(expected[c][idx])))
                << "component " << c << " face " << idx;
            EXPECT_EQ(markers[c][idx], expectedMarkers[c][idx]) << "component " << c << " face " << idx;
        }
    }
}

}  // namespace

// The gather reaches the same faces with the same weights as the serial scatter; the
// uneven grid and the particles outside it exercise the clamped stencils.
TEST(HybridTransfer, GatherMatchesSerialScatter) {
    std::mt19937 rng(7);
    {
        auto pic = scatteredParticles<PicSolver3>(rng);
        const ParticleSystemData3& particles = *pic->particleSystemData();
        pic->transferFromParticlesToGrids();
        Array3<double> expected[3];
        Array3<char> expectedMarkers[3];
        scatter(
            *pic->velocity(), particles, [&](size_t p, size_t) { return particles.positions()[p]; },
            [&](size_t p, size_t c, const Vector3D&) { return particles.velocities()[p][c]; }, expected,
            expectedMarkers);
        const Array3<char> markers[3] = {pic->marker(0), pic->marker(1), pic->marker(2)};
        SCOPED_TRACE("PIC");
        expectSameFaces(*pic->velocity(), markers, expected, expectedMarkers);
    }
    {
        auto apic = scatteredParticles<ApicSolver3>(rng);
        // Random affine vectors, then the transfer with the positions held half a cell
        // inside the domain on the other axes.
        ParticleSystemData3& particles = *apic->particleSystemData();
        for (size_t c = 0; c < 3; ++c) {
            auto& affine = const_cast<ParticleSystemData3::VectorData&>(apic->affineVectors(c));
            affine = randomPoints(particles.numberOfParticles(), -3.0, 3.0, rng);
        }
        apic->transferFromParticlesToGrids();
        const BoundingBox3D box = apic->gridSystemData()->boundingBox();
        const Vector3D h = apic->gridSpacing();
        auto clamped = [&](size_t p, size_t c) {
            Vector3D x = particles.positions()[p];
            for (size_t a = 0; a < 3; ++a)
                if (a != c)
                    x[a] = std::clamp(x[a], box.lowerCorner[a] + 0.5 * h[a], box.upperCorner[a] - 0.5 * h[a]);
            return x;
        };
        Array3<double> expected[3];
        Array3<char> expectedMarkers[3];
        scatter(
            *apic->velocity(), particles, clamped,
            [&](size_t p, size_t c, const Vector3D& face) {
                return particles.velocities()[p][c] + apic->affineVectors(c)[p].dot(face - clamped(p, c));
            },
            expected, expectedMarkers);
        const Array3<char> markers[3] = {apic->marker(0), apic->marker(1), apic->marker(2)};
        SCOPED_TRACE("APIC");
        expectSameFaces(*apic->velocity(), markers, expected, expectedMarkers);
    }
}

// Back to the particles: PIC samples the grid; APIC also takes the gradient of each
// component, exact for a linear field away from the clamped border; FLIP adds only the
// change since the particle-to-grid transfer, read in single precision.
TEST(HybridTransfer, GridToParticles) {
    const Vector3D a(0.3, -1.2, 2.0), b(-0.7, 0.4, 1.1), c(1.5, 0.25, -0.5);
    auto linear = [&](const Vector3D& x) { return Vector3D(a.dot(x) + 0.1, b.dot(x) - 0.2, c.dot(x) + 0.3); };
    const std::vector<Vector3D> points = {{0.3, 0.4, 0.35}, {0.55, 0.21, 0.62}, {0.45, 0.5, 0.5}};

    Exposed<PicSolver3> pic(Size3(8, 8, 8), Vector3D(0.125, 0.125, 0.125), Vector3D());
    pic.particleSystemData()->addParticles(points);
    pic.velocity()->fill(linear);
    pic.transferFromGridsToParticles();
    for (size_t p = 0; p < points.size(); ++p) {
        const Vector3D v = pic.particleSystemData()->velocities()[p];
        EXPECT_NEAR(v.distanceTo(linear(points[p])), 0.0, 1e-12) << p;
    }

    Exposed<ApicSolver3> apic(Size3(8, 8, 8), Vector3D(0.125, 0.125, 0.125), Vector3D());
    apic.particleSystemData()->addParticles(points);
    apic.velocity()->fill(linear);
    apic.transferFromGridsToParticles();
    const Vector3D gradients[3] = {a, b, c};
    for (size_t p = 0; p < points.size(); ++p) {
        EXPECT_NEAR(apic.particleSystemData()->velocities()[p].distanceTo(linear(points[p])), 0.0, 1e-12);
        for (size_t axis = 0; axis < 3; ++axis)
            EXPECT_NEAR(apic.affineVectors(axis)[p].distanceTo(gradients[axis]), 0.0, 1e-12) << p << " " << axis;
    }

    // FLIP: the transfer fills the grid with (1, 2, 3); the grid then gains `linear`, and so
    // does each particle (in float) whatever its own velocity; a blend of 1 is PIC.
    for (double blend : {0.0, 0.25, 1.0}) {
        Exposed<FlipSolver3> flip(Size3(8, 8, 8), Vector3D(0.125, 0.125, 0.125), Vector3D());
        flip.setPicBlendingFactor(blend);
        std::vector<Vector3D> dense = block({0.01, 0.01, 0.01}, {0.99, 0.99, 0.99}, 0.06);
        dense.insert(dense.end(), points.begin(), points.end());
        flip.particleSystemData()->addParticles(dense, std::vector<Vector3D>(dense.size(), Vector3D(1, 2, 3)));
        flip.transferFromParticlesToGrids();
        // The probes move on their own; the grid gains `linear` everywhere.
        const size_t first = dense.size() - points.size();
        for (size_t q = first; q < dense.size(); ++q) flip.particleSystemData()->velocities()[q] = {5, 5, 5};
        FaceCenteredGrid3& grid = *flip.velocity();
        grid.fill([&](const Vector3D& x) { return Vector3D(1, 2, 3) + linear(x); });
        flip.transferFromGridsToParticles();
        for (size_t q = first; q < dense.size(); ++q) {
            const Vector3D x = dense[q];
            const Vector3D flipVelocity = Vector3D(5, 5, 5) + linear(x);
            const Vector3D expected = flipVelocity * (1.0 - blend) + grid.sample(x) * blend;
            EXPECT_NEAR(flip.particleSystemData()->velocities()[q].distanceTo(expected), 0.0, 1e-5)
                << "blend " << blend;
        }
    }
}

// Particles exactly on planes of v faces, whose x lattice has origin h/2 = 0.01 and h = 0.02.
// Located as offset * (1 / h), 0.21 is index 10 (offset / h: 9.999999999999998) and 0.07 is
// 3.0000000000000004 (offset / h: 3). The first one's stencil starts at its plane: faces 10
// take its velocity, faces 11 are reached with weight 0 (marked, left at 0 m/s) and faces 9
// not at all. The second one's far faces (4) are reached with a weight of 4e-16, which is
// theirs alone, so they take its full velocity. The way back reads the first one's faces 10
// alone, however far faces 9 are off.
TEST(HybridTransfer, ParticlesOnFacePlanesAreLocatedByTheInverseSpacing) {
    Exposed<PicSolver3> pic(Size3(16, 16, 16), Vector3D(0.02, 0.02, 0.02), Vector3D());
    // Halfway between v faces in y and z.
    pic.particleSystemData()->addParticles(std::vector<Vector3D>{{0.21, 0.15, 0.16}, {0.07, 0.15, 0.16}},
                                           std::vector<Vector3D>{{1, 2, 3}, {4, 5, 6}});
    pic.transferFromParticlesToGrids();
    FaceCenteredGrid3& flow = *pic.velocity();
    const Array3<char>& reached = pic.marker(1);
    for (size_t k : {7u, 8u}) {
        for (size_t j : {7u, 8u}) {
            SCOPED_TRACE(testing::Message() << "j " << j << " k " << k);
            EXPECT_EQ(flow.v(10, j, k), 2.0);
            EXPECT_EQ(reached(10, j, k), 1);
            EXPECT_EQ(flow.v(11, j, k), 0.0);
            EXPECT_EQ(reached(11, j, k), 1);
            EXPECT_EQ(flow.v(9, j, k), 0.0);
            EXPECT_EQ(reached(9, j, k), 0);
            EXPECT_DOUBLE_EQ(flow.v(3, j, k), 5.0);
            EXPECT_DOUBLE_EQ(flow.v(4, j, k), 5.0);
            EXPECT_EQ(reached(4, j, k), 1);
            EXPECT_EQ(reached(2, j, k), 0);
            flow.v(9, j, k) = 1e12;
        }
    }
    pic.transferFromGridsToParticles();
    EXPECT_EQ(pic.particleSystemData()->velocities()[0].y, 2.0);
}

// APIC's affine vectors take the gradient weights of the cell found by dividing the offset by
// the spacing: on the plane of the test above, the cell below (faces 9 to 10), while the
// velocity is read at faces 10. With v = |i - 10| on the v faces, c_v = (-1 / h, 0, 0).
TEST(HybridTransfer, ApicGradientOnAFacePlaneTakesTheCellBelow) {
    Exposed<ApicSolver3> apic(Size3(16, 16, 16), Vector3D(0.02, 0.02, 0.02), Vector3D());
    apic.particleSystemData()->addParticles(std::vector<Vector3D>{{0.21, 0.15, 0.16}});
    FaceCenteredGrid3& flow = *apic.velocity();
    flow.forEachVIndex([&](size_t i, size_t j, size_t k) {
        flow.v(i, j, k) = std::fabs(static_cast<double>(i) - 10.0);
    });
    apic.transferFromGridsToParticles();
    EXPECT_EQ(apic.particleSystemData()->velocities()[0].y, 0.0);
    const Vector3D c = apic.affineVectors(1)[0];
    EXPECT_NEAR(c.x, -50.0, 1e-9);
    EXPECT_NEAR(c.y, 0.0, 1e-9);
    EXPECT_NEAR(c.z, 0.0, 1e-9);
}

// Each cell centre holds min(2r, distance to the nearest particle) - r, r = 1.2 h_max / sqrt(2),
// against brute force over particles inside, on and outside the domain.
TEST(HybridTransfer, ParticleSdfMatchesBruteForce) {
    std::mt19937 rng(11);
    auto solver = PicSolver3::builder().withResolution({9, 7, 8}).withGridSpacing(Vector3D(0.1, 0.08, 0.12)).withOrigin({0.2, -0.1, 0}).makeShared();
    solver->setGravity(Vector3D());
    std::vector<Vector3D> points = randomPoints(60, -0.2, 1.3, rng);
    points.push_back({0.2, -0.1, 0.0});  // the domain's corner
    solver->setParticleEmitter(std::make_shared<ListEmitter>(points));
    solver->update(Frame(0, 0.01));  // at rest: the SDF is that of the emitted positions

    const ScalarGrid3& sdf = *solver->signedDistanceField();
    const double r = 1.2 * 0.12 / std::sqrt(2.0);
    const DataPositionFunc pos = sdf.dataPosition();
    size_t near = 0;
    for (size_t k = 0; k < 8; ++k)
        for (size_t j = 0; j < 7; ++j)
            for (size_t i = 0; i < 9; ++i) {
                double nearest = 2.0 * r;
                for (const Vector3D& p : points) nearest = std::min(nearest, p.distanceTo(pos(i, j, k)));
                near += nearest < 2.0 * r ? 1 : 0;
                EXPECT_NEAR(sdf(i, j, k), nearest - r, 1e-15) << i << " " << j << " " << k;
            }
    EXPECT_GT(near, 20u);
    EXPECT_LT(near, 9u * 7u * 8u);
}

TEST(HybridSolvers, EmptySolverUpdatesTwoFrames) {
    for (Kind kind : {Kind::Pic, Kind::Flip, Kind::Apic}) {
        SCOPED_TRACE(name(kind));
        auto solver = makeSolver(kind, {3, 3, 3}, 1.0);
        Frame frame(0, 1.0 / 60.0);
        solver->update(frame);
        solver->update(++frame);
        EXPECT_EQ(solver->currentFrame().index, 1);
        EXPECT_EQ(solver->particleSystemData()->numberOfParticles(), 0u);
        for (double phi : solver->signedDistanceField()->data()) EXPECT_GT(phi, 0.0);
    }
}

TEST(HybridSolvers, SetterClamps) {
    struct Case {
        double given, stored;
    };
    const Case cases[] = {{-0.5, 0.0}, {0.0, 0.0}, {0.3, 0.3}, {1.0, 1.0}, {7.0, 1.0},
                          {std::numeric_limits<double>::quiet_NaN(), 0.0}};
    FlipSolver3 flip;
    EXPECT_EQ(flip.picBlendingFactor(), 0.0);
    for (const Case& c : cases) {
        flip.setPicBlendingFactor(c.given);
        EXPECT_EQ(flip.picBlendingFactor(), c.stored) << c.given;
    }
}

// A blob falling freely in the middle of the box: one frame changes only heights and
// vertical velocities (nearly -g t; the grid carries the gravity of the whole frame).
TEST(HybridSolvers, GravityMovesOnlyHeightsAndVerticalVelocities) {
    for (Kind kind : {Kind::Pic, Kind::Flip, Kind::Apic}) {
        SCOPED_TRACE(name(kind));
        auto solver = makeSolver(kind, {10, 10, 10}, 0.1);
        const std::vector<Vector3D> start = block({0.33, 0.41, 0.37}, {0.62, 0.68, 0.58}, 0.05);
        solver->setParticleEmitter(std::make_shared<ListEmitter>(start));
        solver->update(Frame(0, 1.0 / 60.0));
        const ParticleSystemData3& particles = *solver->particleSystemData();
        ASSERT_EQ(particles.numberOfParticles(), start.size());
        for (size_t p = 0; p < start.size(); ++p) {
            const Vector3D x = particles.positions()[p], v = particles.velocities()[p];
            EXPECT_EQ(x.x, start[p].x) << p;
            EXPECT_EQ(x.z, start[p].z) << p;
            EXPECT_LT(x.y, start[p].y) << p;
            EXPECT_EQ(v.x, 0.0) << p;
            EXPECT_EQ(v.z, 0.0) << p;
            EXPECT_NEAR(v.y, -9.8 / 60.0, 1e-6) << p;
        }
    }
}

// Every particle ends each frame inside the closed box, with finite values, and the liquid
// spreads.
TEST(HybridSolvers, DamBreakStaysInsideTheDomain) {
    for (Kind kind : {Kind::Pic, Kind::Flip, Kind::Apic}) {
        SCOPED_TRACE(name(kind));
        auto solver = makeDamBreak(kind);
        const BoundingBox3D box = solver->gridSystemData()->boundingBox();
        Frame frame(0, 0.1);
        for (int f = 0; f < 4; ++f, ++frame) {
            solver->update(frame);
            for (const Vector3D& x : solver->particleSystemData()->positions()) {
                ASSERT_TRUE(x.isFinite());
                ASSERT_TRUE(box.contains(x)) << x.x << " " << x.y << " " << x.z << " frame " << f;
            }
        }
        double maxX = 0.0;
        for (const Vector3D& x : solver->particleSystemData()->positions()) maxX = std::max(maxX, x.x);
        EXPECT_GT(maxX, 0.6);
    }
}

// PIC averages its particles through the grid every step and loses kinetic energy; FLIP
// keeps the particles' own velocity. Once the wave has hit the far wall and turned back,
// FLIP moves clearly faster.
TEST(HybridSolvers, FlipKeepsMoreKineticEnergyThanPic) {
    auto pic = makeDamBreak(Kind::Pic);
    auto flip = makeDamBreak(Kind::Flip);
    runFrames(*pic, 6, 0.1);
    runFrames(*flip, 6, 0.1);
    const double picEnergy = kineticEnergy(*pic->particleSystemData());
    const double flipEnergy = kineticEnergy(*flip->particleSystemData());
    EXPECT_GT(picEnergy, 0.0);
    EXPECT_GT(flipEnergy, 1.15 * picEnergy);
}

// Liquid poured onto a sphere: no particle ever ends a frame inside it.
TEST(HybridSolvers, SphereColliderIsNeverEntered) {
    for (Kind kind : {Kind::Pic, Kind::Flip, Kind::Apic}) {
        SCOPED_TRACE(name(kind));
        auto solver = makeSolver(kind, {12, 12, 12}, 1.0 / 12.0);
        auto sphere = Sphere3::builder().withCenter({0.5, 0.3, 0.5}).withRadius(0.2).makeShared();
        solver->setCollider(RigidBodyCollider3::builder().withSurface(sphere).makeShared());
        solver->setParticleEmitter(std::make_shared<ListEmitter>(
            block({0.3, 0.6, 0.3}, {0.7, 0.8, 0.7}, 0.04), std::vector<Vector3D>()));
        Frame frame(0, 0.1);
        double lowest = 1.0;
        for (int f = 0; f < 4; ++f, ++frame) {
            solver->update(frame);
            for (const Vector3D& x : solver->particleSystemData()->positions()) {
                ASSERT_GE(x.distanceTo({0.5, 0.3, 0.5}), 0.2 - 1e-9) << "frame " << f;
                lowest = std::min(lowest, x.y);
            }
        }
        EXPECT_LT(lowest, 0.1);  // some went past it to the floor
    }
}

TEST(HybridSolvers, SameBitsForAnyThreadCap) {
    ThreadCapGuard guard;
    for (Kind kind : {Kind::Pic, Kind::Flip, Kind::Apic}) {
        SCOPED_TRACE(name(kind));
        std::vector<Vector3D> reference[2];
        for (unsigned int cap : {1u, 8u}) {
            setMaxNumberOfThreads(cap);
            auto solver = makeDamBreak(kind);
            runFrames(*solver, 2, 0.1);
            const ParticleSystemData3& particles = *solver->particleSystemData();
            if (reference[0].empty()) {
                reference[0] = particles.positions();
                reference[1] = particles.velocities();
                continue;
            }
            ASSERT_EQ(particles.positions().size(), reference[0].size());
            for (size_t p = 0; p < reference[0].size(); ++p) {
                ASSERT_EQ(particles.positions()[p], reference[0][p]) << p;
                ASSERT_EQ(particles.velocities()[p], reference[1][p]) << p;
            }
        }
    }
}

// Once the emitter is spent, every sub-step reuses its buffers: the transfers, the particle
// SDF, the moves and the collisions allocate nothing, with a bare surface as the collider or
// a surface set (rebuilt every sub-step) as the plugin gives.
TEST(HybridSolvers, SteadySubStepsAllocateNothing) {
    const Vector3D centre(0.7, 0.15, 0.5);
    const auto sphere = Sphere3::builder().withCenter(centre).withRadius(0.15).makeShared();
    const Surface3Ptr colliders[] = {
        sphere, ImplicitSurfaceSet3::builder().withSurfaces({std::make_shared<SurfaceToImplicit3>(sphere)}).makeShared()};
    for (Kind kind : {Kind::Pic, Kind::Flip, Kind::Apic}) {
        for (const Surface3Ptr& surface : colliders) {
            SCOPED_TRACE(std::string(name(kind)) + (surface == sphere ? ", sphere" : ", set"));
            auto solver = makeDamBreak(kind);
            solver->setCollider(RigidBodyCollider3::builder().withSurface(surface).makeShared());
            runFrames(*solver, 3, 0.1);
            // Counted, never failed: every allocation of any code in a long frame of several sub-steps.
            allocfaults::Plan plan;
            plan.skip = std::numeric_limits<int64_t>::max();
            ASSERT_TRUE(allocfaults::Arm(plan));
            solver->update(Frame(3, 0.3));
            allocfaults::Disarm();
            EXPECT_GT(solver->lastNumberOfSubTimeSteps(), 2u);
            EXPECT_EQ(allocfaults::Counted(), 0);
            // The liquid reached the sphere, so the collisions ran.
            size_t resting = 0;
            for (const Vector3D& x : solver->particleSystemData()->positions())
                resting += x.distanceTo(centre) < 0.16 ? 1 : 0;
            EXPECT_GT(resting, 0u);
        }
    }
}
