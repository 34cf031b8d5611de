#pragma once
// Emits a source region into scalar grids: each data point of each target takes
// mapper(sdf of the source at the point, point, old value).
//
// Signed-distance target: min(old, sdf). Step-function target (min, max):
// max(old, (max - min) (1 - H(sdf / h)) + min), with h the target's smallest grid spacing
// and H the smeared Heaviside over +-1.5. One-shot emitters (the default) switch themselves
// off after their first emission.

#include <functional>
#include <memory>
#include <vector>

#include "jet/array3.h"
#include "jet/grid_emitter3.h"
#include "jet/implicit_surface3.h"
#include "jet/scalar_grid3.h"

namespace jet {

class VolumeGridEmitter3 final : public GridEmitter3 {
public:
    class Builder;

    // (signed distance of the source at the point, the point, old value) -> new value.
    using ScalarMapper = std::function<double(double, const Vector3D&, double)>;

    explicit VolumeGridEmitter3(const ImplicitSurface3Ptr& sourceRegion, bool isOneShot = true);
    ~VolumeGridEmitter3() override;

    void addTarget(const ScalarGrid3Ptr& scalarGridTarget, const ScalarMapper& customMapper);
    void addSignedDistanceTarget(const ScalarGrid3Ptr& scalarGridTarget);
    void addStepFunctionTarget(const ScalarGrid3Ptr& scalarGridTarget, double minValue, double maxValue);

    const ImplicitSurface3Ptr& sourceRegion() const { return _sourceRegion; }
    bool isOneShot() const { return _isOneShot; }

    static Builder builder();

protected:
    void onUpdate(double currentTimeInSeconds, double timeIntervalInSeconds) override;

private:
    enum class Kind { SignedDistance, StepFunction, Custom };
    struct Target {
        ScalarGrid3Ptr grid;
        Kind kind;
        double minValue = 0.0;
        double maxValue = 1.0;
        ScalarMapper mapper;
    };

    void emit();

    ImplicitSurface3Ptr _sourceRegion;
    bool _isOneShot = true;
    std::vector<Target> _targets;
    Array3<double> _sdfCache;  // source SDF at the data points of the last target layout
};

using VolumeGridEmitter3Ptr = std::shared_ptr<VolumeGridEmitter3>;

class VolumeGridEmitter3::Builder final {
public:
    // A surface that is not implicit is wrapped in SurfaceToImplicit3.
    Builder& withSourceRegion(const Surface3Ptr& sourceRegion);
    Builder& withIsOneShot(bool isOneShot) {
        _isOneShot = isOneShot;
        return *this;
    }
    VolumeGridEmitter3 build() const { return VolumeGridEmitter3(_sourceRegion, _isOneShot); }
    VolumeGridEmitter3Ptr makeShared() const { return std::make_shared<VolumeGridEmitter3>(_sourceRegion, _isOneShot); }

private:
    ImplicitSurface3Ptr _sourceRegion;
    bool _isOneShot = true;
};

}  // namespace jet
