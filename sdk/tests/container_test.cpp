// GeData, BaseContainer and BrowseContainer.
#include "host_fixture.h"

using ContainerTest = HostTest;

// A missing id answers the default passed in, or false or 0 when none is given.
TEST_F(ContainerTest, MissingIdsAnswerThePreset)
{
	BaseContainer bc;
	EXPECT_EQ(bc.GetInt32(1, 0), 0);
	EXPECT_EQ(bc.GetInt32(1, 42), 42);
	EXPECT_FALSE(bc.GetBool(1));
	EXPECT_TRUE(bc.GetBool(1, true));
	EXPECT_EQ(bc.GetFloat(1, 2.5), 2.5);
	EXPECT_EQ(bc.GetVector(1, Vector(1, 2, 3)), Vector(1, 2, 3));
	EXPECT_EQ(bc.GetString(1, "x"_s).GetStd(), "x");
	EXPECT_EQ(bc.GetObjectLink(1, nullptr), nullptr);
}

// Bool, Int32 and Float convert into each other, with 3.75 truncated to 3; strings and vectors do
// not convert and answer the default.
TEST_F(ContainerTest, NumericKindsConvertOthersAnswerThePreset)
{
	BaseContainer bc;
	bc.SetBool(1, true);
	bc.SetFloat(2, 3.75);
	bc.SetInt32(3, 7);
	bc.SetString(4, "text"_s);
	bc.SetVector(5, Vector(1, 1, 1));
	EXPECT_EQ(bc.GetInt32(1), 1);
	EXPECT_EQ(bc.GetInt32(2), 3);
	EXPECT_EQ(bc.GetFloat(3), 7.0);
	EXPECT_TRUE(bc.GetBool(3));
	EXPECT_EQ(bc.GetInt32(4, -5), -5);
	EXPECT_EQ(bc.GetFloat(5, -1.0), -1.0);
	EXPECT_EQ(bc.GetVector(3, Vector(9, 9, 9)), Vector(9, 9, 9));
	bc.SetInt32(3, 8); // replaces, does not append
	// Five distinct ids remain, because id 3 was overwritten.
	EXPECT_EQ(bc.GetCount(), 5);
	EXPECT_EQ(bc.GetInt32(3), 8);
}

// InsData appends even for an existing id, and earlier pointers survive 100 more insertions.
TEST_F(ContainerTest, EntriesKeepOrderDuplicatesAndStableAddresses)
{
	BaseContainer menu;
	GeData* first = menu.InsData(1, GeData("a"));
	GeData* second = menu.InsData(1, GeData("b")); // duplicate ids are kept
	BaseContainer sub;
	sub.InsData(MENURESOURCE_SUBTITLE, GeData("sub"));
	GeData* subEntry = menu.InsData(MENURESOURCE_SUBMENU, GeData(sub));
	BaseContainer* live = subEntry->GetContainer();
	for (int i = 0; i < 100; ++i)
		menu.InsData(9, GeData(i));
	GeData* after = menu.InsDataAfter(5, GeData("c"), first);
	// pointers taken earlier stay valid and live
	live->InsData(MENURESOURCE_COMMAND, GeData("cmd"));
	EXPECT_EQ(first->GetString().GetStd(), "a");
	EXPECT_EQ(second->GetString().GetStd(), "b");
	// InsDataAfter places the new entry directly after first, at index 1.
	EXPECT_EQ(menu.GetIndexId(1), 5);
	EXPECT_EQ(menu.GetIndexData(1), after);
	EXPECT_EQ(subEntry->GetContainer()->GetCount(), 2);
	// Only the first entry with the id is looked at.
	EXPECT_EQ(menu.GetContainerInstance(1), nullptr); // the first entry with id 1 holds a string

	BrowseContainer br(&menu);
	Int32 id = 0;
	GeData* d = nullptr;
	std::vector<Int32> ids;
	while (br.GetNext(&id, &d))
		ids.push_back(id);
	// 104 = two id-1 entries + id 5 + the submenu + 100 entries of id 9.
	ASSERT_EQ(ids.size(), 104u);
	EXPECT_EQ((std::vector<Int32>(ids.begin(), ids.begin() + 4)), (std::vector<Int32>{1, 5, 1, MENURESOURCE_SUBMENU}));

	BaseContainer other;
	GeData foreign("x");
	other.InsDataAfter(2, GeData("y"), &foreign); // not an entry of other: appended, misuse noted
	EXPECT_EQ(other.GetCount(), 1);
	ExpectMisuse("InsDataAfter");
}

// Storing custom data copies it and copying the container copies it deeply, so a knot added
// through one container does not show in the other.
TEST_F(ContainerTest, CopiesAreDeepCustomDataIncluded)
{
	Gradient* g = Gradient::Alloc();
	ASSERT_NE(g, nullptr);
	GradientKnot k;
	k.col = Vector(1, 0, 0);
	g->InsertKnot(k);
	BaseContainer bc;
	GeData d;
	d.SetCustomDataType(CUSTOMDATATYPE_GRADIENT, *g);
	bc.SetData(10, d);
	Gradient::Free(g); // the container keeps its own copy
	BaseContainer copy = bc;
	auto* mine = static_cast<Gradient*>(bc.GetDataPointerW(10)->GetCustomDataType(CUSTOMDATATYPE_GRADIENT));
	ASSERT_NE(mine, nullptr);
	GradientKnot k2;
	k2.pos = 1.0;
	mine->InsertKnot(k2);
	auto* theirs = static_cast<const Gradient*>(copy.GetCustomDataType(10, CUSTOMDATATYPE_GRADIENT));
	ASSERT_NE(theirs, nullptr);
	EXPECT_EQ(theirs->GetKnotCount(), 1);
	EXPECT_EQ(mine->GetKnotCount(), 2);
	// Asking with a different type id answers null.
	EXPECT_EQ(bc.GetCustomDataType(10, 12345), nullptr);
	EXPECT_NE(bc, copy);
}
