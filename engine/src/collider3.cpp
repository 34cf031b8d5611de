/*
 * Gives colliders a surface-based response. update runs the user callback, then refreshes the
 * surface's query structure. resolveCollision moves a penetrating particle out to the surface. If
 * the particle is also moving inward, it reflects the normal velocity by restitution and damps the
 * tangential velocity by friction. Both are measured relative to the collider's own velocity at
 * the contact point.
 */
#include "jet/collider3.h"

#include <algorithm>
#include <cmath>

namespace jet {

void Collider3::setFrictionCoefficient(double newFrictionCoefficient) {
    // Negative coefficients become 0. With a non-negative coefficient the friction scale never
    // exceeds 1, so friction cannot add speed.
    _frictionCoefficient = newFrictionCoefficient > 0.0 ? newFrictionCoefficient : 0.0;
}

void Collider3::update(double currentTimeInSeconds, double timeIntervalInSeconds) {
    if (_onBeginUpdateCallback) {
        _onBeginUpdateCallback(this, currentTimeInSeconds, timeIntervalInSeconds);
    }
    if (hasValidSurface()) {
        _surface->updateQueryEngine();
    }
}

void Collider3::getClosestPoint(const Surface3& surface, const Vector3D& queryPoint,
                                ColliderQueryResult* result) const {
    result->distance = surface.closestDistance(queryPoint);
    result->point = surface.closestPoint(queryPoint);
    result->normal = surface.closestNormal(queryPoint);
    result->velocity = velocityAt(result->point);
}

bool Collider3::isPenetrating(const Surface3& surface, const Vector3D& position, double radius) {
    // A particle counts as penetrating when it is closer than its radius to the surface, or inside
    // it.
    return surface.closestDistance(position) < radius || surface.isInside(position);
}

void Collider3::resolveCollision(double radius, double restitutionCoefficient, Vector3D* position,
                                 Vector3D* velocity) const {
    if (position == nullptr || velocity == nullptr || !hasValidSurface()) {
        return;
    }
    const Surface3& surface = *_surface;
    // Most particles are clear of the solid; the closest point is only looked up for the others.
    if (!isPenetrating(surface, *position, radius)) {
        return;
    }
    ColliderQueryResult colliderPoint;
    getClosestPoint(surface, *position, &colliderPoint);

    const Vector3D& normal = colliderPoint.normal;
    // The particle is placed one radius off the surface even when its velocity is left unchanged.
    const Vector3D targetPoint = colliderPoint.point + radius * normal;
    const Vector3D relativeVelocity = *velocity - colliderPoint.velocity;
    const double normalDotRelativeVelocity = normal.dot(relativeVelocity);
    // Only a particle moving into the solid gets its velocity changed.
    if (normalDotRelativeVelocity < 0.0) {
        Vector3D relativeVelocityN = normalDotRelativeVelocity * normal;
        Vector3D relativeVelocityT = relativeVelocity - relativeVelocityN;
        // Example: relative velocity (3,-2,0), normal (0,1,0), restitution 0.5, friction 0.5. The
        // normal part (0,-2,0) becomes (0,1,0), and the normal change has length 3. The tangential
        // part (3,0,0) is therefore scaled by 1 − 0.5·3/3, giving (1.5,0,0).
        const Vector3D deltaRelativeVelocityN = (-restitutionCoefficient - 1.0) * relativeVelocityN;
        relativeVelocityN *= -restitutionCoefficient;
        // Coulomb friction bounded by the normal impulse (Bridson et al. 2002).
        const double tangentialSpeedSquared = relativeVelocityT.lengthSquared();
        if (tangentialSpeedSquared > 0.0) {
            const double frictionScale = std::max(
                1.0 - _frictionCoefficient * deltaRelativeVelocityN.length() / std::sqrt(tangentialSpeedSquared),
                0.0);
            relativeVelocityT *= frictionScale;
        }
        *velocity = relativeVelocityN + relativeVelocityT + colliderPoint.velocity;
    }
    *position = targetPoint;
}

}  // namespace jet
