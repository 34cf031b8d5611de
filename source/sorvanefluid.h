#ifndef SORVANE_SORVANEFLUID_H__
#define SORVANE_SORVANEFLUID_H__

#include <mutex>

#include "c4d.h"

// The Fluid object: holds the simulation settings, owns the frame cache of simulated frames and
// hands the host the cached object of the current frame as its output.
class SorvaneFluid : public ObjectData
{
public:
  SorvaneFluid();
  ~SorvaneFluid() override;

  Bool Init(GeListNode* node) override;
  void Free(GeListNode* node) override;

  // Frees every cached object; the array keeps its storage.
  void ClearCache();

  static NodeData* Alloc();

  // One owned polygon object per simulated frame, in order of arrival. Every access holds
  // frameCacheLock; it is recursive because readers call helpers that take it again.
  maxon::BaseArray<BaseObject*> frameCache;
  std::recursive_mutex frameCacheLock;

  // The output when no cached frame fits the current frame.
  BaseObject* placeholderObject = nullptr;

  // Thinking Particles group fed by the Fluid, and the ids of the particles made for it.
  BaseLink* particleGroupLink = nullptr;
  maxon::BaseArray<Int32> particleIds;

  Int32 lastParticleFrame = -1;
  Int32 lastInstanceFrame = -1;
  Bool particlesInitialized = false;

  // Stored per-point colours blended into the computed particle colours.
  maxon::BaseArray<Vector32> particleColors;
};

#endif
