// HyperFile, whole objects and scene files.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#include <unistd.h>

#include "host_fixture.h"
#include "temp_files.h"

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

	// a known type that cannot be made: memory ran out, the type is not unknown
	ASSERT_TRUE(RegisterObjectPlugin(kStoredId, "Stored"_s, 0, Stored::Alloc, ""_s, nullptr, 3));
	sorvanehost::FailNext(sorvanehost::FAULT::NEWOBJ);
	back = sorvanehost::LoadDocument(bytes, &warning);
	ASSERT_NE(back, nullptr);
	EXPECT_NE(warning.find("an object of type 1999401 could not be made (out of memory)"), std::string::npos) << warning;
	EXPECT_EQ(warning.find("unknown"), std::string::npos) << warning;
}

namespace
{
// A plugin node whose own record cannot be written.
struct Unwritable : ObjectData
{
	static NodeData* Alloc() { return NewObj(Unwritable); }
	Bool Write(GeListNode*, HyperFile* hf) override
	{
		hf->WriteInt32(1); // cut short
		return false;
	}
};
constexpr Int32 kUnwritableId = 1999402;

Int32 FilesIn(const std::string& folder)
{
	Int32 n = 0;
	for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder))
		++n;
	return n;
}
} // namespace

TEST_F(StorageTest, AFailedSaveFailsAndLeavesTheEarlierFile)
{
	ASSERT_TRUE(RegisterObjectPlugin(kUnwritableId, "Unwritable"_s, 0, Unwritable::Alloc, ""_s, nullptr, 0));
	testfiles::TempDir dir;
	const std::string path = dir.Path() + "/scene.sorv";
	testfiles::WriteFile(path, "earlier");

	BaseDocument* doc = BaseDocument::Alloc();
	BaseObject* op = BaseObject::Alloc(kUnwritableId);
	ASSERT_NE(op, nullptr);
	op->SetName("Cut"_s);
	doc->InsertObject(op, nullptr, nullptr);
	std::vector<UChar> bytes;
	std::string error;
	EXPECT_FALSE(sorvanehost::SaveDocument(doc, &bytes, &error));
	EXPECT_NE(error.find("\"Cut\" (type 1999402) could not write its own record"), std::string::npos) << error;
	EXPECT_FALSE(sorvanehost::SaveDocumentFile(doc, path, &error));
	EXPECT_NE(error.find("cannot write " + path + ": the node \"Cut\""), std::string::npos) << error;
	EXPECT_EQ(testfiles::ReadFile(path), "earlier");

	// a write the file refuses half way
	op->Remove();
	BaseObject::Free(op);
	doc->InsertObject(BaseObject::Alloc(Ocube), nullptr, nullptr);
	sorvanehost::FailNth(sorvanehost::FAULT::FILE_WRITE, 9);
	EXPECT_FALSE(sorvanehost::SaveDocumentFile(doc, path, &error));
	EXPECT_EQ(testfiles::ReadFile(path), "earlier");
	EXPECT_EQ(FilesIn(dir.Path()), 1); // no temporary file stays

	EXPECT_FALSE(sorvanehost::SaveDocumentFile(doc, dir.Path() + "/missing/scene.sorv", &error));
	EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
	ASSERT_TRUE(sorvanehost::SaveDocumentFile(doc, path, &error)) << error;
	EXPECT_NE(testfiles::ReadFile(path), "earlier");
	EXPECT_EQ(FilesIn(dir.Path()), 1);
}

TEST_F(StorageTest, SceneFilesStreamThroughTheFile)
{
	ASSERT_TRUE(RegisterObjectPlugin(kStoredId, "Stored"_s, 0, Stored::Alloc, ""_s, nullptr, 3));
	BaseDocument* doc = MakeScene(nullptr);
	// Megabytes of points: blocks larger than the file buffer, record lengths patched after the
	// record went to the file.
	constexpr Int32 kPoints = 200000;
	PolygonObject* big = PolygonObject::Alloc(kPoints, 1);
	ASSERT_NE(big, nullptr);
	for (Int32 i = 0; i < kPoints; ++i)
		big->GetPointW()[i] = Vector(i, -i, 0.5 * i);
	doc->InsertObject(big, nullptr, nullptr);
	std::vector<UChar> inMemory;
	ASSERT_TRUE(sorvanehost::SaveDocument(doc, &inMemory));
	testfiles::TempDir dir;
	const std::string path = dir.Path() + "/big.sorv";
	std::string error;
	ASSERT_TRUE(sorvanehost::SaveDocumentFile(doc, path, &error)) << error;
	const std::string onDisk = testfiles::ReadFile(path);
	ASSERT_EQ(onDisk.size(), inMemory.size());
	EXPECT_TRUE(std::equal(inMemory.begin(), inMemory.end(), reinterpret_cast<const UChar*>(onDisk.data())));

	// A file past 2 GiB (what a long run writes) loads; its tail is never read.
	ASSERT_EQ(truncate(path.c_str(), (off_t(1) << 31) + 1), 0);
	BaseDocument* back = sorvanehost::LoadDocumentFile(path, &error);
	ASSERT_NE(back, nullptr) << error;
	const auto* loaded = static_cast<PolygonObject*>(back->GetFirstObject());
	ASSERT_EQ(loaded->GetPointCount(), kPoints);
	EXPECT_EQ(loaded->GetPointR()[kPoints - 1], Vector(kPoints - 1, 1 - kPoints, 0.5 * (kPoints - 1)));
	EXPECT_EQ(loaded->GetNext()->GetDown()->GetNodeData<Stored>()->value, 17);

	EXPECT_EQ(sorvanehost::LoadDocumentFile(dir.Path(), &error), nullptr);
	EXPECT_NE(error.find("not a file"), std::string::npos) << error;
	EXPECT_EQ(sorvanehost::LoadDocumentFile(dir.Path() + "/missing.sorv", &error), nullptr);
	EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

TEST_F(StorageTest, RefusedFilesNameTheBoundTheyBroke)
{
	BaseDocument* doc = BaseDocument::Alloc();
	doc->InsertObject(PolygonObject::Alloc(3, 0), nullptr, nullptr);
	std::vector<UChar> bytes;
	ASSERT_TRUE(sorvanehost::SaveDocument(doc, &bytes));
	BaseDocument::Free(doc);
	struct Case
	{
		std::vector<UChar> stored; // an Int32 count and what follows it
		Int32 count;
		const char* message;
	};
	const Case cases[] = {
		{{'i', 3, 0, 0, 0, 'm', 72, 0, 0, 0, 0, 0, 0, 0}, 1 << 27, "134217728 points in one object (at most 67108864)"},
		{{'i', 1, 0, 0, 0, 'i', 0x53, 0x4F, 0x42, 0x4A}, 2000000, "2000000 top-level objects (at most 1048576)"},
	};
	for (const Case& c : cases)
	{
		std::vector<UChar> bad = bytes;
		const auto at = std::search(bad.begin(), bad.end(), c.stored.begin(), c.stored.end());
		ASSERT_NE(at, bad.end()) << c.message;
		std::memcpy(&*(at + 1), &c.count, 4);
		std::string error;
		EXPECT_EQ(sorvanehost::LoadDocument(bad, &error), nullptr);
		EXPECT_NE(error.find(c.message), std::string::npos) << error;
	}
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

// A file with an object sink keeps no bytes: each object written into it is handed over whole
// (its children with it), with the node whose record is written (none here), WriteObject answers
// what the sink answers, and the other writes succeed without asking the fault plan. A file with
// an observer keeps its bytes and hands each object over once it is written.
TEST_F(StorageTest, ObjectSinksAndObserversSeeEachObject)
{
	PolygonObject* frame = PolygonObject::Alloc(3, 1);
	frame->GetPointW()[2] = Vector(1, 2, 3);
	BaseObject* parent = BaseObject::Alloc(Onull);
	BaseObject* child = BaseObject::Alloc(Osphere);
	child->InsertUnder(parent);
	std::vector<const C4DAtom*> seen;
	const auto note = [&](const C4DAtom* node, const C4DAtom& object) {
		EXPECT_EQ(node, nullptr);
		seen.push_back(&object);
		return seen.size() < 3;
	};
	HyperFile sink(note);
	sorvanehost::FailNext(sorvanehost::FAULT::FILE_WRITE);
	EXPECT_TRUE(sink.WriteInt32(2));
	EXPECT_TRUE(frame->WriteObject(&sink));
	EXPECT_TRUE(parent->WriteObject(&sink));
	EXPECT_TRUE(sink.WriteVector32(Vector32(1.f, 2.f, 3.f)));
	EXPECT_FALSE(frame->WriteObject(&sink)); // the sink said no
	EXPECT_EQ(seen, (std::vector<const C4DAtom*>{frame, parent, frame}));
	EXPECT_TRUE(sink.GetBytes().empty());
	EXPECT_TRUE(sink.Flush());
	EXPECT_EQ(sorvanehost::GetFaultHits(sorvanehost::FAULT::FILE_WRITE), 0);
	sorvanehost::ClearFaults();

	seen.clear();
	HyperFile observed;
	observed.SetObjectObserver(note);
	EXPECT_TRUE(frame->WriteObject(&observed));
	EXPECT_EQ(seen, (std::vector<const C4DAtom*>{frame}));
	HyperFile in(observed.GetBytes());
	BaseObject* back = BaseObject::Alloc(Opolygon);
	ASSERT_TRUE(back->ReadObject(&in, true));
	EXPECT_EQ(static_cast<PolygonObject*>(back)->GetPointR()[2], Vector(1, 2, 3));
	for (BaseObject* o : {parent, back, static_cast<BaseObject*>(frame)})
		BaseObject::Free(o);
}

TEST_F(StorageTest, ParticleIdsAtTheTopOfTheRangeAndCorruptNextIds)
{
	BaseDocument* doc = BaseDocument::Alloc();
	Int32 id = 0;
	ASSERT_EQ(sorvanehost::AddParticleMaster(doc)->AllocParticles(1, &id), 1);
	ASSERT_EQ(id, 1);
	std::vector<UChar> bytes;
	ASSERT_TRUE(sorvanehost::SaveDocument(doc, &bytes));
	BaseDocument::Free(doc);
	// the next id 2, one particle, its id 1, then its group
	const UChar stored[] = {'i', 2, 0, 0, 0, 'i', 1, 0, 0, 0, 'i', 1, 0, 0, 0, 'l'};
	const auto at = std::search(bytes.begin(), bytes.end(), std::begin(stored), std::end(stored)) - bytes.begin();
	ASSERT_LT(static_cast<size_t>(at), bytes.size());
	const auto patched = [&](Int32 next, Int32 particle) {
		std::vector<UChar> b = bytes;
		std::memcpy(&b[static_cast<size_t>(at) + 1], &next, 4);
		std::memcpy(&b[static_cast<size_t>(at) + 11], &particle, 4);
		return b;
	};
	const auto master = [](BaseDocument* d) { return static_cast<TP_MasterSystem*>(d->FindSceneHook(ID_THINKINGPARTICLES)); };
	const Int32 top = std::numeric_limits<Int32>::max();

	// the largest id stored: it loads, and no id is handed out past it
	BaseDocument* back = sorvanehost::LoadDocument(patched(2, top));
	ASSERT_NE(back, nullptr);
	EXPECT_EQ(master(back)->NumParticles(), 1);
	Int32 more = 0;
	EXPECT_EQ(master(back)->AllocParticles(1, &more), -1);
	BaseDocument::Free(back);

	// a stored next id at the top: that id once, then none
	back = sorvanehost::LoadDocument(patched(top, 1));
	ASSERT_NE(back, nullptr);
	ASSERT_EQ(master(back)->AllocParticles(1, &more), 1);
	EXPECT_EQ(more, top);
	EXPECT_EQ(master(back)->AllocParticles(1, &more), -1);
	BaseDocument::Free(back);

	const std::pair<Int32, Int32> corrupt[] = {{0, 1}, {-5, 1}, {std::numeric_limits<Int32>::min(), 1}, {2, 0}, {2, -1}};
	for (const auto& [next, particle] : corrupt)
	{
		std::string error;
		EXPECT_EQ(sorvanehost::LoadDocument(patched(next, particle), &error), nullptr) << next << " " << particle;
		EXPECT_NE(error.find("below 1"), std::string::npos) << error;
	}
}

// Only a particle system answers the Thinking Particles type, since plugins cast a hook of that
// type to the master system: a file claiming it for another hook is refused.
TEST_F(StorageTest, OnlyAParticleSystemHasTheThinkingParticlesType)
{
	BaseDocument* doc = BaseDocument::Alloc();
	EXPECT_EQ(sorvanehost::AddSceneHook(doc, ID_THINKINGPARTICLES, ID_THINKINGPARTICLES), nullptr);
	ExpectMisuse("must be a master system");
	ASSERT_NE(sorvanehost::AddSceneHook(doc, 4242, 4343), nullptr);
	std::vector<UChar> bytes;
	ASSERT_TRUE(sorvanehost::SaveDocument(doc, &bytes));
	BaseDocument::Free(doc);
	BaseDocument* back = sorvanehost::LoadDocument(bytes);
	ASSERT_NE(back, nullptr);
	EXPECT_EQ(back->FindSceneHook(4242)->GetType(), 4343);
	BaseDocument::Free(back);

	// the hook's id and type, the type made the particle system's
	const UChar stored[] = {'i', 0x92, 0x10, 0, 0, 'i', 0xF7, 0x10, 0, 0};
	const auto at = std::search(bytes.begin(), bytes.end(), std::begin(stored), std::end(stored));
	ASSERT_NE(at, bytes.end());
	const Int32 tp = ID_THINKINGPARTICLES;
	std::memcpy(&*(at + 6), &tp, 4);
	std::string error;
	EXPECT_EQ(sorvanehost::LoadDocument(bytes, &error), nullptr);
	EXPECT_NE(error.find("Thinking Particles type without a particle system"), std::string::npos) << error;
}
