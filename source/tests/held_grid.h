#ifndef SORVANE_TESTS_HELD_GRID_H__
#define SORVANE_TESTS_HELD_GRID_H__

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "jet/scalar_grid3.h"

// A small level-set field (liquid below y = 0.2 m) whose meshing stops until the test lets it go
// on: the mesh thread waits inside a job, before it takes any lock, when it asks for the origin.
class HeldGrid final : public jet::ScalarGrid3
{
public:
  HeldGrid()
  {
    resize(jet::Size3(4, 4, 4), jet::Vector3D(0.1, 0.1, 0.1));
    fill([](const jet::Vector3D& p) { return p.y - 0.2; });
    std::lock_guard<std::mutex> lock(mutex);
    holding = true;
  }

  jet::Size3 dataSize() const override { return resolution(); }

  jet::Vector3D dataOrigin() const override
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (holding)
    {
      reached = true;
      changed.notify_all();
      changed.wait(lock, [this] { return !holding; });
    }
    return origin() + gridSpacing() * 0.5;
  }

  // Never copied by the mesher.
  jet::ScalarGrid3Ptr clone() const override { return nullptr; }

  // True once a thread waits in the field (bounded wait).
  bool WaitReached()
  {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [this] { return reached; });
  }

  void Release()
  {
    std::lock_guard<std::mutex> lock(mutex);
    holding = false;
    changed.notify_all();
  }

private:
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool holding = false;
  mutable bool reached = false;
};

#endif
