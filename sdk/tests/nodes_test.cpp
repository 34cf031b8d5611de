// Objects, tags, links, documents and undo.
#include "host_fixture.h"

using NodesTest = HostTest;

namespace
{
// This uses EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a
// value. The documents are freed by the fixture's TearDown.
BaseDocument* NewDoc()
{
	BaseDocument* d = BaseDocument::Alloc();
	EXPECT_NE(d, nullptr);
	return d;
}
} // namespace

TEST_F(NodesTest, LinksResolveOnlyLiveObjectsOfTheDocument)
{
	BaseDocument* doc = NewDoc();
	BaseDocument* other = NewDoc();
	BaseObject* a = BaseObject::Alloc(Onull);
	BaseObject* b = BaseObject::Alloc(Osphere);
	doc->InsertObject(a, nullptr, nullptr);
	other->InsertObject(b, nullptr, nullptr);

	BaseLink* link = BaseLink::Alloc();
	ASSERT_NE(link, nullptr);
	link->SetLink(a);
	// GetLink resolves only in the document the object is in; another document or null gives null.
	// ForceGetLink ignores the document.
	EXPECT_EQ(link->GetLink(doc), a);
	EXPECT_EQ(link->GetLink(other), nullptr);
	EXPECT_EQ(link->GetLink(nullptr), nullptr);
	EXPECT_EQ(link->ForceGetLink(), a);

	BaseContainer bc;
	bc.SetLink(1, b);
	// Container links follow the same rule: they resolve only in the object's own document.
	EXPECT_EQ(bc.GetObjectLink(1, other), b);
	EXPECT_EQ(bc.GetObjectLink(1, doc), nullptr);

	// a clone is another node
	auto* clone = static_cast<BaseObject*>(a->GetClone(COPYFLAGS::NONE, nullptr));
	ASSERT_NE(clone, nullptr);
	// A clone gets its own persistent id and belongs to no document.
	EXPECT_NE(clone->GetPersistentId(), a->GetPersistentId());
	EXPECT_EQ(clone->GetDocument(), nullptr);
	BaseObject::Free(clone);

	// taken out: only ForceGetLink still finds it; freed: nothing does
	a->Remove();
	EXPECT_EQ(link->GetLink(doc), nullptr);
	EXPECT_EQ(link->ForceGetLink(), a);
	// Free nulls the pointer. After that even ForceGetLink answers null, so the link no longer
	// reaches the freed object.
	BaseObject::Free(a);
	EXPECT_EQ(a, nullptr);
	EXPECT_EQ(link->ForceGetLink(), nullptr);
	BaseLink::Free(link);
	EXPECT_EQ(link, nullptr);
}

TEST_F(NodesTest, TagLinksFollowTheirObjectsDocument)
{
	BaseDocument* doc = NewDoc();
	BaseObject* op = BaseObject::Alloc(Ocube);
	BaseTag* tag = op->MakeTag(Tphong);
	ASSERT_NE(tag, nullptr);
	BaseContainer bc;
	bc.SetLink(1, tag);
	// The tag takes its document from its object, so the tag's link cannot resolve until the
	// object is inserted.
	EXPECT_EQ(bc.GetLink(1, doc), nullptr);
	doc->InsertObject(op, nullptr, nullptr);
	EXPECT_EQ(tag->GetDocument(), doc);
	EXPECT_EQ(bc.GetLink(1, doc), tag);
	EXPECT_EQ(bc.GetObjectLink(1, doc), nullptr); // a tag is not an object
}

TEST_F(NodesTest, InsertionOrderAndGlobalMatrices)
{
	BaseDocument* doc = NewDoc();
	BaseObject* first = BaseObject::Alloc(Onull);
	BaseObject* second = BaseObject::Alloc(Onull);
	doc->InsertObject(first, nullptr, nullptr);
	doc->InsertObject(second, nullptr, nullptr); // the newest is the first top-level object
	EXPECT_EQ(doc->GetFirstObject(), second);
	EXPECT_EQ(second->GetNext(), first);

	BaseObject* c1 = BaseObject::Alloc(Osphere);
	BaseObject* c2 = BaseObject::Alloc(Ocube);
	doc->InsertObject(c1, first, nullptr);
	doc->InsertObject(c2, first, nullptr); // the parent's first child
	EXPECT_EQ(first->GetDown(), c2);
	EXPECT_EQ(c2->GetNext(), c1);
	EXPECT_EQ(c1->GetUp(), first);
	EXPECT_EQ(c1->GetDocument(), doc);

	Matrix parent;
	parent.off = Vector(100, 0, 0);
	// Setting v3 to (1, 0, 0) turns the parent's local Z axis into global X.
	parent.v1 = Vector(0, 0, -1); // 90 degrees about Y
	parent.v3 = Vector(1, 0, 0);
	first->SetMl(parent);
	c1->SetAbsPos(Vector(0, 0, 10));
	// The global offset is the parent offset plus 10 × v3: (100, 0, 0) + (10, 0, 0) = (110, 0, 0).
	EXPECT_EQ(c1->GetMg().off, Vector(110, 0, 0));
	Matrix target;
	target.off = Vector(5, 6, 7);
	// SetMg works out the local matrix under the rotated parent, so the global offset comes back
	// only up to rounding; that is why the check uses a tolerance.
	c1->SetMg(target);
	EXPECT_NEAR(c1->GetMg().off.x, 5, 1e-12);
	EXPECT_NEAR(c1->GetMg().off.z, 7, 1e-12);

	doc->InsertObject(c1, nullptr, nullptr); // already inserted
	ExpectMisuse("already inserted");
}

TEST_F(NodesTest, UndoRemovesTheObjectsOfTheLastStep)
{
	BaseDocument* doc = NewDoc();
	BaseObject* keep = BaseObject::Alloc(Onull);
	doc->InsertObject(keep, nullptr, nullptr);

	doc->StartUndo();
	BaseObject* parent = BaseObject::Alloc(Onull);
	doc->InsertObject(parent, nullptr, nullptr);
	// Both objects of this step are recorded in order, parent first, as the steps check below
	// shows.
	doc->AddUndo(UNDOTYPE::NEWOBJ, parent);
	BaseObject* child = BaseObject::Alloc(Osphere);
	doc->InsertObject(child, parent, nullptr);
	doc->AddUndo(UNDOTYPE::NEWOBJ, child);
	doc->EndUndo();
	doc->StartUndo();
	doc->EndUndo(); // an empty step is still a step

	const auto steps = sorvanehost::GetUndoSteps(doc);
	ASSERT_EQ(steps.size(), 2u);
	ASSERT_EQ(steps[0].size(), 2u);
	EXPECT_EQ(steps[0][0].node, parent->GetPersistentId());
	EXPECT_EQ(steps[0][1].type, UNDOTYPE::NEWOBJ);

	BaseLink* link = BaseLink::Alloc();
	link->SetLink(child);
	// DoUndo works back from the newest step. The empty step goes first and changes nothing, so
	// the child is still linked.
	EXPECT_TRUE(doc->DoUndo()); // the empty step
	EXPECT_NE(link->GetLink(doc), nullptr);
	// Undoing the NEWOBJ step takes out and frees both new objects, leaving only keep. With no
	// steps left, DoUndo then answers false.
	EXPECT_TRUE(doc->DoUndo());
	EXPECT_EQ(link->ForceGetLink(), nullptr);
	EXPECT_EQ(doc->GetFirstObject(), keep);
	EXPECT_EQ(keep->GetNext(), nullptr);
	EXPECT_FALSE(doc->DoUndo());
	BaseLink::Free(link);

	// A new object may be recorded just before it goes in; undo still takes it out.
	BaseObject* early = BaseObject::Alloc(Onull);
	doc->StartUndo();
	doc->AddUndo(UNDOTYPE::NEWOBJ, early);
	doc->InsertObject(early, nullptr, nullptr);
	doc->EndUndo();
	// Recording an object before inserting it notes no misuse.
	EXPECT_TRUE(sorvanehost::GetContractLog().empty());
	EXPECT_EQ(doc->GetFirstObject(), early);
	EXPECT_TRUE(doc->DoUndo());
	EXPECT_EQ(doc->GetFirstObject(), keep);

	// One that never goes in, or is in another document, is a misuse.
	BaseObject* loose = BaseObject::Alloc(Onull);
	doc->StartUndo();
	// An object recorded as new but never inserted is noted as a misuse once the step ends. It is
	// then freed by hand.
	doc->AddUndo(UNDOTYPE::NEWOBJ, loose);
	doc->EndUndo();
	ExpectMisuse("never inserted");
	BaseObject::Free(loose);
	BaseDocument* other = NewDoc();
	BaseObject* elsewhere = BaseObject::Alloc(Onull);
	other->InsertObject(elsewhere, nullptr, nullptr);
	doc->StartUndo();
	// Recording an object that belongs to another document is refused with false and noted as a
	// misuse.
	EXPECT_FALSE(doc->AddUndo(UNDOTYPE::NEWOBJ, elsewhere));
	doc->EndUndo();
	ExpectMisuse("not in this document");
}

TEST_F(NodesTest, FreeingAnInsertedObjectIsAMisuse)
{
	BaseDocument* doc = NewDoc();
	BaseObject* op = BaseObject::Alloc(Onull);
	doc->InsertObject(op, nullptr, nullptr);
	// Freeing an object that is still in a document is noted as a misuse, yet the object is still
	// taken out of the document.
	BaseObject::Free(op);
	ExpectMisuse("still in a document");
	EXPECT_EQ(doc->GetFirstObject(), nullptr);
}

TEST_F(NodesTest, TimeKeepsNumeratorAndDenominator)
{
	BaseDocument* doc = NewDoc();
	EXPECT_EQ(doc->GetFps(), SORVANE_DEFAULT_FPS);
	doc->SetFps(25);
	// The time keeps -1 over 25 exactly as given rather than reducing it to a single value.
	// Setting the time records exactly one SETTIME event.
	doc->SetTime(BaseTime(-1.0, 25.0));
	const BaseTime t = doc->GetTime();
	EXPECT_EQ(t.GetNumerator(), -1.0);
	EXPECT_EQ(t.GetDenominator(), 25.0);
	ASSERT_EQ(sorvanehost::CountEvents(sorvanehost::EVENTKIND::SETTIME), 1);
}

TEST_F(NodesTest, PolygonObjectsAndTags)
{
	PolygonObject* op = PolygonObject::Alloc(3, 1);
	ASSERT_NE(op, nullptr);
	EXPECT_EQ(op->GetType(), Opolygon);
	EXPECT_EQ(op->GetPointCount(), 3);
	// A new polygon starts with all four indices at 0.
	EXPECT_EQ(op->GetPolygonR()[0], CPolygon(0, 0, 0, 0));
	op->GetPointW()[2] = Vector(1, 2, 3);
	// The three-index CPolygon repeats the third index as the fourth, and that repeat is what
	// IsTriangle checks.
	op->GetPolygonW()[0] = CPolygon(0, 1, 2);
	EXPECT_TRUE(op->GetPolygonR()[0].IsTriangle());

	auto* uvw = static_cast<UVWTag*>(op->MakeVariableTag(Tuvw, 1));
	auto* normals = static_cast<NormalTag*>(op->MakeVariableTag(Tnormal, 1));
	ASSERT_NE(uvw, nullptr);
	ASSERT_NE(normals, nullptr);
	UVWTag::Set(uvw->GetDataAddressW(), 0, UVWStruct(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1), Vector(0, 0, 1)));
	// A raw value is written into the normal tag's data so the clone check below can confirm it is
	// carried over.
	normals->GetDataAddressW()[11] = 5;
	EXPECT_EQ(op->GetTag(Tnormal), normals);
	EXPECT_EQ(op->GetFirstTag(), uvw); // tags keep the order they were made in

	auto* clone = static_cast<PolygonObject*>(op->GetClone(COPYFLAGS::NONE, nullptr));
	ASSERT_NE(clone, nullptr);
	// The clone copies the points and both variable tags along with their data.
	EXPECT_EQ(clone->GetPointR()[2], Vector(1, 2, 3));
	UVWStruct s;
	UVWTag::Get(static_cast<UVWTag*>(clone->GetTag(Tuvw))->GetDataAddressR(), 0, s);
	EXPECT_EQ(s.b, Vector(0, 1, 0));
	EXPECT_EQ(static_cast<NormalTag*>(clone->GetTag(Tnormal))->GetDataAddressR()[11], 5);

	// SetPhong adds a Phong tag with the angle limit switched off. Passing true as the default to
	// GetBool shows that false was really stored.
	EXPECT_TRUE(op->SetPhong(true, false, 0.0));
	BaseTag* phong = op->GetTag(Tphong);
	ASSERT_NE(phong, nullptr);
	EXPECT_FALSE(phong->GetDataInstance()->GetBool(PHONGTAG_PHONG_ANGLELIMIT, true));

	sorvanehost::FailNextWithKey(sorvanehost::FAULT::TAG_DATA, Tuvw);
	// The keyed fault hits only the next data request for a Tuvw tag.
	EXPECT_EQ(uvw->GetDataAddressW(), nullptr);
	sorvanehost::FailNext(sorvanehost::FAULT::POLYGON_ALLOC);
	EXPECT_EQ(PolygonObject::Alloc(1, 1), nullptr);
	// A negative point count fails even with no fault armed.
	EXPECT_EQ(PolygonObject::Alloc(-1, 1), nullptr);
	BaseObject* o = op;
	BaseObject::Free(o);
	o = clone;
	BaseObject::Free(o);
}

namespace
{
// Probe records each lifecycle call in the shared log so the test can check what the host called
// and in what order.
struct Probe : ObjectData
{
	// The test sets this for its run and resets it to null at the end; each callback writes
	// through it.
	static std::vector<std::string>* log;
	static NodeData* Alloc() { return NewObj(Probe); }
	~Probe() override { log->push_back("destructor"); }
	Bool Init(GeListNode* node) override
	{
		log->push_back("init");
		// Init writes 1000 = 5, which the test reads back after Alloc.
		static_cast<BaseList2D*>(node)->GetDataInstance()->SetInt32(1000, 5);
		return true;
	}
	void Free(GeListNode*) override { log->push_back("free"); }
	Bool SetDParameter(GeListNode*, const DescID& id, const GeData&, DESCFLAGS_SET& flags) override
	{
		log->push_back("set " + std::to_string(id[0].id));
		// Every id is logged. Ids other than 2000 are left to the host, which stores them in the
		// container.
		if (id[0].id == 2000)
			flags |= DESCFLAGS_SET::PARAM_SET; // handled: the host stores nothing
		return true;
	}
	Bool Message(GeListNode*, Int32 type, void*) override
	{
		log->push_back("message " + std::to_string(type));
		return true;
	}
	// The generator's result is whatever object the test put in output.
	BaseObject* GetVirtualObjects(BaseObject*, HierarchyHelp*) override { return output; }
	Bool CopyTo(NodeData* dest, GeListNode*, GeListNode*, COPYFLAGS, AliasTrans*) override
	{
		log->push_back("copyto");
		// Copying output lets a clone evaluate to the same object as the original.
		static_cast<Probe*>(dest)->output = output;
		return true;
	}
	BaseObject* output = nullptr;
};
std::vector<std::string>* Probe::log = nullptr;
constexpr Int32 kProbeId = 1999001;
constexpr Int32 kPlainId = 1999002;
} // namespace

TEST_F(NodesTest, PluginNodeLifecycleAndParameters)
{
	std::vector<std::string> log;
	Probe::log = &log;
	// Probe and Plain share an allocator, but only Probe is registered with OBJECT_GENERATOR, so
	// only Probe evaluates to its output.
	ASSERT_TRUE(RegisterObjectPlugin(kProbeId, "Probe"_s, OBJECT_GENERATOR, Probe::Alloc, ""_s, nullptr, 1));
	ASSERT_TRUE(RegisterObjectPlugin(kPlainId, "Plain"_s, 0, Probe::Alloc, ""_s, nullptr, 0));
	EXPECT_FALSE(RegisterObjectPlugin(kProbeId, "Again"_s, 0, Probe::Alloc, ""_s, nullptr, 0)); // duplicate id

	BaseObject* op = BaseObject::Alloc(kProbeId);
	ASSERT_NE(op, nullptr);
	EXPECT_EQ(op->GetType(), kProbeId);
	EXPECT_EQ(op->GetName().GetStd(), "Probe");
	EXPECT_EQ(op->GetDataInstance()->GetInt32(1000), 5);
	ASSERT_NE(op->GetNodeData<Probe>(), nullptr);
	// The node data's Get answers the node it belongs to.
	EXPECT_EQ(op->GetNodeData<Probe>()->Get(), op);

	EXPECT_TRUE(op->SetParameter(DescID(1500), GeData(Int32(9)), DESCFLAGS_SET::NONE));
	EXPECT_TRUE(op->SetParameter(DescID(2000), GeData(Int32(9)), DESCFLAGS_SET::NONE));
	EXPECT_EQ(op->GetDataInstance()->GetInt32(1500), 9);
	// The host stored 1500. SetDParameter claimed 2000, so reading it gives back the default of
	// -1.
	EXPECT_EQ(op->GetDataInstance()->GetInt32(2000, -1), -1);
	op->Message(MSG_UPDATE);
	EXPECT_EQ(sorvanehost::GetMessageCount(op, MSG_UPDATE), 1);

	BaseObject* out = BaseObject::Alloc(Onull);
	op->GetNodeData<Probe>()->output = out;
	EXPECT_EQ(sorvanehost::Evaluate(op), out);
	BaseObject* plain = BaseObject::Alloc(kPlainId);
	EXPECT_EQ(sorvanehost::Evaluate(plain), nullptr); // not a generator

	BaseObject* clone = static_cast<BaseObject*>(op->GetClone(COPYFLAGS::NONE, nullptr));
	ASSERT_NE(clone, nullptr);
	EXPECT_EQ(clone->GetDataInstance()->GetInt32(1500), 9);
	EXPECT_EQ(sorvanehost::Evaluate(clone), out);

	log.clear();
	BaseObject::Free(op);
	// Freeing calls Free on the node data before its destructor. The log was cleared just before,
	// so only these two entries appear.
	EXPECT_EQ(log, (std::vector<std::string>{"free", "destructor"}));
	BaseObject::Free(clone);
	BaseObject::Free(plain);
	BaseObject::Free(out);

	// Alloc can fail in three ways here: the object fault keyed to this type, the allocator
	// answering null, and an unknown type.
	sorvanehost::FailNextWithKey(sorvanehost::FAULT::OBJECT_ALLOC, kProbeId);
	EXPECT_EQ(BaseObject::Alloc(kProbeId), nullptr);
	sorvanehost::FailNext(sorvanehost::FAULT::NEWOBJ); // the allocator answers null
	EXPECT_EQ(BaseObject::Alloc(kProbeId), nullptr);
	EXPECT_EQ(BaseObject::Alloc(1999999), nullptr); // unknown type
	// No node data is left alive after all the frees and the failed allocations.
	EXPECT_EQ(sorvanehost::GetLiveCounts().nodeData, 0);
	Probe::log = nullptr;
}

TEST_F(NodesTest, FreeingADocumentFreesItsObjects)
{
	// Counts are taken first, so nothing this test creates may outlive the document.
	const auto before = sorvanehost::GetLiveCounts();
	BaseDocument* doc = NewDoc();
	BaseObject* op = BaseObject::Alloc(Onull);
	doc->InsertObject(op, nullptr, nullptr);
	op->MakeTag(Tphong);
	doc->InsertObject(BaseObject::Alloc(Osphere), op, nullptr);
	// Freeing the document must also free the inserted object, its tag and its child.
	BaseDocument::Free(doc);
	const auto after = sorvanehost::GetLiveCounts();
	EXPECT_EQ(after.nodes, before.nodes);
	EXPECT_EQ(after.objects, before.objects);
	EXPECT_EQ(after.tags, before.tags);
}
