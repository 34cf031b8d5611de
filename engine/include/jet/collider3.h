#pragma once
// Base of the solid obstacles: a surface plus a velocity field, and the collision response
// that pushes particles out of it.

#include <functional>
#include <memory>

#include "jet/surface3.h"
#include "jet/vector.h"

namespace jet {

class Collider3 {
public:
    // Called at the start of every update with (collider, currentTimeInSeconds, dt); it may
    // move the surface, and the query engine is rebuilt afterwards.
    using OnBeginUpdateCallback = std::function<void(Collider3*, double, double)>;

    Collider3() = default;
    explicit Collider3(const Surface3Ptr& surface) : _surface(surface) {}
    virtual ~Collider3() = default;

    // Velocity of the solid at a world-space point.
    virtual Vector3D velocityAt(const Vector3D& point) const = 0;

    // Pushes a particle of the given radius out of the surface. It penetrates when the
    // surface says inside or the closest distance is below the radius; it is then moved to
    // closestPoint + radius * closestNormal and, when it moves into the surface relative to
    // the solid, its normal velocity is reflected and scaled by the restitution and its
    // tangential velocity damped by Coulomb friction. Does nothing without a valid surface.
    // Thread-safe when the surface's queries are.
    void resolveCollision(double radius, double restitutionCoefficient, Vector3D* position,
                          Vector3D* velocity) const;

    double frictionCoefficient() const { return _frictionCoefficient; }
    // Negative or NaN values become 0.
    void setFrictionCoefficient(double newFrictionCoefficient);

    const Surface3Ptr& surface() const { return _surface; }
    void setSurface(const Surface3Ptr& newSurface) { _surface = newSurface; }

    // Runs the callback, then rebuilds the surface's query engine when the surface is valid.
    void update(double currentTimeInSeconds, double timeIntervalInSeconds);

    void setOnBeginUpdateCallback(const OnBeginUpdateCallback& callback) { _onBeginUpdateCallback = callback; }

protected:
    struct ColliderQueryResult {
        double distance = 0.0;
        Vector3D point;
        Vector3D normal;
        Vector3D velocity;
    };

    // Closest point, normal and distance on the surface, and the solid's velocity there.
    void getClosestPoint(const Surface3& surface, const Vector3D& queryPoint, ColliderQueryResult* result) const;
    // Inside the surface, or closer to it than the radius.
    static bool isPenetrating(const Surface3& surface, const Vector3D& position, double radius);
    bool hasValidSurface() const { return _surface && _surface->isValidGeometry(); }

private:
    Surface3Ptr _surface;
    double _frictionCoefficient = 0.0;
    OnBeginUpdateCallback _onBeginUpdateCallback;
};

using Collider3Ptr = std::shared_ptr<Collider3>;

}  // namespace jet
