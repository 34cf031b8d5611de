// The Thinking Particles library: the master system is the document's scene hook
// ID_THINKINGPARTICLES. Any call while the library is not installed is a misuse and fails.
#pragma once

#include <vector>

#include "maxon_core.h"
#include "c4d_basetime.h"
#include "c4d_document.h"

class TP_PGroup : public BaseList2D
{
public:
	// Particles in this group, with those of its subgroups when subgroups is true.
	Int32 NumParticles(Bool subgroups = true) const;

protected:
	TP_PGroup();
	~TP_PGroup() override;
};

// A temporary list of groups.
class TP_PGroupArray
{
public:
	Int32 GetCount() const { return static_cast<Int32>(_groups.size()); }
	TP_PGroup* operator[](Int32 i) const { return (i >= 0 && i < GetCount()) ? _groups[static_cast<size_t>(i)] : nullptr; }
	void Add(TP_PGroup* g) { _groups.push_back(g); }
	void Flush() { _groups.clear(); }

private:
	std::vector<TP_PGroup*> _groups;
};

class TP_MasterSystem : public BaseSceneHook
{
public:
	// With start null and subgroups false: the top-level groups in order. Type 0: every kind.
	// True on success.
	Bool GetParticleGroups(TP_PGroup* start, TP_PGroupArray* out, Int32 type, Bool subgroups);
	// A new group in no tree yet; null on failure.
	TP_PGroup* AllocParticleGroup();
	// TP_INSERT_UNDERLAST: second becomes the last child of first (TP_INSERT_UNDERFIRST: the
	// first child). A null first inserts at the top level.
	Bool InsertParticleGroup(TP_PGroup* first, TP_PGroup* second, Int32 mode);
	// Removes and frees the group, its subgroups and their particles; links to it resolve null.
	void FreeParticleGroup(TP_PGroup* group);
	// Writes count new unique ids; the new particles start in the root group with life 0 and
	// position 0. Answers count, or -1 on failure.
	Int32 AllocParticles(Int32 count, Int32* ids);
	void SetGroup(Int32 id, TP_PGroup* group);
	void SetLife(Int32 id, const BaseTime& life);
	void SetPosition(Int32 id, const Vector& pos);

	// Inspection
	Int32 NumParticles() const;
	TP_PGroup* GetGroup(Int32 id) const;
	BaseTime GetLife(Int32 id) const;
	Vector GetPosition(Int32 id) const;
	Bool IsAlive(Int32 id) const;

protected:
	TP_MasterSystem();
	~TP_MasterSystem() override;
};
