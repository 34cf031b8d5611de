/*
 * Tests rigid-body collision response against an infinite ground plane whose closest point drops y
 * and whose normal is +y. A case table checks projection to one radius, restitution on the normal
 * velocity, friction that scales but never reverses the tangent, the collider's own velocity, and
 * a flipped normal. Further tests check that the surface transform is followed and that invalid or
 * null surfaces are skipped. They also check that update runs the begin-update callback before
 * rebuilding, and that velocityAt spins about the surface translation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "jet/rigid_body_collider3.h"

using namespace jet;

namespace {

// The plane y = 0 (outside above), counting query-engine rebuilds; `valid` false plays an
// empty surface set.
class GroundPlane final : public Surface3 {
public:
    // Returned by isValidGeometry; false makes the collider skip both resolution and rebuilds.
    bool valid = true;
    // Counts updateQueryEngine calls so tests can check whether, and in which order, update
    // rebuilt.
    int rebuilds = 0;

    void updateQueryEngine() override { ++rebuilds; }
    bool isBounded() const override { return false; }
    bool isValidGeometry() const override { return valid; }

protected:
    // Local projection onto y = 0. The surface transform maps queries into and out of local space,
    // which the translated-plane test relies on.
    Vector3D closestPointLocal(const Vector3D& p) const override { return {p.x, 0.0, p.z}; }
    Vector3D closestNormalLocal(const Vector3D&) const override { return {0.0, 1.0, 0.0}; }
    BoundingBox3D boundingBoxLocal() const override { return {{-kBig, 0, -kBig}, {kBig, 0, kBig}}; }

private:
    static constexpr double kBig = 1e300;
};

// Compares component by component with tolerance 1e-12 and labels failures with the case name.
void expectNear(const Vector3D& actual, const Vector3D& expected, const char* what) {
    EXPECT_NEAR(actual.x, expected.x, 1e-12) << what;
    EXPECT_NEAR(actual.y, expected.y, 1e-12) << what;
    EXPECT_NEAR(actual.z, expected.z, 1e-12) << what;
}

}  // namespace

TEST(Collider3, ResolvesAgainstGroundPlane) {
    struct Case {
        const char* name;
        double restitution;
        double friction;
        Vector3D colliderVelocity;
        bool flipped;
        Vector3D x, v;
        Vector3D expectedX, expectedV;
    };
    // Shared particle radius: y equal to r counts as contact with no correction, while y below r
    // is lifted to r even when the particle is moving away.
    const double r = 0.1;
    // For example, in "inside, restitution halves" the normal velocity -2 becomes +1 at
    // restitution 0.5, and the position rises from -0.2 to r while x and z stay put.
    const Case cases[] = {
        {"far above", 0.5, 0.0, {}, false, {0, 1, 0}, {1, -1, 0}, {0, 1, 0}, {1, -1, 0}},
        {"exactly at the radius", 0.5, 0.0, {}, false, {0, r, 0}, {0, -1, 0}, {0, r, 0}, {0, -1, 0}},
        {"within the radius, leaving", 0.5, 0.0, {}, false, {0, 0.05, 0}, {0, 1, 0}, {0, r, 0}, {0, 1, 0}},
        {"inside, restitution halves", 0.5, 0.0, {}, false, {0.5, -0.2, 0.3}, {0, -2, 0}, {0.5, r, 0.3}, {0, 1, 0}},
        {"restitution 0 keeps tangent", 0.0, 0.0, {}, false, {0, 0.05, 0}, {1, -2, 0}, {0, r, 0}, {1, 0, 0}},
        // |dv_n| = 1.5 * 2 = 3, |v_t| = 3: the tangent keeps 1 - 0.1 = 90 %.
        {"friction 0.1", 0.5, 0.1, {}, false, {0, 0.05, 0}, {3, -2, 0}, {0, r, 0}, {2.7, 1, 0}},
        {"friction stops, never reverses", 0.5, 2.0, {}, false, {0, 0.05, 0}, {3, -2, 0}, {0, r, 0}, {0, 1, 0}},
        {"friction ignored when leaving", 0.5, 1.0, {}, false, {0, 0.05, 0}, {3, 2, 0}, {0, r, 0}, {3, 2, 0}},
        // A rising floor hits a resting particle: relative speed -1 bounces to +0.5.
        {"rising collider", 0.5, 0.0, {0, 1, 0}, false, {0, 0.05, 0}, {0, 0, 0}, {0, r, 0}, {0, 1.5, 0}},
        // A sliding floor drags through friction: relative tangent -1 halves.
        {"sliding collider", 0.0, 0.5, {1, 0, 0}, false, {0, 0.05, 0}, {0, -1, 0}, {0, r, 0}, {0.5, 0, 0}},
        // Flipped: the solid is above, so the particle is pushed down one radius.
        {"flipped plane", 0.0, 0.0, {}, true, {0, 0.5, 0}, {1, 1, 0}, {0, -r, 0}, {1, 0, 0}},
    };
    // Each case builds a fresh plane and collider, so no state carries between cases.
    for (const Case& c : cases) {
        auto plane = std::make_shared<GroundPlane>();
        plane->isNormalFlipped = c.flipped;
        // The response acts on velocity relative to the collider: in "rising collider", 0 - 1 = -1
        // bounces to +0.5, and adding 1 back gives 1.5.
        auto collider = RigidBodyCollider3::builder().withSurface(plane).withLinearVelocity(c.colliderVelocity).makeShared();
        collider->setFrictionCoefficient(c.friction);
        Vector3D x = c.x, v = c.v;
        collider->resolveCollision(r, c.restitution, &x, &v);
        expectNear(x, c.expectedX, c.name);
        expectNear(v, c.expectedV, c.name);
    }
}

TEST(Collider3, FollowsTheSurfaceTransformAndSkipsInvalidSurfaces) {
    auto plane = std::make_shared<GroundPlane>();
    RigidBodyCollider3 collider(plane);
    // The transform is changed after construction and is still seen. The plane now sits at y = 1,
    // so 1.05 is lifted to 1.1, and restitution 0 zeroes the normal velocity.
    plane->transform.setTranslation({0, 1, 0});
    Vector3D x(0, 1.05, 0), v(0, -1, 0);
    collider.resolveCollision(0.1, 0.0, &x, &v);
    expectNear(x, {0, 1.1, 0}, "translated plane");
    expectNear(v, {0, 0, 0}, "translated plane");

    // With invalid geometry, position and velocity come back unchanged, and neither resolve nor
    // update rebuilds, so the count stays 0.
    plane->valid = false;
    x = {0, 0.5, 0};
    v = {0, -1, 0};
    collider.resolveCollision(0.1, 0.0, &x, &v);
    EXPECT_EQ(x, Vector3D(0, 0.5, 0));
    EXPECT_EQ(v, Vector3D(0, -1, 0));
    collider.update(0.0, 0.1);
    EXPECT_EQ(plane->rebuilds, 0);

    // With a null surface, resolve and update are no-ops and velocityAt returns zero.
    RigidBodyCollider3 empty(nullptr);
    empty.resolveCollision(0.1, 0.0, &x, &v);
    empty.update(0.0, 0.1);
    EXPECT_EQ(x, Vector3D(0, 0.5, 0));
    EXPECT_EQ(empty.velocityAt({1, 2, 3}), Vector3D());
}

TEST(Collider3, UpdateRunsCallbackBeforeRebuild) {
    auto plane = std::make_shared<GroundPlane>();
    RigidBodyCollider3 collider(plane);
    std::vector<double> times;
    // The callback checks that the rebuild count still equals the number of earlier calls, which
    // shows it runs before the rebuild. It records t + dt.
    collider.setOnBeginUpdateCallback([&](Collider3* c, double t, double dt) {
        EXPECT_EQ(c, &collider);
        EXPECT_EQ(plane->rebuilds, static_cast<int>(times.size()));
        times.push_back(t + dt);
        c->surface()->transform.setTranslation({0, t, 0});
    });
    // Recorded times are 0.5 + 0.25 and 1.0 + 0.25. The second call sets the translation from t =
    // 1.0.
    collider.update(0.5, 0.25);
    collider.update(1.0, 0.25);
    EXPECT_EQ(times, (std::vector<double>{0.75, 1.25}));
    EXPECT_EQ(plane->rebuilds, 2);
    EXPECT_EQ(plane->transform.translation(), Vector3D(0, 1.0, 0));
}

TEST(RigidBodyCollider3, VelocityAtSpinsAboutTheSurfaceTranslation) {
    auto plane = std::make_shared<GroundPlane>();
    plane->transform.setTranslation({1, 2, 3});
    const auto collider = RigidBodyCollider3::builder()
                              .withSurface(plane)
                              .withLinearVelocity({1, 0, 0})
                              .withAngularVelocity({0, 0, 2})
                              .makeShared();
    // r = (1, 0, 0): (0, 0, 2) x r = (0, 2, 0).
    EXPECT_EQ(collider->velocityAt({2, 2, 3}), Vector3D(1, 2, 0));
    // At the spin centre the cross term vanishes, leaving only the linear velocity.
    EXPECT_EQ(collider->velocityAt({1, 2, 3}), Vector3D(1, 0, 0));

    // Negative and NaN coefficients both read back as zero.
    collider->setFrictionCoefficient(-1.0);
    EXPECT_EQ(collider->frictionCoefficient(), 0.0);
    collider->setFrictionCoefficient(std::nan(""));
    EXPECT_EQ(collider->frictionCoefficient(), 0.0);
}
