/*
 * Covers the particle pipeline: lattice point generators, hash-grid neighbour search, particle
 * data channels and cached neighbour lists, emitters that fill a target ParticleSystemData3 on
 * update(time, dt), and the sort of particles into grid cells. Most checks compare against
 * brute-force references built from the helpers below. Several tests rebuild under different
 * thread caps and require identical order, not just identical sets. Random points come from fixed
 * seeds, so every run sees the same data.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "jet/bcc_lattice_point_generator.h"
#include "jet/box3.h"
#include "jet/constants.h"
#include "jet/grid_point_generator3.h"
#include "jet/implicit_surface_set3.h"
#include "jet/parallel.h"
#include "jet/particle_cell_sort3.h"
#include "jet/particle_emitter3.h"
#include "jet/particle_system_data3.h"
#include "jet/plane3.h"
#include "jet/point_hash_grid_searcher3.h"
#include "jet/sphere3.h"
#include "jet/surface_to_implicit3.h"
#include "jet/volume_particle_emitter3.h"
#include "thread_cap_guard.h"

using namespace jet;

namespace {

// Collects a generator's points for box and spacing into a fresh vector.
std::vector<Vector3D> generated(const PointGenerator3& generator, const BoundingBox3D& box, double spacing) {
    std::vector<Vector3D> points;
    generator.generate(box, spacing, &points);
    return points;
}

// A fixed seed makes the cloud reproducible; each point draws x, then y, then z from the same
// range.
std::vector<Vector3D> randomPoints(size_t count, double lo, double hi, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> d(lo, hi);
    std::vector<Vector3D> points(count);
    for (Vector3D& p : points) {
        p = {d(rng), d(rng), d(rng)};
    }
    return points;
}

std::vector<size_t> bruteForce(const std::vector<Vector3D>& points, const Vector3D& origin, double radius) {
    std::vector<size_t> found;
    for (size_t i = 0; i < points.size(); ++i) {
        // The test is inclusive (≤ radius²), and a NaN coordinate fails the comparison, so such a
        // point is never found.
        if (points[i].distanceSquaredTo(origin) <= radius * radius) {
            found.push_back(i);
        }
    }
    return found;
}

std::vector<size_t> searched(const PointNeighborSearcher3& searcher, const std::vector<Vector3D>& points,
                             const Vector3D& origin, double radius) {
    std::vector<size_t> found;
    // Checks that each reported position matches the stored point, then sorts, because the
    // searcher's visiting order is not part of this comparison.
    searcher.forEachNearbyPoint(origin, radius, [&](size_t i, const Vector3D& p) {
        EXPECT_EQ(p, points.at(i));
        found.push_back(i);
    });
    std::sort(found.begin(), found.end());
    return found;
}

double poly6(double r, double h) {
    // The poly6 kernel, 315 / (64π h³) · (1 - r²/h²)³, which falls to zero at r = h and stays zero
    // beyond.
    return r < h ? 315.0 / (64.0 * kPiD * h * h * h) * std::pow(1.0 - r * r / (h * h), 3) : 0.0;
}

}  // namespace

TEST(GridPointGenerator3, LatticeFromLowerCornerWithInclusiveUpperBounds) {
    struct Case {
        BoundingBox3D box;
        double spacing;
        size_t count;
        Vector3D last;
    };
    // A unit box at spacing 0.5 gives 3³ = 27 points. The second box gives 5 X values, 2 Y values
    // (2 and 2.25) and 2 Z values (0 and 0.25), because 0.5 exceeds 0.3. A spacing larger than the
    // box leaves only the corner, and a point box yields that single point.
    const Case cases[] = {
        {{{0, 0, 0}, {1, 1, 1}}, 0.5, 27, {1, 1, 1}},
        {{{-1, 2, 0}, {0, 2.25, 0.3}}, 0.25, 5 * 2 * 2, {0, 2.25, 0.25}},
        {{{0, 0, 0}, {0.9, 0.4, 0.1}}, 1.0, 1, {0, 0, 0}},
        {{{1, 1, 1}, {1, 1, 1}}, 1.0, 1, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        const auto points = generated(GridPointGenerator3(), c.box, c.spacing);
        ASSERT_EQ(points.size(), c.count) << c.box.lowerCorner;
        EXPECT_EQ(points.front(), c.box.lowerCorner);
        EXPECT_EQ(points.back(), c.last);
        for (size_t n = 0; n < points.size(); ++n) {
            // Each point must be a whole number of spacings from the lower corner.
            const Vector3D steps = (points[n] - c.box.lowerCorner) / c.spacing;
            EXPECT_NEAR(steps.x, std::round(steps.x), 1e-9);
            EXPECT_NEAR(steps.y, std::round(steps.y), 1e-9);
            EXPECT_NEAR(steps.z, std::round(steps.z), 1e-9);
            EXPECT_TRUE(c.box.contains(points[n]));
        }
    }
    // i runs fastest.
    const auto points = generated(GridPointGenerator3(), {{0, 0, 0}, {1, 1, 1}}, 0.5);
    // Index 1 is one X step, index 3 follows a full row of 3, and index 9 follows a full 3 × 3
    // layer.
    EXPECT_EQ(points[1], Vector3D(0.5, 0, 0));
    EXPECT_EQ(points[3], Vector3D(0, 0.5, 0));
    EXPECT_EQ(points[9], Vector3D(0, 0, 0.5));
}

TEST(BccLatticePointGenerator, BodyCentredLayersAndNeighbours) {
    const auto unit = generated(BccLatticePointGenerator(), {{0, 0, 0}, {1, 1, 1}}, 1.0);
    // Within each layer X varies fastest; the body centre (0.5, 0.5, 0.5) forms its own layer
    // between z = 0 and z = 1.
    const std::vector<Vector3D> expected = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0.5, 0.5, 0.5},
                                            {0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}};
    EXPECT_EQ(unit, expected);

    // Even layers hold 3x3 points, odd layers 2x2 shifted ones.
    const auto cube = generated(BccLatticePointGenerator(), {{-1, -1, -1}, {1, 1, 1}}, 1.0);
    // Layers at z = -1, 0 and 1 hold 3 × 3 points, and the shifted layers at z = ±0.5 hold 2 × 2,
    // giving 27 + 8 = 35.
    ASSERT_EQ(cube.size(), 3u * 9u + 2u * 4u);
    // The centre sees its 8 nearest neighbours at sqrt(3)/2 spacings.
    const Vector3D centre(0, 0, 0);
    ASSERT_NE(std::find(cube.begin(), cube.end(), centre), cube.end());
    size_t nearest = 0;
    for (const Vector3D& p : cube) {
        const double d = p.distanceTo(centre);
        if (d > 0) {
            EXPECT_GE(d, std::sqrt(3.0) / 2 - 1e-12);
            // Half the unit-cube diagonal is √3 / 2 ≈ 0.866; exactly the 8 body-diagonal
            // neighbours sit at that distance.
            nearest += d < std::sqrt(3.0) / 2 + 1e-12 ? 1 : 0;
        }
    }
    EXPECT_EQ(nearest, 8u);
}

TEST(BccLatticePointGenerator, ReproducesTheSphMassCalibration) {
    // SPH calibrates the particle mass on this lattice: spacing 0.1, kernel radius 0.18,
    // box [-1.5h, 1.5h]^3, mass = 1000 / the largest poly6 sum. Known value 0.50489.
    const double spacing = 0.1, h = 0.18;
    // The box is [-0.27, 0.27]³; the mass below is 1000 divided by the largest kernel sum over its
    // points.
    const auto points = generated(BccLatticePointGenerator(), {{-1.5 * h, -1.5 * h, -1.5 * h},
                                                               {1.5 * h, 1.5 * h, 1.5 * h}}, spacing);
    double maxSum = 0;
    for (const Vector3D& p : points) {
        double sum = 0;
        for (const Vector3D& q : points) {
            sum += poly6(p.distanceTo(q), h);
        }
        maxSum = std::max(maxSum, sum);
    }
    EXPECT_NEAR(1000.0 / maxSum, 0.50489, 1e-5);
}

TEST(PointGenerator3, RefusesUnusableInputAndStopsOnRequest) {
    const BoundingBox3D unit({0, 0, 0}, {1, 1, 1});
    const double inf = std::numeric_limits<double>::infinity();
    const GridPointGenerator3 grid;
    const BccLatticePointGenerator bcc;
    for (const PointGenerator3* g : {static_cast<const PointGenerator3*>(&grid),
                                     static_cast<const PointGenerator3*>(&bcc)}) {
        // Zero, negative and NaN spacings, an inverted (default) box, and an infinite extent all
        // produce no points.
        EXPECT_TRUE(generated(*g, unit, 0.0).empty());
        EXPECT_TRUE(generated(*g, unit, -1.0).empty());
        EXPECT_TRUE(generated(*g, unit, std::nan("")).empty());
        EXPECT_TRUE(generated(*g, BoundingBox3D(), 0.1).empty());  // inverted
        EXPECT_TRUE(generated(*g, {{0, 0, 0}, {inf, 1, 1}}, 0.1).empty());
        // Spacing 1e-9 in a unit box would need about 1e27 points, so generate throws length_error
        // instead.
        EXPECT_THROW(generated(*g, unit, 1e-9), std::length_error);

        size_t visited = 0;
        // The callback returns false on the fifth point (++visited < 5), which stops the walk
        // after exactly 5 calls.
        g->forEachPoint(unit, 0.1, [&](const Vector3D&) { return ++visited < 5; });
        EXPECT_EQ(visited, 5u);

        // Appends to what is there.
        std::vector<Vector3D> points(2);
        g->generate(unit, 1.0, &points);
        EXPECT_EQ(points.size(), 2u + generated(*g, unit, 1.0).size());
        // maxNumberOfPoints is an upper bound on what either generator produces.
        EXPECT_GE(PointGenerator3::maxNumberOfPoints(unit, 0.1), static_cast<double>(generated(*g, unit, 0.1).size()));
    }
}

TEST(PointHashGridSearcher3, MatchesBruteForceForAnyRadius) {
    // Points span many wrap-arounds of an 8^3 grid of 0.25 buckets, negatives included.
    const auto points = randomPoints(1500, -3.0, 5.0, 7);
    // 8 buckets of 0.25 cover only 2 units per axis, while points span 8, so many distant points
    // share a bucket.
    PointHashGridSearcher3 searcher(8, 8, 8, 0.25);
    searcher.build(points);
    ASSERT_EQ(searcher.numberOfPoints(), points.size());

    auto origins = randomPoints(40, -4.0, 6.0, 11);
    // Adds 20 origins that coincide with stored points, so radius 0 has hits to find.
    origins.insert(origins.end(), points.begin(), points.begin() + 20);
    // The radii run from zero, through below, at and above the bucket size, up to 20, which
    // reaches every point.
    for (double radius : {0.0, 0.05, 0.125, 0.3, 1.1, 20.0}) {
        for (const Vector3D& o : origins) {
            const auto expected = bruteForce(points, o, radius);
            ASSERT_EQ(searched(searcher, points, o, radius), expected) << "radius " << radius << " at " << o;
            EXPECT_EQ(searcher.hasNearbyPoint(o, radius), !expected.empty());
        }
    }
}

TEST(PointHashGridSearcher3, InclusiveDistanceAddedPointsAndBadInput) {
    std::vector<Vector3D> points = {{0, 0, 0}, {1, 0, 0}, {0, 0, 3}};
    PointHashGridSearcher3 searcher(PointHashGridSearcher3::builder()
                                        .withResolution({4, 4, 4})
                                        .withGridSpacing(2.0)
                                        .build());
    searcher.build(points);
    // (1, 0, 0) is exactly 1.0 away and is found, so the radius is inclusive.
    EXPECT_EQ(searched(searcher, points, {0, 0, 0}, 1.0), (std::vector<size_t>{0, 1}));
    EXPECT_FALSE(searcher.hasNearbyPoint({0, 5, 0}, 1.0));
    // A negative radius or a NaN origin finds nothing.
    EXPECT_FALSE(searcher.hasNearbyPoint({0, 0, 0}, -1.0));
    EXPECT_FALSE(searcher.hasNearbyPoint({std::nan(""), 0, 0}, 1.0));

    // Added points get the next indices and are found at once.
    searcher.add({0, 5, 0});
    points.push_back({0, 5, 0});
    EXPECT_EQ(searched(searcher, points, {0, 4.5, 0}, 1.0), (std::vector<size_t>{3}));
    EXPECT_EQ(searched(searcher, points, {0, 0, 0}, 100.0), (std::vector<size_t>{0, 1, 2, 3}));

    // Non-finite points are kept but never found; huge coordinates still hash.
    const std::vector<Vector3D> odd = {{std::nan(""), 0, 0}, {1e300, -1e300, 0}, {0.5, 0.5, 0.5}};
    searcher.build(odd);
    EXPECT_EQ(searched(searcher, odd, {1e300, -1e300, 0}, 1.0), (std::vector<size_t>{1}));
    EXPECT_EQ(searched(searcher, odd, {0, 0, 0}, 1.0), (std::vector<size_t>{2}));

    // Zero resolution, a 2²⁰ × 2²⁰ × 4 bucket count, and zero or NaN spacing are all refused with
    // invalid_argument.
    EXPECT_THROW(PointHashGridSearcher3(0, 4, 4, 1.0), std::invalid_argument);
    EXPECT_THROW(PointHashGridSearcher3(1 << 20, 1 << 20, 4, 1.0), std::invalid_argument);
    EXPECT_THROW(PointHashGridSearcher3(4, 4, 4, 0.0), std::invalid_argument);
    EXPECT_THROW(PointHashGridSearcher3(4, 4, 4, std::nan("")), std::invalid_argument);
}

TEST(PointHashGridSearcher3, ResultOrderDoesNotDependOnThreadCount) {
    const auto points = randomPoints(20000, -1.0, 1.0, 3);
    const unsigned int cap = maxNumberOfThreads();
    auto order = [&](unsigned int threads) {
        setMaxNumberOfThreads(threads);
        PointHashGridSearcher3 searcher(64, 64, 64, 0.1);
        searcher.build(points);
        std::vector<size_t> seen;
        for (size_t n = 0; n < 50; ++n) {
            // The raw visiting order of all 50 queries is recorded, unsorted, so the comparison
            // covers order as well as contents.
            searcher.forEachNearbyPoint(points[n], 0.05, [&](size_t i, const Vector3D&) { seen.push_back(i); });
        }
        return seen;
    };
    const auto serial = order(1);
    EXPECT_EQ(order(4), serial);
    // Restores the thread cap saved above.
    setMaxNumberOfThreads(cap);
}

TEST(ParticleSystemData3, ChannelsGrowWithTheirInitialValues) {
    ParticleSystemData3 data;
    EXPECT_EQ(data.numberOfParticles(), 0u);
    // A new particle system starts with radius and mass both 1e-3.
    EXPECT_DOUBLE_EQ(data.radius(), 1e-3);
    EXPECT_DOUBLE_EQ(data.mass(), 1e-3);

    const std::vector<Vector3D> x = {{1, 2, 3}, {4, 5, 6}};
    const std::vector<Vector3D> v = {{-1, 0, 0}, {0, -1, 0}};
    data.addParticles(x, v);
    // Returns the new channel's index, and fills the two existing particles with 1000.
    const size_t density = data.addScalarData(1000.0);
    const size_t color = data.addVectorData({0, 1, 0});
    // A particle added after the channels exist gets 1000, the colour (0, 1, 0) and a zero
    // velocity.
    data.addParticle({7, 8, 9});
    ASSERT_EQ(data.numberOfParticles(), 3u);
    EXPECT_EQ(data.positions()[1], x[1]);
    EXPECT_EQ(data.velocities()[1], v[1]);
    EXPECT_EQ(data.velocities()[2], Vector3D());
    EXPECT_EQ(data.forces()[0], Vector3D());
    EXPECT_EQ(data.scalarDataAt(density), (std::vector<double>{1000, 1000, 1000}));
    EXPECT_EQ(data.vectorDataAt(color)[2], Vector3D(0, 1, 0));

    // A mismatched batch is refused whole.
    EXPECT_THROW(data.addParticles(x, std::vector<Vector3D>(1)), std::invalid_argument);
    EXPECT_EQ(data.numberOfParticles(), 3u);
    // Appending our own positions is safe even though the channel reallocates.
    data.addParticles(data.positions());
    ASSERT_EQ(data.numberOfParticles(), 6u);
    // Index 5 is the copy of particle 2, at (7, 8, 9).
    EXPECT_EQ(data.positions()[5], Vector3D(7, 8, 9));

    // resize shrinks every channel together, including the custom ones.
    data.resize(1);
    EXPECT_EQ(data.scalarDataAt(density).size(), 1u);
    // A channel index past the last one throws out_of_range.
    EXPECT_THROW(data.scalarDataAt(density + 1), std::out_of_range);
    data.setRadius(-2.0);
    // Negative radius and mass are stored as 0.
    data.setMass(-2.0);
    EXPECT_EQ(data.radius(), 0.0);
    EXPECT_EQ(data.mass(), 0.0);
}

namespace {

void expectListsMatchBruteForce(const ParticleSystemData3& data, double radius, const char* when) {
    const auto& x = data.positions();
    ASSERT_EQ(data.neighborLists().size(), x.size()) << when;
    size_t pairs = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        auto expected = bruteForce(x, x[i], radius);
        if (x[i].isFinite()) {
            // Self is removed only for finite points: a NaN point fails its own distance test and
            // is never in the brute-force list to begin with.
            expected.erase(std::find(expected.begin(), expected.end(), i));
        }
        const auto found = data.neighborLists()[i];
        std::vector<size_t> list(found.begin(), found.end());
        std::sort(list.begin(), list.end());
        ASSERT_EQ(list, expected) << when << ", particle " << i;
        pairs += list.size();
    }
    // numberOfPairs must equal the total length of all lists, so a pair within r appears once in
    // each partner's list.
    EXPECT_EQ(data.neighborLists().numberOfPairs(), pairs) << when;
}

}  // namespace

TEST(ParticleSystemData3, NeighbourListsStayExactWhileParticlesMove) {
    // The lists are reused across calls while particles move little; after every move they
    // must equal a fresh search. Steps are in units of the skin (r * kNeighborSkin).
    const double r = 0.1, skin = r * ParticleSystemData3::kNeighborSkin;
    {
        // Two particles just outside the wide radius close in by 0.6 skins each: each move
        // alone stays under a skin, together they bring the pair within r.
        ParticleSystemData3 data;
        // The second particle starts 1e-6 beyond the widened radius r + skin, so it is not listed
        // at first.
        data.addParticles(std::vector<Vector3D>{{0, 0, 0}, {r + skin + 1e-6, 0, 0}});
        data.buildNeighborLists(r);
        expectListsMatchBruteForce(data, r, "apart");
        data.positions()[1].x -= 0.6 * skin;
        data.buildNeighborLists(r);
        expectListsMatchBruteForce(data, r, "one moved");
        // After both moves, the gap is r + skin + 1e-6 - 1.2 × skin = r - 0.2 × skin + 1e-6, which
        // is inside r.
        data.positions()[0].x += 0.6 * skin;
        data.buildNeighborLists(r);
        expectListsMatchBruteForce(data, r, "both moved");
        EXPECT_EQ(data.neighborLists()[0].size(), 1u);
    }
    // A random cloud walking in small and large steps, with far and non-finite points.
    auto x = randomPoints(1500, 0.0, 1.0, 31);
    x.push_back(x[0]);  // a coincident twin is a neighbour, not "self"
    // A point far from the cloud and a point with a NaN coordinate ride along with the cloud.
    x.push_back({1e6, 0, 0});
    x.push_back({std::nan(""), 0.5, 0.5});
    ParticleSystemData3 data;
    data.addParticles(x);
    data.buildNeighborLists(r);
    expectListsMatchBruteForce(data, r, "start");
    std::mt19937 rng(3);
    // Step sizes in skins, mixing moves below one skin with moves of up to four skins.
    for (double step : {0.1, 0.2, 0.3, 0.45, 1.0, 0.05, 4.0}) {
        std::uniform_real_distribution<double> d(-step * skin, step * skin);
        // The bound i + 2 < size leaves the last two points, the far and the NaN one, where they
        // are.
        for (size_t i = 0; i + 2 < x.size(); ++i) {
            data.positions()[i] += Vector3D(d(rng), d(rng), d(rng));
        }
        data.buildNeighborLists(r);
        expectListsMatchBruteForce(data, r, "walk");
    }
    // Growing the set and changing the radius search again.
    data.addParticle({0.5, 0.5, 0.5});
    data.buildNeighborLists(r);
    expectListsMatchBruteForce(data, r, "grown");
    // Doubling the radius must produce fresh lists for the wider search, not reuse the old ones.
    data.buildNeighborLists(2 * r);
    expectListsMatchBruteForce(data, 2 * r, "wider");

    // Zero or infinite radii throw invalid_argument; an empty system builds empty lists without
    // error.
    EXPECT_THROW(data.buildNeighborLists(0.0), std::invalid_argument);
    EXPECT_THROW(data.buildNeighborSearcher(0.0), std::invalid_argument);
    EXPECT_THROW(data.buildNeighborLists(std::numeric_limits<double>::infinity()), std::invalid_argument);
    ParticleSystemData3 empty;
    empty.buildNeighborLists(r);
    EXPECT_EQ(empty.neighborLists().size(), 0u);
}

TEST(ParticleSystemData3, NeighbourListOrderDoesNotDependOnThreadCount) {
    const auto x = randomPoints(20000, 0.0, 1.0, 41);
    ThreadCapGuard guard;
    auto lists = [&](unsigned int threads) {
        setMaxNumberOfThreads(threads);
        ParticleSystemData3 data;
        data.addParticles(x);
        data.buildNeighborLists(0.04);
        // The lists are concatenated with UINT32_MAX after each one, so a shifted boundary between
        // lists also shows up as a difference.
        std::vector<uint32_t> flat;
        for (size_t i = 0; i < x.size(); ++i) {
            flat.insert(flat.end(), data.neighborLists()[i].begin(), data.neighborLists()[i].end());
            flat.push_back(UINT32_MAX);
        }
        return flat;
    };
    const auto serial = lists(1);
    EXPECT_EQ(lists(8), serial);
}

namespace {

// Each update appends one particle at the origin to the target and counts it.
class CountingEmitter final : public ParticleEmitter3 {
public:
    size_t emitted = 0;

protected:
    void onUpdate(double, double) override {
        target()->addParticle({0, 0, 0});
        ++emitted;
    }
};

}  // namespace

TEST(ParticleEmitter3, CallbackRunsFirstAndDisabledEmitterDoesNotEmit) {
    auto particles = std::make_shared<ParticleSystemData3>();
    CountingEmitter emitter;
    emitter.setTarget(particles);
    std::vector<double> times;
    // The callback runs before emission on every update; disabling at t = 1 stops that update's
    // emission but not the callback itself.
    emitter.setOnBeginUpdateCallback([&](ParticleEmitter3* e, double t, double) {
        times.push_back(t);
        e->setIsEnabled(t < 1.0);
    });
    emitter.update(0.0, 0.5);
    emitter.update(1.0, 0.5);
    EXPECT_EQ(times, (std::vector<double>{0.0, 1.0}));
    EXPECT_EQ(emitter.emitted, 1u);
    EXPECT_EQ(particles->numberOfParticles(), 1u);
}

namespace {

// The continuous-emission fixture: a sphere (centre (1, 2, 4), radius 3) cut to [0, 3]^3,
// spacing 0.5, at most 30 particles, moving with the emitter's three velocities.
struct EmitterFixture {
    ParticleSystemData3Ptr particles = std::make_shared<ParticleSystemData3>();
    Sphere3Ptr sphere = Sphere3::builder().withCenter({1, 2, 4}).withRadius(3).makeShared();
    VolumeParticleEmitter3Ptr emitter;

    // Continuous emission is the default; passing true makes the emitter one-shot.
    explicit EmitterFixture(bool oneShot = false) {
        emitter = VolumeParticleEmitter3::builder()
                      .withSurface(sphere)
                      .withMaxRegion({{0, 0, 0}, {3, 3, 3}})
                      .withSpacing(0.5)
                      .withInitialVelocity({-1, 0.5, 2.5})
                      .withLinearVelocity({3, 4, 5})
                      .withAngularVelocity({0, 1, 2})
                      .withMaxNumberOfParticles(30)
                      .withIsOneShot(oneShot)
                      .makeShared();
        emitter->setTarget(particles);
    }
};

}  // namespace

TEST(VolumeParticleEmitter3, ContinuousEmissionFillsTheLatticeOneSpacingApart) {
    EmitterFixture f;
    const auto& x = f.particles->positions();
    const auto& v = f.particles->velocities();
    f.emitter->update(0.0, 0.01);
    // The cap of 30 stops emission part way through the lattice.
    ASSERT_EQ(f.particles->numberOfParticles(), 30u);
    for (size_t i = 0; i < x.size(); ++i) {
        EXPECT_LE(x[i].distanceTo({1, 2, 4}), 3.0) << i;
        EXPECT_TRUE(BoundingBox3D({0, 0, 0}, {3, 3, 3}).contains(x[i])) << i;
        // The wrapper's translation is the origin, so the spin arm is the position itself.
        const Vector3D expected = Vector3D(3, 4, 5) + Vector3D(0, 1, 2).cross(x[i]) + Vector3D(-1, 0.5, 2.5);
        EXPECT_NEAR(v[i].distanceTo(expected), 0.0, 1e-12) << i;
        for (size_t j = 0; j < i; ++j) {
            // Emitted particles must be more than one spacing (0.5) apart.
            EXPECT_GT(x[i].distanceTo(x[j]), 0.5) << i << ", " << j;
        }
    }

    f.emitter->setIsEnabled(false);
    f.emitter->update(0.01, 0.01);
    EXPECT_EQ(f.particles->numberOfParticles(), 30u);

    // The spaced lattice inside the cut sphere holds 79 particles.
    f.emitter->setIsEnabled(true);
    // With the cap raised to 80, only 79 points fit; the next update adds none, because every free
    // lattice point is too close to an existing particle.
    f.emitter->setMaxNumberOfParticles(80);
    f.emitter->update(0.02, 0.01);
    EXPECT_EQ(f.particles->numberOfParticles(), 79u);
    f.emitter->update(0.03, 0.01);
    EXPECT_EQ(f.particles->numberOfParticles(), 79u);

    // Once the particles have moved away, the room is filled again (up to the max).
    for (Vector3D& p : f.particles->positions()) {
        // Moving every particle 20 along X clears the region, so the next update can emit again
        // until the cap of 80 is reached.
        p += Vector3D(20, 0, 0);
    }
    f.emitter->update(0.04, 0.01);
    EXPECT_EQ(f.particles->numberOfParticles(), 80u);
    // The emitted count is cumulative over all updates: 30 + 49 + 1 = 80.
    EXPECT_EQ(f.emitter->numberOfEmittedParticles(), 80u);
}

TEST(VolumeParticleEmitter3, OneShotTakesEveryPointWithinTheSurfaceOnce) {
    EmitterFixture f(/*oneShot=*/true);
    // kMaxSize lifts the particle cap.
    f.emitter->setMaxNumberOfParticles(kMaxSize);
    // Reference: every BCC point of the cut region with |p - c| <= r.
    std::vector<Vector3D> expected;
    // The sphere's box [-2, 4] × [-1, 5] × [1, 7] cut by [0, 3]³ gives [0, 3]² × [1, 3], which is
    // why the reference lattice starts at z = 1.
    for (const Vector3D& p : generated(BccLatticePointGenerator(), {{0, 0, 1}, {3, 3, 3}}, 0.5)) {
        if (p.distanceTo({1, 2, 4}) <= 3.0) {
            expected.push_back(p);
        }
    }
    f.emitter->update(0.0, 0.01);
    // Equality of the whole vector also checks the order of emission.
    EXPECT_EQ(f.particles->positions(), expected);
    EXPECT_GT(expected.size(), 79u);  // one-shot ignores the spacing test
    EXPECT_FALSE(f.emitter->isEnabled());
    f.emitter->setIsEnabled(true);
    f.emitter->update(0.01, 0.01);
    // A re-enabled one-shot emitter emits the full set again on top of the first, ignoring
    // overlap.
    EXPECT_EQ(f.particles->numberOfParticles(), 2 * expected.size());  // overlapping copies

    // A one-shot emitter that found nothing is still spent.
    EmitterFixture empty(/*oneShot=*/true);
    // The region lies away from the sphere, so no lattice point is inside.
    empty.emitter->setMaxRegion({{10, 10, 10}, {11, 11, 11}});
    empty.emitter->update(0.0, 0.01);
    EXPECT_EQ(empty.particles->numberOfParticles(), 0u);
    EXPECT_FALSE(empty.emitter->isEnabled());
}

TEST(VolumeParticleEmitter3, RegionIsCutToTheSurfaceBoxOfBoundedSurfaces) {
    // The grid lattice starts at the cut region's lower corner: the box's corner when the
    // surface is bounded, the max region's corner when a plane makes it unbounded.
    const auto box = Box3::builder().withLowerCorner({0.33, 0.33, 0.33}).withUpperCorner({0.77, 0.77, 0.77}).makeShared();
    // A plane at y = -5 with normal +Y makes the union unbounded, so the region stays at the max
    // region [0, 1]³ instead of the box's [0.33, 0.77]³.
    const auto below = Plane3::builder().withNormal({0, 1, 0}).withPoint({0, -5, 0}).makeShared();
    struct Case {
        std::vector<Surface3Ptr> members;
        Vector3D first;
    };
    // When unbounded, the grid starts at 0 with spacing 0.1, so its first point inside the box is
    // (0.4, 0.4, 0.4).
    const Case cases[] = {{{box}, {0.33, 0.33, 0.33}}, {{box, below}, {0.4, 0.4, 0.4}}};
    for (const Case& c : cases) {
        std::vector<ImplicitSurface3Ptr> members;
        for (const Surface3Ptr& s : c.members) {
            members.push_back(std::make_shared<SurfaceToImplicit3>(s));
        }
        const auto set = ImplicitSurfaceSet3::builder().withSurfaces(members).makeShared();
        auto particles = std::make_shared<ParticleSystemData3>();
        const auto emitter =
            VolumeParticleEmitter3::builder().withSurface(set).withMaxRegion({{0, 0, 0}, {1, 1, 1}}).withSpacing(0.1).makeShared();
        // Always wrapped, even an implicit surface.
        EXPECT_NE(std::dynamic_pointer_cast<SurfaceToImplicit3>(emitter->surface()), nullptr);
        // A grid generator makes the first emitted point predictable.
        emitter->setPointGenerator(std::make_shared<GridPointGenerator3>());
        emitter->setTarget(particles);
        emitter->update(0.0, 0.01);
        ASSERT_GT(particles->numberOfParticles(), 0u);
        const Vector3D first = particles->positions().front();
        EXPECT_NEAR(first.distanceTo(c.first), 0.0, 1e-12) << first;
        for (const Vector3D& p : particles->positions()) {
            // The union's inside is the box plus the half-space below y = -5; the region lies
            // above that plane, so every particle lands in the box.
            EXPECT_TRUE(BoundingBox3D({0.33, 0.33, 0.33}, {0.77, 0.77, 0.77}).contains(p)) << p;
        }
    }
}

TEST(VolumeParticleEmitter3, DefaultsAndRefusedLattices) {
    const auto sphere = Sphere3::builder().withCenter({1, 1, 1}).withRadius(0.5).makeShared();
    const auto emitter = VolumeParticleEmitter3::builder().withSurface(sphere).makeShared();
    // Defaults: spacing 0.1, max region equal to the sphere's box [0.5, 1.5]³, no particle cap,
    // one-shot, no overlap, and a BCC generator.
    EXPECT_EQ(emitter->spacing(), 0.1);
    EXPECT_EQ(emitter->maxRegion().lowerCorner, Vector3D(0.5, 0.5, 0.5));
    EXPECT_EQ(emitter->maxRegion().upperCorner, Vector3D(1.5, 1.5, 1.5));
    EXPECT_EQ(emitter->maxNumberOfParticles(), kMaxSize);
    EXPECT_TRUE(emitter->isOneShot());
    EXPECT_FALSE(emitter->allowOverlapping());
    EXPECT_NE(std::dynamic_pointer_cast<BccLatticePointGenerator>(emitter->pointGenerator()), nullptr);
    emitter->setPointGenerator(std::make_shared<GridPointGenerator3>());
    // Passing nullptr brings back the default BCC generator.
    emitter->setPointGenerator(nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<BccLatticePointGenerator>(emitter->pointGenerator()), nullptr);

    // No target: nothing happens (and the emitter is not spent).
    emitter->update(0.0, 0.01);
    EXPECT_TRUE(emitter->isEnabled());

    // A lattice too large to walk is refused before anything is added.
    auto particles = std::make_shared<ParticleSystemData3>();
    emitter->setTarget(particles);
    // Spacing 1e-6 would need a lattice too large to walk, so update throws before adding
    // anything.
    emitter->setSpacing(1e-6);
    EXPECT_THROW(emitter->update(0.0, 0.01), std::length_error);
    EXPECT_EQ(particles->numberOfParticles(), 0u);
    // Unusable spacings emit nothing.
    for (double spacing : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        emitter->setSpacing(spacing);
        // Re-enabling each round makes sure every spacing is actually tried, rather than skipped
        // by an emitter already spent.
        emitter->setIsEnabled(true);
        EXPECT_NO_THROW(emitter->update(0.0, 0.01)) << spacing;
        EXPECT_EQ(particles->numberOfParticles(), 0u) << spacing;
    }
}

namespace {

// Cell sort reference: per cell, the ascending indices of the points whose clamped cell it is.
std::vector<std::vector<size_t>> cellsByBruteForce(const std::vector<Vector3D>& points, const Vector3D& origin,
                                                   const Vector3D& cellSize, const Size3& res) {
    std::vector<std::vector<size_t>> cells(res.x * res.y * res.z);
    for (size_t n = 0; n < points.size(); ++n) {
        size_t c[3];
        for (size_t a = 0; a < 3; ++a) {
            // The floor of the offset divided by the cell size, e.g. x = 9 with size 1 gives 9.
            const double f = std::floor((points[n][a] - origin[a]) / cellSize[a]);
            // Negative and NaN values fail f >= 0 and go to 0; min with 1e18 caps +inf before the
            // cast; the result is clamped to res - 1. E.g. f = 9 with res 2 gives cell 1.
            c[a] = !(f >= 0.0) ? 0 : std::min(static_cast<size_t>(std::min(f, 1e18)), res[a] - 1);
        }
        // The flat cell index varies fastest in X, then Y, then Z.
        cells[c[0] + res.x * (c[1] + res.y * c[2])].push_back(n);
    }
    return cells;
}

void expectSortedLike(const ParticleCellSort3& sort, const std::vector<std::vector<size_t>>& expected) {
    ASSERT_EQ(sort.numberOfCells(), expected.size());
    // cellStart holds one offset per cell plus a final end offset.
    ASSERT_EQ(sort.cellStart().size(), expected.size() + 1);
    for (size_t c = 0; c < expected.size(); ++c) {
        const auto got = sort.pointsInCell(c);
        ASSERT_EQ(std::vector<size_t>(got.begin(), got.end()), expected[c]) << "cell " << c;
        for (size_t i : got) {
            // cellIndices maps each point back to the cell it was sorted into.
            EXPECT_EQ(sort.cellIndices()[i], c);
        }
    }
}

}  // namespace

TEST(ParticleCellSort3, SortsByClampedCellInAscendingOrder) {
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<Vector3D> points;
        Vector3D origin, cellSize;
        Size3 resolution;
    };
    // (1.0, 0.2, 0.2) lies on the face x = 1 and belongs to the upper cell, x = 1. Points at ±inf,
    // ±1e300 or NaN clamp to boundary cells. The last case uses a cell origin at (-1, 2, 3) and
    // unequal cell sizes.
    const Case cases[] = {
        {"no points", {}, {0, 0, 0}, {1, 1, 1}, {2, 2, 2}},
        {"inside, cell faces belong to the upper cell",
         {{0.5, 0.5, 0.5}, {1.0, 0.2, 0.2}, {1.5, 1.5, 0.5}, {0.1, 0.1, 0.1}, {1.999, 1.999, 1.999}},
         {0, 0, 0}, {1, 1, 1}, {2, 2, 2}},
        {"outside and odd coordinates go to the nearest boundary cell",
         {{-5, 0.5, 0.5}, {9, 9, 9}, {nan, 0.5, 1.5}, {inf, -inf, 0.5}, {0.5, 1e300, -1e300}},
         {0, 0, 0}, {1, 1, 1}, {2, 2, 2}},
        {"anisotropic cells off the origin",
         {{-1, 2, 3}, {-0.9, 2.3, 3.05}, {-0.2, 2.9, 3.2}, {-1, 2, 3}},
         {-1, 2, 3}, {0.5, 0.25, 0.1}, {2, 4, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParticleCellSort3 sort;
        sort.build(c.points, c.origin, c.cellSize, c.resolution);
        EXPECT_EQ(sort.numberOfPoints(), c.points.size());
        expectSortedLike(sort, cellsByBruteForce(c.points, c.origin, c.cellSize, c.resolution));
    }
}

TEST(ParticleCellSort3, LargeSetsGiveTheSameResultForAnyThreadCount) {
    // Enough points for the parallel path; a third of them outside the grid.
    const auto points = randomPoints(120000, -0.5, 1.0, 17);
    const Vector3D origin(0, 0, 0), cellSize(0.05, 0.05, 0.05);
    const Size3 res(14, 14, 14);
    const auto expected = cellsByBruteForce(points, origin, cellSize, res);
    ThreadCapGuard guard;
    for (unsigned int threads : {1u, 3u, 8u}) {
        setMaxNumberOfThreads(threads);
        ParticleCellSort3 sort;
        sort.build(points, origin, cellSize, res);
        expectSortedLike(sort, expected);
    }
}

TEST(ParticleCellSort3, NeighboursWithinACellSizeLieInTheSurroundingCells) {
    // The clamp keeps the 27-cell stencil exact for points far outside the grid too.
    const auto points = randomPoints(3000, -2.0, 3.0, 23);
    const double cellSize = 0.4, radius = 0.39;
    ParticleCellSort3 sort;
    // A 3³ grid of 0.4 cells covers only [0, 1.2]³, while the points span [-2, 3], so most of them
    // are clamped.
    sort.build(points, {0, 0, 0}, {cellSize, cellSize, cellSize}, {3, 3, 3});
    for (size_t i = 0; i < points.size(); ++i) {
        const Size3 ci = sort.cellCoordinates(points[i]);
        for (size_t j : bruteForce(points, points[i], radius)) {
            const Size3 cj = sort.cellCoordinates(points[j]);
            for (size_t a = 0; a < 3; ++a) {
                // Two points within 0.39, less than one cell size, have cell coordinates that
                // differ by at most 1 per axis, even after clamping.
                ASSERT_LE(std::max(ci[a], cj[a]) - std::min(ci[a], cj[a]), 1u) << i << ", " << j;
            }
        }
    }
}

TEST(ParticleCellSort3, RefusesBadGridsAndKeepsTheLastResult) {
    const std::vector<Vector3D> points = {{0.5, 0.5, 0.5}, {1.5, 0.5, 0.5}};
    ParticleCellSort3 sort;
    sort.build(points, {0, 0, 0}, {1, 1, 1}, {2, 1, 1});
    const double nan = std::nan("");
    // Refused grids: zero resolution, a 2²⁰ × 2²⁰ cell count, a zero cell size and a NaN cell
    // size.
    EXPECT_THROW(sort.build(points, {0, 0, 0}, {1, 1, 1}, {0, 1, 1}), std::invalid_argument);
    EXPECT_THROW(sort.build(points, {0, 0, 0}, {1, 1, 1}, {1 << 20, 1 << 20, 1}), std::invalid_argument);
    EXPECT_THROW(sort.build(points, {0, 0, 0}, {1, 0, 1}, {2, 1, 1}), std::invalid_argument);
    EXPECT_THROW(sort.build(points, {0, 0, 0}, {1, nan, 1}, {2, 1, 1}), std::invalid_argument);
    // Points are located through 1 / cell size, which overflows here.
    EXPECT_THROW(sort.build(points, {0, 0, 0}, {1, 1, 1e-310}, {2, 1, 1}), std::invalid_argument);
    EXPECT_THROW(sort.build(points, {nan, 0, 0}, {1, 1, 1}, {2, 1, 1}), std::invalid_argument);
    // Failed builds leave the earlier result intact: resolution (2, 1, 1) and offsets {0, 1, 2},
    // i.e. one point in each cell.
    EXPECT_EQ(sort.resolution(), Size3(2, 1, 1));
    EXPECT_EQ(sort.cellStart(), (std::vector<size_t>{0, 1, 2}));
}
