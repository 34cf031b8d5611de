// C++ allocation faults for tests and fault sweeps: a program linked with sorvane_alloc_faults
// gets replacements of the allocating forms of operator new that make chosen allocations fail
// (the throwing forms throw std::bad_alloc, the nothrow forms answer null). Every other
// allocation goes on to the C++ runtime (or a sanitizer) as before.
#pragma once

#include <cstdint>

namespace allocfaults
{

struct Plan
{
	// Only allocations made by this code count: the loaded object (program or library) holding
	// this address. An allocation the C++ runtime makes (say, inside std::string) counts for the
	// first caller outside the runtime. Null: any code.
	const void* codeIn = nullptr;
	// Only allocations on the thread that arms the plan count.
	bool thisThreadOnly = false;
	// Counted allocations that pass first (the n-th fails: skip = n - 1).
	int64_t skip = 0;
	// Failures before the plan is spent; -1: for ever.
	int64_t count = 1;
};

// Starts counting with the plan (the counters start at 0); false when codeIn lies in no
// loaded object.
bool Arm(const Plan& plan);
// Stops counting and failing; the counters keep their values.
void Disarm();
// Allocations counted while armed, and how many of them failed.
int64_t Counted();
int64_t Failed();

// Armed for a scope.
class Scope
{
public:
	explicit Scope(const Plan& plan) { Arm(plan); }
	~Scope() { Disarm(); }
	Scope(const Scope&) = delete;
	Scope& operator=(const Scope&) = delete;
};

} // namespace allocfaults
