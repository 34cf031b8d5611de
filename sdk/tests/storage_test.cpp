// HyperFile, whole objects and scene files.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>

#include "host_fixture.h"

using StorageTest = HostTest;

TEST_F(StorageTest, TypedValuesAndShortReads)
{
	HyperFile out;
	out.WriteInt32(-7);
	out.WriteVector32(Vector32(1.f, 2.f, 3.f));
	out.WriteString("Sorvanes"_s);
	out.WriteFloat(0.5);
	HyperFile in(out.GetBytes());
	Int32 i = 0;
	Vector32 v;
	maxon::String s;
	ASSERT_TRUE(in.ReadInt32(&i));
	EXPECT_EQ(i, -7);
	ASSERT_TRUE(in.ReadVector32(&v));
	EXPECT_EQ(v, Vector32(1.f, 2.f, 3.f));
	ASSERT_TRUE(in.ReadString(&s));
	EXPECT_EQ(s.GetStd(), "Sorvanes");
	// a value of another kind: false, target untouched, and every later read fails too
	Int32 keep = 42;
	EXPECT_FALSE(in.ReadInt32(&keep));
	EXPECT_EQ(keep, 42);
	Float f = 9.0;
	EXPECT_FALSE(in.ReadFloat(&f));
	EXPECT_EQ(f, 9.0);

	// at every truncation a read answers false and leaves its target alone
	const auto bytes = out.GetBytes();
	for (size_t cut = 0; cut < 5; ++cut)
	{
		HyperFile shortFile(std::vector<UChar>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut)));
		Int32 n = 0;
		EXPECT_FALSE(shortFile.ReadInt32(&n)) << cut;
		EXPECT_EQ(n, 0);
	}
}

TEST_F(StorageTest, WholeObjectsRoundTripAndForeignBlocksAreConsumed)
{
	PolygonObject* op = PolygonObject::Alloc(2, 1);
	op->GetPointW()[1] = Vector(1, 2, 3);
	op->GetPolygonW()[0] = CPolygon(0, 1, 1);
	op->SetName("frame"_s);
	op->MakeVariableTag(Tuvw, 1);
	op->MakeTag(Tphong);
	op->GetDataInstance()->SetFloat(5, 2.5);
	BaseObject* sphere = BaseObject::Alloc(Osphere);

	HyperFile out;
	ASSERT_TRUE(op->WriteObject(&out));
	ASSERT_TRUE(op->WriteObject(&out));
	ASSERT_TRUE(sphere->WriteObject(&out));
	out.WriteInt32(99);

	HyperFile in(out.GetBytes());
	BaseObject* back = BaseObject::Alloc(Opolygon);
	ASSERT_TRUE(back->ReadObject(&in, true));
	auto* poly = static_cast<PolygonObject*>(back);
	ASSERT_EQ(poly->GetPointCount(), 2);
	EXPECT_EQ(poly->GetPointR()[1], Vector(1, 2, 3));
	EXPECT_EQ(poly->GetPolygonR()[0], CPolygon(0, 1, 1));
	EXPECT_EQ(back->GetName().GetStd(), "frame");
	EXPECT_EQ(back->GetDataInstance()->GetFloat(5), 2.5);
	EXPECT_NE(back->GetTag(Tuvw), nullptr);
	EXPECT_NE(back->GetTag(Tphong), nullptr);
	EXPECT_NE(back->GetPersistentId(), op->GetPersistentId());

	BaseObject* wrong = BaseObject::Alloc(Onull); // a polygon block into a Null: consumed, false
	EXPECT_FALSE(wrong->ReadObject(&in, true));
	BaseObject* third = BaseObject::Alloc(Opolygon);
	EXPECT_FALSE(third->ReadObject(&in, true)); // the sphere's block
	Int32 tail = 0;
	ASSERT_TRUE(in.ReadInt32(&tail)); // the reader kept its place
	EXPECT_EQ(tail, 99);

	EXPECT_FALSE(in.HasError());

	// a truncated block: false, and the file's error state tells that the data ended early
	const auto bytes = out.GetBytes();
	HyperFile cut(std::vector<UChar>(bytes.begin(), bytes.begin() + 40));
	BaseObject* partial = BaseObject::Alloc(Opolygon);
	EXPECT_FALSE(partial->ReadObject(&cut, true));
	EXPECT_TRUE(cut.HasError());
	for (BaseObject* o : {static_cast<BaseObject*>(op), sphere, back, wrong, third, partial})
		BaseObject::Free(o);
}

// A UVW or normal tag whose count claims more entries than its record holds: the tag is refused
// instead of grown to the count (found by fuzzing: a few bytes asked for 3 GB).
TEST_F(StorageTest, VariableTagCountMustMatchItsStoredEntries)
{
	for (const Int32 type : {Tuvw, Tnormal})
		for (const Int32 claimed : {3, 1 << 26})
		{
			PolygonObject* poly = PolygonObject::Alloc(2, 0);
			ASSERT_NE(poly->MakeVariableTag(type, 2), nullptr);
			BaseObject* op = poly;
			HyperFile out;
			ASSERT_TRUE(op->WriteObject(&out));
			BaseObject::Free(op);

			// The tag's count (Int32 2) comes right before its UVW array's own count.
			std::vector<UChar> bytes = out.GetBytes();
			const UChar count2[] = {'i', 2, 0, 0, 0};
			const UChar uvwCount[] = {'i', static_cast<UChar>(type == Tuvw ? 2 : 0), 0, 0, 0};
			std::vector<UChar> pattern(std::begin(count2), std::end(count2));
			pattern.insert(pattern.end(), std::begin(uvwCount), std::end(uvwCount));
			const auto at = std::search(bytes.begin(), bytes.end(), pattern.begin(), pattern.end());
			ASSERT_NE(at, bytes.end()) << type;
			std::memcpy(&*(at + 1), &claimed, sizeof(claimed));

			HyperFile in(bytes);
			BaseObject* back = BaseObject::Alloc(Opolygon);
			EXPECT_FALSE(back->ReadObject(&in, true)) << type << " " << claimed;
			auto* tag = static_cast<VariableTag*>(back->GetTag(type));
			if (tag != nullptr)
			{
				EXPECT_EQ(tag->GetDataCount(), 2) << type << " " << claimed;
			}
			BaseObject::Free(back);
		}
}

// A stored id at the top of the id range is not kept: the node gets a fresh id, links to it
// follow, and ids handed out later stay positive (found by fuzzing: the next id overflowed).
TEST_F(StorageTest, StoredIdsAtTheTopOfTheRangeAreRemapped)
{
	BaseDocument* doc = BaseDocument::Alloc();
	BaseObject* target = BaseObject::Alloc(Onull);
	BaseObject* holder = BaseObject::Alloc(Onull);
	doc->InsertObject(target, nullptr, nullptr);
	doc->InsertObject(holder, nullptr, target);
	holder->GetDataInstance()->SetLink(1001, target);
	std::vector<UChar> bytes;
	ASSERT_TRUE(sorvanehost::SaveDocument(doc, &bytes));
	const Int64 stored = target->GetPersistentId();
	BaseDocument::Free(doc);

	// Every Int64 holding the target's id (its own and the link) becomes the largest id.
	const Int64 top = std::numeric_limits<Int64>::max();
	UChar from[9] = {'l'};
	std::memcpy(from + 1, &stored, 8);
	Int patched = 0;
	for (auto at = bytes.begin(); (at = std::search(at, bytes.end(), std::begin(from), std::end(from))) != bytes.end(); ++patched)
		std::memcpy(&*(at + 1), &top, 8);
	ASSERT_EQ(patched, 2);

	BaseDocument* back = sorvanehost::LoadDocument(bytes);
	ASSERT_NE(back, nullptr);
	BaseObject* first = back->GetFirstObject();
	ASSERT_NE(first, nullptr);
	EXPECT_GT(first->GetPersistentId(), 0);
	EXPECT_LT(first->GetPersistentId(), top);
	ASSERT_NE(first->GetNext(), nullptr);
	EXPECT_EQ(first->GetNext()->GetDataInstance()->GetLink(1001, back), first);
	BaseObject* later = BaseObject::Alloc(Onull);
	EXPECT_GT(later->GetPersistentId(), first->GetPersistentId());
	BaseObject::Free(later);
	BaseDocument::Free(back);
}

namespace
{
// A plugin node with its own record: an Int32 and a link.
struct Stored : ObjectData
{
	static Int32 lastLevel;
	static NodeData* Alloc() { return NewObj(Stored); }
	Stored() { link = BaseLink::Alloc(); }
	~Stored() override { BaseLink::Free(link); }
	Bool Write(GeListNode*, HyperFile* hf) override
	{
		hf->WriteInt32(value);
		link->Write(hf);
		return true;
	}
	Bool Read(GeListNode*, HyperFile* hf, Int32 level) override
	{
		lastLevel = level;
		hf->ReadInt32(&value);
		link->Read(hf);
		hf->ReadInt32(&value); // past its record: must fail, not read the next node
		return true;
	}
	Int32 value = 0;
	BaseLink* link = nullptr;
};
Int32 Stored::lastLevel = -1;
constexpr Int32 kStoredId = 1999401;

BaseDocument* MakeScene(BaseObject** storedOut)
{
	BaseDocument* doc = BaseDocument::Alloc();
	doc->SetFps(24);
	doc->SetTime(BaseTime(12.0, 24.0));
	BaseObject* scene = BaseObject::Alloc(Onull);
	scene->SetName("Scene"_s);
	doc->InsertObject(scene, nullptr, nullptr);
	BaseObject* stored = BaseObject::Alloc(kStoredId);
	stored->SetName("Stored"_s);
	doc->InsertObject(stored, scene, nullptr);
	BaseObject* cube = BaseObject::Alloc(Ocube);
	doc->InsertObject(cube, scene, stored);
	Matrix m;
	m.off = Vector(1, 2, 3);
	cube->SetMl(m);
	stored->GetDataInstance()->SetLink(1001, scene);
	stored->GetNodeData<Stored>()->value = 17;
	stored->GetNodeData<Stored>()->link->SetLink(cube);
	Gradient* g = Gradient::Alloc();
	GradientKnot k;
	k.col = Vector(0, 0.2, 0.5);
	g->InsertKnot(k);
	GeData gd;
	gd.SetCustomDataType(CUSTOMDATATYPE_GRADIENT, *g);
	stored->GetDataInstance()->SetData(1503, gd);
	Gradient::Free(g);
	BaseTag* tag = cube->MakeTag(Tphong);
	tag->GetDataInstance()->SetLink(7, stored);
	TP_MasterSystem* master = sorvanehost::AddParticleMaster(doc);
	TP_PGroupArray groups;
	master->GetParticleGroups(nullptr, &groups, 0, false);
	TP_PGroup* group = master->AllocParticleGroup();
	master->InsertParticleGroup(groups[0], group, TP_INSERT_UNDERLAST);
	group->SetName("Fluid Particle Group"_s);
	Int32 ids[2];
	master->AllocParticles(2, ids);
	master->SetGroup(ids[1], group);
	master->SetPosition(ids[1], Vector(4, 5, 6));
	stored->GetDataInstance()->SetLink(1600, group);
	if (storedOut)
		*storedOut = stored;
	return doc;
}
} // namespace

TEST_F(StorageTest, DocumentsRoundTripWithLinksAndDiskLevels)
{
	ASSERT_TRUE(RegisterObjectPlugin(kStoredId, "Stored"_s, 0, Stored::Alloc, ""_s, nullptr, 3));
	BaseDocument* doc = MakeScene(nullptr);
	std::vector<UChar> bytes;
	ASSERT_TRUE(sorvanehost::SaveDocument(doc, &bytes));

	// loaded while the original is alive: the ids are taken, so they are remapped, links too
	for (int pass = 0; pass < 2; ++pass)
	{
		std::string error;
		BaseDocument* back = sorvanehost::LoadDocument(bytes, &error);
		ASSERT_NE(back, nullptr) << error;
		EXPECT_EQ(back->GetFps(), 24);
		EXPECT_EQ(back->GetTime().GetNumerator(), 12.0);
		BaseObject* scene = back->GetFirstObject();
		ASSERT_NE(scene, nullptr);
		EXPECT_EQ(scene->GetName().GetStd(), "Scene");
		BaseObject* stored = scene->GetDown();
		ASSERT_NE(stored, nullptr);
		EXPECT_EQ(stored->GetName().GetStd(), "Stored");
		BaseObject* cube = stored->GetNext();
		ASSERT_NE(cube, nullptr);
		EXPECT_EQ(cube->GetType(), Ocube);
		EXPECT_EQ(cube->GetMg().off, Vector(1, 2, 3));
		EXPECT_EQ(stored->GetDataInstance()->GetObjectLink(1001, back), scene);
		EXPECT_EQ(Stored::lastLevel, 3);
		EXPECT_EQ(stored->GetNodeData<Stored>()->value, 17);
		EXPECT_EQ(stored->GetNodeData<Stored>()->link->GetLink(back), cube);
		EXPECT_EQ(cube->GetTag(Tphong)->GetDataInstance()->GetLink(7, back), stored);
		auto* g = static_cast<const Gradient*>(stored->GetDataInstance()->GetCustomDataType(1503, CUSTOMDATATYPE_GRADIENT));
		ASSERT_NE(g, nullptr);
		EXPECT_EQ(g->GetKnot(0).col, Vector(0, 0.2, 0.5));
		auto* master = static_cast<TP_MasterSystem*>(back->FindSceneHook(ID_THINKINGPARTICLES));
		ASSERT_NE(master, nullptr);
		auto* group = static_cast<TP_PGroup*>(stored->GetDataInstance()->GetLink(1600, back));
		ASSERT_NE(group, nullptr);
		EXPECT_EQ(group->GetName().GetStd(), "Fluid Particle Group");
		EXPECT_EQ(group->NumParticles(), 1);
		EXPECT_EQ(master->NumParticles(), 2);
	}
	EXPECT_TRUE(sorvanehost::GetContractLog().empty());
}

TEST_F(StorageTest, TruncatedAndCorruptFilesFailCleanly)
{
	ASSERT_TRUE(RegisterObjectPlugin(kStoredId, "Stored"_s, 0, Stored::Alloc, ""_s, nullptr, 3));
	BaseDocument* doc = MakeScene(nullptr);
	std::vector<UChar> bytes;
	ASSERT_TRUE(sorvanehost::SaveDocument(doc, &bytes));
	BaseDocument::Free(doc);
	const auto before = sorvanehost::GetLiveCounts();
	for (size_t cut = 0; cut < bytes.size(); cut += 7)
	{
		std::string error;
		BaseDocument* d = sorvanehost::LoadDocument(std::vector<UChar>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut)), &error);
		EXPECT_EQ(d, nullptr) << cut;
		EXPECT_FALSE(error.empty());
		if (d)
			BaseDocument::Free(d);
	}
	// flipped bytes: a clear answer either way, never a crash
	UInt32 seed = 12345;
	for (int k = 0; k < 300; ++k)
	{
		std::vector<UChar> bad = bytes;
		seed = seed * 1664525u + 1013904223u;
		bad[seed % bad.size()] ^= static_cast<UChar>(1u << (seed >> 29));
		BaseDocument* d = sorvanehost::LoadDocument(bad);
		if (d)
			BaseDocument::Free(d);
	}
	sorvanehost::ClearContractLog();
	const auto after = sorvanehost::GetLiveCounts();
	EXPECT_EQ(after.nodes, before.nodes);
	EXPECT_EQ(after.links, before.links);
	EXPECT_EQ(sorvanehost::LoadDocumentFile("/nonexistent/file.sorv"), nullptr);
}

TEST_F(StorageTest, UnknownPluginNodesAreLeftOutWithAWarning)
{
	ASSERT_TRUE(RegisterObjectPlugin(kStoredId, "Stored"_s, 0, Stored::Alloc, ""_s, nullptr, 3));
	BaseDocument* doc = MakeScene(nullptr);
	std::vector<UChar> bytes;
	ASSERT_TRUE(sorvanehost::SaveDocument(doc, &bytes));
	BaseDocument::Free(doc);
	sorvanehost::ClearPlugins();
	std::string warning;
	BaseDocument* back = sorvanehost::LoadDocument(bytes, &warning);
	ASSERT_NE(back, nullptr);
	EXPECT_NE(warning.find("unknown type 1999401"), std::string::npos) << warning;
	ASSERT_NE(back->GetFirstObject(), nullptr);
	EXPECT_EQ(back->GetFirstObject()->GetDown()->GetType(), Ocube);
	EXPECT_EQ(back->GetFirstObject()->GetDown()->GetTag(Tphong)->GetDataInstance()->GetLink(7, back), nullptr);
}

TEST_F(StorageTest, WritesFailOnRequest)
{
	HyperFile hf;
	sorvanehost::FailNth(sorvanehost::FAULT::FILE_WRITE, 2);
	EXPECT_TRUE(hf.WriteInt32(1));
	EXPECT_FALSE(hf.WriteVector32(Vector32()));
	EXPECT_TRUE(hf.WriteInt32(3));
	HyperFile in(hf.GetBytes());
	Int32 a = 0, b = 0;
	EXPECT_TRUE(in.ReadInt32(&a));
	EXPECT_TRUE(in.ReadInt32(&b)); // the failed write left nothing behind
	EXPECT_EQ(b, 3);
}
