#pragma once
// Vector fields sampled at world-space points (the particle solvers' wind).

#include <memory>

#include "jet/vector.h"

namespace jet {

class VectorField3 {
public:
    virtual ~VectorField3() = default;
    // Must be safe to call from several threads at once.
    virtual Vector3D sample(const Vector3D& x) const = 0;
};

using VectorField3Ptr = std::shared_ptr<VectorField3>;

class ConstantVectorField3 final : public VectorField3 {
public:
    explicit ConstantVectorField3(const Vector3D& value = Vector3D()) : _value(value) {}
    Vector3D sample(const Vector3D&) const override { return _value; }

private:
    Vector3D _value;
};

using ConstantVectorField3Ptr = std::shared_ptr<ConstantVectorField3>;

}  // namespace jet
