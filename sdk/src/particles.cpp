// Thinking Particles: groups (nodes under the master system) and a particle store.
#include <limits>
#include <set>

#include "internal.h"

using namespace sorvanehost;

namespace
{
// Guards the calls that count or change particles and groups, reporting misuse under the caller's
// name. The getters below do not check it.
Bool LibraryPresent(const char* call)
{
	if (IsLibraryInstalled(ID_THINKINGPARTICLES))
		return true;
	ReportMisuse(std::string(call) + ": Thinking Particles library is not installed");
	return false;
}

// Walks up to the nearest scene-hook ancestor and returns it only if it carries particle data. A
// group with no such ancestor has no master.
TP_MasterSystem* MasterOf(const GeListNode* group)
{
	for (GeListNode* p = Rec(group)->up; p; p = Rec(p)->up)
		if (Rec(p)->kind == NODEKIND::SCENEHOOK)
			return Rec(p)->tp ? static_cast<TP_MasterSystem*>(p) : nullptr;
	return nullptr;
}

// Collects g's pid and, when asked, every descendant's, so particles can be matched by group id.
void CollectGroupIds(const GeListNode* g, Bool subgroups, std::set<Int64>& out)
{
	out.insert(Rec(g)->pid);
	if (!subgroups)
		return;
	for (GeListNode* c = Rec(g)->down; c; c = Rec(c)->next)
		CollectGroupIds(c, true, out);
}

// Adds the siblings from first in order, each followed by its subgroups when asked (depth-first
// preorder).
void CollectGroups(GeListNode* first, Bool subgroups, TP_PGroupArray* out)
{
	for (GeListNode* g = first; g; g = Rec(g)->next)
	{
		out->Add(static_cast<TP_PGroup*>(g));
		if (subgroups)
			CollectGroups(Rec(g)->down, true, out);
	}
}

// The root group: the first top-level group.
Int64 RootGroupId(const NodeRec* master)
{
	// Returns 0 when the master has no groups, and new particles then belong to no group.
	return master->down ? Rec(master->down)->pid : 0;
}
} // namespace

TP_PGroup::TP_PGroup() = default;
TP_PGroup::~TP_PGroup() = default;

// Counts the master's particles whose group is this group or, with subgroups, any descendant,
// using one set lookup per particle.
Int32 TP_PGroup::NumParticles(Bool subgroups) const
{
	if (!LibraryPresent("TP_PGroup::NumParticles"))
		return 0;
	TP_MasterSystem* m = MasterOf(this);
	if (!m)
		return 0;
	std::set<Int64> ids;
	CollectGroupIds(this, subgroups, ids);
	Int32 n = 0;
	for (const auto& kv : Rec(m)->tp->particles)
		if (ids.count(kv.second.group))
			++n;
	return n;
}

TP_MasterSystem::TP_MasterSystem() = default;
TP_MasterSystem::~TP_MasterSystem() = default;

Bool TP_MasterSystem::GetParticleGroups(TP_PGroup* start, TP_PGroupArray* out, Int32 /*type*/, Bool subgroups)
{
	if (!LibraryPresent("TP_MasterSystem::GetParticleGroups") || !out)
		return false;
	// out is emptied first, and again on bad_alloc, so a partial list is never returned.
	out->Flush();
	try
	{
		// A null start lists the master's top-level groups; otherwise the list holds start's
		// children, not start itself.
		CollectGroups(start ? Rec(start)->down : _rec->down, subgroups, out);
	}
	catch (const std::bad_alloc&)
	{
		out->Flush();
		return false;
	}
	return true;
}

TP_PGroup* TP_MasterSystem::AllocParticleGroup()
{
	if (!LibraryPresent("TP_MasterSystem::AllocParticleGroup"))
		return nullptr;
	if (ShouldFail(FAULT::PGROUP_ALLOC))
		return nullptr;
	TP_PGroup* g = NodeAccess::Make<TP_PGroup>(NODEKIND::PGROUP, Tpgroup);
	if (g)
		Rec(g)->name = "Group";
	return g;
}

Bool TP_MasterSystem::InsertParticleGroup(TP_PGroup* first, TP_PGroup* second, Int32 mode)
{
	if (!LibraryPresent("TP_MasterSystem::InsertParticleGroup") || !second)
		return false;
	// A null first inserts the group at the top level under this master.
	GeListNode* parent = first ? static_cast<GeListNode*>(first) : static_cast<GeListNode*>(this);
	if (first && MasterOf(first) != this)
		return false;
	if (ShouldFail(FAULT::PGROUP_INSERT))
		return false;
	// TP_INSERT_UNDERFIRST makes the group the first child; any other mode makes it the last.
	if (mode == TP_INSERT_UNDERFIRST)
		second->InsertUnder(parent);
	else
		second->InsertUnderLast(parent);
	return true;
}

void TP_MasterSystem::FreeParticleGroup(TP_PGroup* group)
{
	if (!LibraryPresent("TP_MasterSystem::FreeParticleGroup") || !group)
		return;
	// A group with no parent is accepted even when it belongs to no master.
	if (MasterOf(group) != this && Rec(group)->up)
	{
		ReportMisuse("TP_MasterSystem::FreeParticleGroup: the group belongs to another master system");
		return;
	}
	// Particles in the group or any subgroup are erased before the tree is freed, so none keep a
	// dead group id.
	std::set<Int64> ids;
	CollectGroupIds(group, true, ids);
	auto& parts = _rec->tp->particles;
	for (auto it = parts.begin(); it != parts.end();)
		it = ids.count(it->second.group) ? parts.erase(it) : std::next(it);
	group->Remove();
	FreeNodeTree(group);
}

Int32 TP_MasterSystem::AllocParticles(Int32 count, Int32* ids)
{
	if (!LibraryPresent("TP_MasterSystem::AllocParticles"))
		return -1;
	// count 0 returns 0 with ids unused; above 1 << 26, or with null ids, it fails.
	if (count < 0 || count > (1 << 26) || (count > 0 && !ids))
		return -1;
	if (ShouldFail(FAULT::PARTICLE_ALLOC))
		return -1;
	TPData& tp = *_rec->tp;
	// Example: nextId 2147483640 and count 10 reach 2147483649, which is above the Int32 maximum,
	// so it returns -1 and allocates none.
	if (tp.nextId + count - 1 > std::numeric_limits<Int32>::max())
		return -1; // no ids left
	const Int64 root = RootGroupId(_rec);
	for (Int32 i = 0; i < count; ++i)
	{
		const Int32 id = static_cast<Int32>(tp.nextId++);
		ParticleRec p;
		// New particles start in the root group.
		p.group = root;
		tp.particles[id] = p;
		ids[i] = id;
	}
	return count;
}

void TP_MasterSystem::SetGroup(Int32 id, TP_PGroup* group)
{
	if (!LibraryPresent("TP_MasterSystem::SetGroup"))
		return;
	auto it = _rec->tp->particles.find(id);
	if (it == _rec->tp->particles.end())
	{
		ReportMisuse("TP_MasterSystem::SetGroup: unknown particle id " + std::to_string(id));
		return;
	}
	// The group is stored by persistent id, and a null group clears it to 0.
	it->second.group = group ? group->GetPersistentId() : 0;
}

void TP_MasterSystem::SetLife(Int32 id, const BaseTime& life)
{
	if (!LibraryPresent("TP_MasterSystem::SetLife"))
		return;
	auto it = _rec->tp->particles.find(id);
	if (it == _rec->tp->particles.end())
	{
		ReportMisuse("TP_MasterSystem::SetLife: unknown particle id " + std::to_string(id));
		return;
	}
	it->second.life = life;
}

void TP_MasterSystem::SetPosition(Int32 id, const Vector& pos)
{
	if (!LibraryPresent("TP_MasterSystem::SetPosition"))
		return;
	auto it = _rec->tp->particles.find(id);
	if (it == _rec->tp->particles.end())
	{
		ReportMisuse("TP_MasterSystem::SetPosition: unknown particle id " + std::to_string(id));
		return;
	}
	it->second.pos = pos;
}

Int32 TP_MasterSystem::NumParticles() const { return static_cast<Int32>(_rec->tp->particles.size()); }

TP_PGroup* TP_MasterSystem::GetGroup(Int32 id) const
{
	auto it = _rec->tp->particles.find(id);
	// A group id of 0, or one that no longer names a group node, gives null.
	if (it == _rec->tp->particles.end() || it->second.group == 0)
		return nullptr;
	C4DAtom* a = LookupNode(it->second.group);
	return (a && Rec(a)->kind == NODEKIND::PGROUP) ? static_cast<TP_PGroup*>(a) : nullptr;
}

BaseTime TP_MasterSystem::GetLife(Int32 id) const
{
	auto it = _rec->tp->particles.find(id);
	// An unknown id gives a default BaseTime, as GetPosition gives a default Vector.
	return it == _rec->tp->particles.end() ? BaseTime() : it->second.life;
}

Vector TP_MasterSystem::GetPosition(Int32 id) const
{
	auto it = _rec->tp->particles.find(id);
	return it == _rec->tp->particles.end() ? Vector() : it->second.pos;
}

Bool TP_MasterSystem::IsAlive(Int32 id) const { return _rec->tp->particles.count(id) != 0; }
