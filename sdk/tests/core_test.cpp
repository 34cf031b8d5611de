// MAXON basics: strings, vectors, matrices, arrays and results.
#include <new>
#include <vector>

#include "host_fixture.h"
#include "sorvane/coderange.h"

using CoreTest = HostTest;

TEST_F(CoreTest, IntAndFloatToString)
{
	EXPECT_EQ(String::IntToString(Int32(1040956)).GetStd(), "1040956");
	EXPECT_EQ(String::IntToString(Int32(-3)).GetStd(), "-3");
	EXPECT_EQ(("PLUGIN_CMD_"_s + String::IntToString(Int32(7))).GetStd(), "PLUGIN_CMD_7");
	struct Case
	{
		Float v;
		Int32 before, after;
		const char* want;
	};
	// A negative after trims trailing zeros ("2", "0.123") and prints -0.0001 as "0"; a positive
	// after fixes the decimals; before 3 pads the integer part to three characters, giving "
	// 7.0"; 12.26 with after -1 rounds to "12.3".
	const Case cases[] = {
		{1.5, -1, -3, "1.5"}, {2.0, -1, -3, "2"}, {0.12345, -1, -3, "0.123"}, {-0.0001, -1, -3, "0"},
		{3.14159, -1, 2, "3.14"}, {7.0, 3, 1, "  7.0"}, {12.26, -1, -1, "12.3"},
	};
	for (const Case& c : cases)
		EXPECT_EQ(String::FloatToString(c.v, c.before, c.after).GetStd(), c.want) << c.v;
}

TEST_F(CoreTest, StringInsertAndCompare)
{
	String s("Fluid");
	s.Insert(s.GetLength(), " Render Instances"_s);
	EXPECT_EQ(s.GetStd(), "Fluid Render Instances");
	EXPECT_EQ(String("Sorvanes").Compare("Sorvanes"), 0);
	EXPECT_NE(String("Sorvanes").Compare("Sorvane"), 0);
}

TEST_F(CoreTest, VectorNormalizeKeepsZero)
{
	// A zero vector stays zero rather than being divided by its zero length; (3,0,4), of length 5,
	// becomes (0.6,0,0.8).
	Vector z;
	z.Normalize();
	EXPECT_EQ(z, Vector(0, 0, 0));
	Vector v(3, 0, 4);
	v.Normalize();
	EXPECT_DOUBLE_EQ(v.GetLength(), 1.0);
}

TEST_F(CoreTest, MatrixInverseAndComposition)
{
	// The offset comes first, then the three axes. ~m undoes m, and a*m applies m before a.
	Matrix m(Vector(10, 20, 30), Vector(0, 0, -2), Vector(0, 1, 0), Vector(2, 0, 0)); // rotated and scaled
	const Vector p(1, 2, 3);
	const Vector back = (~m) * (m * p);
	EXPECT_NEAR(back.x, p.x, 1e-12);
	EXPECT_NEAR(back.y, p.y, 1e-12);
	EXPECT_NEAR(back.z, p.z, 1e-12);
	const Matrix a(Vector(1, 0, 0), Vector(0, 1, 0), Vector(-1, 0, 0), Vector(0, 0, 1));
	const Vector viaProduct = (a * m) * p;
	const Vector stepwise = a * (m * p);
	EXPECT_NEAR(viaProduct.x, stepwise.x, 1e-12);
	EXPECT_NEAR(viaProduct.y, stepwise.y, 1e-12);
	EXPECT_NEAR(viaProduct.z, stepwise.z, 1e-12);
	// a determinant of exactly 0 gives the identity
	const Matrix flat(Vector(5, 5, 5), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 0));
	EXPECT_EQ(~flat, Matrix());
}

namespace
{
// Counts destructions in order; move-only.
struct Tracked
{
	// Must be reset after the test so no later test writes through a dangling pointer.
	static std::vector<int>* log;
	int id = -1;
	Tracked() = default;
	explicit Tracked(int i) : id(i) {}
	// A moved-from object gets id -1, so its destruction is not logged; only live elements show
	// up.
	Tracked(Tracked&& o) noexcept : id(o.id) { o.id = -1; }
	Tracked& operator=(Tracked&& o) noexcept { id = o.id; o.id = -1; return *this; }
	Tracked(const Tracked&) = delete;
	~Tracked()
	{
		if (id >= 0 && log)
			log->push_back(id);
	}
};
std::vector<int>* Tracked::log = nullptr;
} // namespace

TEST_F(CoreTest, BaseArrayMovesOnGrowthAndResetsLastToFirst)
{
	std::vector<int> destroyed;
	Tracked::log = &destroyed;
	{
		maxon::BaseArray<Tracked> a;
		for (int i = 0; i < 40; ++i)
			ASSERT_EQ(a.Append(Tracked(i)), maxon::OK);
		EXPECT_TRUE(destroyed.empty()); // growth moved, never destroyed a live element
		a.Reset();
		ASSERT_EQ(destroyed.size(), 40u);
		// Reset destroys from the last element to the first: 39 first, 0 last.
		EXPECT_EQ(destroyed.front(), 39);
		EXPECT_EQ(destroyed.back(), 0);
	}
	Tracked::log = nullptr;
}

TEST_F(CoreTest, BaseArrayResizeFlushAndCopy)
{
	// Resize zero-fills new elements, a negative size is refused without change, CopyFrom replaces
	// b's earlier 99, and Flush empties while keeping capacity.
	maxon::BaseArray<Int32> a;
	ASSERT_EQ(a.Resize(3), maxon::OK);
	EXPECT_EQ(a[0] + a[1] + a[2], 0);
	EXPECT_EQ(a.Resize(-1), maxon::FAILED);
	EXPECT_EQ(a.GetCount(), 3);
	a[1] = 7;
	maxon::BaseArray<Int32> b;
	ASSERT_EQ(b.Append(99), maxon::OK);
	ASSERT_EQ(b.CopyFrom(a), maxon::OK);
	ASSERT_EQ(b.GetCount(), 3);
	EXPECT_EQ(b[1], 7);
	const Int cap = b.GetCapacityCount();
	b.Flush();
	EXPECT_EQ(b.GetCount(), 0);
	EXPECT_EQ(b.GetCapacityCount(), cap);
	EXPECT_EQ(b.GetFirst(), nullptr);
	ASSERT_EQ(a.Erase(0), maxon::OK);
	EXPECT_EQ(a.GetCount(), 2);
	EXPECT_EQ(a[0], 7);
}

TEST_F(CoreTest, ArrayFaultsLeaveTheArrayUnchanged)
{
	maxon::BaseArray<Int32> a, other;
	ASSERT_EQ(a.EnsureCapacity(16), maxon::OK);
	ASSERT_EQ(a.Append(1), maxon::OK);
	sorvanehost::FaultRule rule;
	rule.kind = sorvanehost::FAULT::ARRAY_GROW;
	rule.address = &a;
	// -1 keeps the rule failing until it is removed; the address limits it to a.
	rule.count = -1;
	const Int32 h = sorvanehost::AddFault(rule);
	// asked even when the capacity would suffice
	EXPECT_EQ(a.Append(2), maxon::FAILED);
	EXPECT_EQ(a.Resize(5), maxon::FAILED);
	EXPECT_EQ(a.EnsureCapacity(4), maxon::FAILED);
	EXPECT_EQ(a.GetCount(), 1);
	EXPECT_EQ(a[0], 1);
	EXPECT_EQ(other.Append(3), maxon::OK); // another array is untouched
	sorvanehost::RemoveFault(h);
	EXPECT_EQ(a.Append(2), maxon::OK);
	// The three refused calls on a count; the other array and the Append after removal do not.
	EXPECT_EQ(sorvanehost::GetFaultHits(sorvanehost::FAULT::ARRAY_GROW), 3);
}

// A constructor that runs out of memory leaves no object, as the allocation itself failing does.
TEST_F(CoreTest, NewObjOfAConstructorOutOfMemoryIsNull)
{
	struct Greedy
	{
		Greedy() { throw std::bad_alloc(); }
	};
	// The bad_alloc from the constructor is turned into null, as a failed allocation would be.
	Greedy* g = NewObjClear(Greedy);
	EXPECT_EQ(g, nullptr);
}

TEST_F(CoreTest, NewObjFailsOnRequest)
{
	struct Thing
	{
		int v;
		explicit Thing(int x) : v(x) {}
	};
	// Only the second NewObj fails; the third succeeds. DeleteObj also nulls the pointer it is
	// given.
	sorvanehost::FailNth(sorvanehost::FAULT::NEWOBJ, 2);
	Thing* a = NewObj(Thing, 1);
	Thing* b = NewObj(Thing, 2);
	Thing* c = NewObj(Thing, 3);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(b, nullptr);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c->v, 3);
	DeleteObj(a);
	DeleteObj(c);
	EXPECT_EQ(a, nullptr);
}

TEST_F(CoreTest, FaultPlanIsDeterministicByKeyAndThread)
{
	using sorvanehost::FAULT;
	sorvanehost::FaultRule s;
	s.kind = FAULT::OBJECT_ALLOC;
	s.anyKey = false;
	s.key = Osphere;
	// The first matching call passes, the next two fail, then calls pass again; Ocube calls do not
	// match the key and do not use up the skip.
	s.skip = 1;
	s.count = 2;
	sorvanehost::AddFault(s);
	std::vector<Bool> got;
	for (int i = 0; i < 5; ++i)
	{
		EXPECT_FALSE(sorvanehost::ShouldFail(FAULT::OBJECT_ALLOC, Ocube));
		got.push_back(sorvanehost::ShouldFail(FAULT::OBJECT_ALLOC, Osphere));
	}
	EXPECT_EQ(got, (std::vector<Bool>{false, true, true, false, false}));

	sorvanehost::FaultRule t;
	t.kind = FAULT::NEWOBJ;
	t.anyThread = false;
	// Tied to this thread, so the same kind asked from another thread does not fail.
	t.thread = std::this_thread::get_id();
	sorvanehost::AddFault(t);
	Bool otherThread = true;
	std::thread([&] { otherThread = sorvanehost::ShouldFail(FAULT::NEWOBJ); }).join();
	EXPECT_FALSE(otherThread);
	EXPECT_TRUE(sorvanehost::ShouldFail(FAULT::NEWOBJ));
}

// A rule of every allocation kind counts them as one, and only for calls made by the code it
// names: here this program, not the host library.
TEST_F(CoreTest, AllocationRuleCountsEveryKindMadeByOneCode)
{
	using sorvanehost::FAULT;
	static const int inThisProgram = 0;
	sorvanehost::FaultRule rule;
	rule.kind = FAULT::ALLOCATION;
	rule.skip = 1;
	rule.count = 2;
	rule.codeIn = &inThisProgram;
	sorvanehost::AddFault(rule);
	std::vector<Bool> got;
	for (const FAULT kind : {FAULT::OBJECT_ALLOC, FAULT::FILE_WRITE, FAULT::LINK_ALLOC, FAULT::ARRAY_GROW, FAULT::NEWOBJ})
		got.push_back(sorvanehost::ShouldFail(kind));
	// OBJECT_ALLOC is the skipped call, FILE_WRITE passes and does not use up the rule, LINK_ALLOC
	// and ARRAY_GROW are the two failures, and NEWOBJ passes once the count is spent, which is why
	// the hits are 2.
	EXPECT_EQ(got, (std::vector<Bool>{false, false, true, true, false}));
	EXPECT_EQ(sorvanehost::GetFaultHits(FAULT::ALLOCATION), 2);

	const sorvanehost::CodeRange host = sorvanehost::FindLibraryCode("libsorvane_hostlib");
	ASSERT_FALSE(host.IsEmpty());
	rule.skip = 0;
	rule.count = -1;
	// The rule now names the host library's code. A check made from this program does not fail,
	// and neither does BaseObject::Alloc called from here.
	rule.codeIn = reinterpret_cast<const void*>(host.begin);
	sorvanehost::AddFault(rule);
	EXPECT_FALSE(sorvanehost::ShouldFail(FAULT::OBJECT_ALLOC));
	BaseObject* op = BaseObject::Alloc(Onull);
	EXPECT_NE(op, nullptr);
	BaseObject::Free(op);
}
