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

  // Thinking Particles bridge: a group named after the Fluid holds one particle per point of the
  // current frame, at the point's global position. A missing library counts as no master system.
  static TP_MasterSystem* GetParticleMaster(BaseDocument* doc);
  static TP_PGroup* GetRootParticleGroup(TP_MasterSystem* master);
  Bool CreateParticleGroup();
  Bool AllocateParticles();
  Bool UpdateParticlePositions();
  void RemoveParticleGroup();
  // The ids a smaller frame left without a point; their particles stay in the group.
  const maxon::BaseArray<Int32>& ParkedParticleIds() const { return spareParticleIds; }

  // Render instances: an Instance object with one instance of a small sphere per point of the
  // current frame. The button sets it up in one undo step; the update writes the matrices and
  // colours of the current frame.
  void CreateRenderInstances();
  Bool UpdateRenderInstances();

  static NodeData* Alloc();

  // The layout Write stores: level 1 added the particle group and ids, level 3 the colours,
  // level 4 the parked particle ids, each after the fields before it. Read takes every level.
  static constexpr Int32 kDiskLevel = 4;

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
  // The Fluid object, its document and master system, and its group there (null when any is
  // missing).
  struct ParticleTarget
  {
    BaseObject* op = nullptr;
    BaseDocument* doc = nullptr;
    TP_MasterSystem* master = nullptr;
    TP_PGroup* group = nullptr;
  };
  ParticleTarget FindParticleTarget() const;
  // The cached object of the document's current frame, or null; the caller holds frameCacheLock.
  const PointObject* GetCachedFrame(const BaseDocument* doc) const;
  // The Fluid's group in its document, or null.
  TP_PGroup* GetParticleGroup(BaseDocument* doc) const;
  // Step 2 of the output with the switch on in a hybrid mode; false when no group can be had.
  Bool MirrorParticles(BaseDocument* doc);
  // Sizes particleIds to count entries, parking and reusing real ids as they fall out and come
  // back (realParticleIds below). False when the array cannot grow.
  Bool ResizeParticleIds(Int count);
  // Real ids that name no live particle (a damaged scene file's, or particles freed elsewhere)
  // become placeholders; the live ones keep their order at the front.
  void DropDeadParticleIds(const TP_MasterSystem* master);
  // The life of the Fluid's particles: as many seconds as there are cached frames.
  BaseTime ParticleLife() const;
  // True when every one of count points has a particle of the group with the current life, so
  // an allocation would change nothing.
  Bool MirrorIsCurrent(const TP_MasterSystem* master, const TP_PGroup* group, Int32 count) const;
  // The linked Instance object; a linked object of another type counts as none.
  InstanceObject* GetInstanceObject(BaseDocument* doc) const;

  // particleIds keeps its entries when a frame has fewer points, but only the first
  // realParticleIds name particles of the linked group; later entries are placeholders that no
  // call acts on. The ids a smaller frame dropped wait in spareParticleIds (the next one to reuse
  // last) and go back to the same entries when the points return. The parked ids are stored, the
  // count is not: a loaded Fluid takes its stored ids as real until it finds them dead.
  Int realParticleIds = 0;
  maxon::BaseArray<Int32> spareParticleIds;

  // The cached object last handed to the host, and one taken out of the cache while the host
  // may still hold it. Both guarded by frameCacheLock; the retired one is freed at the next
  // evaluation or at destruction.
  BaseObject* handedOut = nullptr;
  BaseObject* retiredOutput = nullptr;
};

#endif
