#ifndef SORVANE_SORVANEFLUID_H__
#define SORVANE_SORVANEFLUID_H__

#include <mutex>

#include "c4d.h"

#include "sorvanesimulationthread.h"

// The Fluid object: holds the simulation settings, owns the frame cache of simulated frames and
// hands the host the cached object of the current frame as its output.
class SorvaneFluid : public ObjectData
{
public:
  SorvaneFluid();
  ~SorvaneFluid() override;

  Bool Init(GeListNode* node) override;
  void Free(GeListNode* node) override;
  Bool Read(GeListNode* node, HyperFile* hf, Int32 level) override;
  Bool Write(GeListNode* node, HyperFile* hf) override;
  Bool CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, COPYFLAGS flags, AliasTrans* trn) override;
  Bool Message(GeListNode* node, Int32 type, void* data) override;
  Bool SetDParameter(GeListNode* node, const DescID& id, const GeData& t_data, DESCFLAGS_SET& flags) override;
  Bool GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, DESCFLAGS_ENABLE flags, const BaseContainer* itemdesc) override;
  DRAWRESULT Draw(BaseObject* op, DRAWPASS drawpass, BaseDraw* bd, BaseDrawHelp* bh) override;
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override;

  // Frees every cached object; the array keeps its storage.
  void ClearCache();

  // The document's current frame, truncated toward zero; -1 when there is no document or the
  // time gives no finite frame within Int32.
  static Int32 GetCurrentFrame(const BaseDocument* doc);

  // One colour per point of the current cached frame, by height in the domain. Fills colors32
  // when given, else colors64; every early exit leaves the array as it was.
  void ComputeParticleColors(maxon::BaseArray<Vector32>* colors32, maxon::BaseArray<Vector>* colors64);

  static NodeData* Alloc();

  // The worker of one run; it appends to frameCache. Destroyed last, so the destructor ends it
  // (and its mesh thread) itself before anything the workers touch goes away.
  SorvaneSimulationThread simulationThread;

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

private:
  // The cached object last handed to the host, and one taken out of the cache while the host
  // may still hold it. Both guarded by frameCacheLock; the retired one is freed at the next
  // evaluation or at destruction.
  BaseObject* handedOut = nullptr;
  BaseObject* retiredOutput = nullptr;
};

#endif
