// Gradient, Instance object, Thinking Particles and the recording view.
#include "host_fixture.h"

using LibrariesTest = HostTest;

// Knots go in out of order (1, then 0, then 0.5). The expected colours show that the gradient
// sorts them by position, scales each knot's colour by its brightness, and clamps positions
// outside 0..1 to the end knots.
TEST_F(LibrariesTest, GradientInterpolatesBetweenSortedKnots)
{
	Gradient* g = Gradient::Alloc();
	ASSERT_NE(g, nullptr);
	GradientKnot k;
	k.pos = 1.0;
	k.col = Vector(0.5, 1.0, 1.0);
	EXPECT_EQ(g->InsertKnot(k), 0);
	k.pos = 0.0;
	k.col = Vector(0.0, 0.2, 0.5);
	g->InsertKnot(k);
	k.pos = 0.5;
	k.col = Vector(0.0, 0.8, 1.0);
	// Only this knot is dimmed: 0.5 × (0, 0.8, 1) gives the (0, 0.4, 0.5) expected at 0.5. The
	// first two knots keep the brightness of a fresh GradientKnot, which the expected values show
	// leaves their colours unchanged.
	k.brightness = 0.5;
	g->InsertKnot(k);
	ASSERT_EQ(g->InitRender(InitRenderStruct(nullptr)), maxon::OK);
	struct Case
	{
		Float pos;
		Vector want;
	};
	// At 0.25 the position is halfway between the knot at 0, (0, 0.2, 0.5), and the dimmed knot at
	// 0.5, (0, 0.4, 0.5), so y comes out as 0.3 and z stays 0.5.
	for (const Case& c : {Case{-1.0, Vector(0, 0.2, 0.5)}, Case{0.0, Vector(0, 0.2, 0.5)}, Case{0.25, Vector(0, 0.3, 0.5)},
				 Case{0.5, Vector(0, 0.4, 0.5)}, Case{1.0, Vector(0.5, 1, 1)}, Case{2.0, Vector(0.5, 1, 1)}})
	{
		const Vector got = g->CalcGradientPixel(c.pos);
		EXPECT_NEAR(got.x, c.want.x, 1e-12) << c.pos;
		EXPECT_NEAR(got.y, c.want.y, 1e-12) << c.pos;
		EXPECT_NEAR(got.z, c.want.z, 1e-12) << c.pos;
	}
	g->FreeRender();
	// A lookup after FreeRender is noted as a misuse in the contract log. ExpectMisuse clears that
	// note so TearDown's empty-log check passes.
	g->CalcGradientPixel(0.5);
	ExpectMisuse("without a successful InitRender");

	// FailNext makes only the next call of that kind fail, so each fault is armed right before the
	// call it targets.
	sorvanehost::FailNext(sorvanehost::FAULT::INIT_RENDER);
	EXPECT_EQ(g->InitRender(InitRenderStruct()), maxon::FAILED);
	sorvanehost::FailNext(sorvanehost::FAULT::KNOT_INSERT);
	EXPECT_EQ(g->InsertKnot(k), -1);
	// With the library marked absent, both InitRender and Alloc fail. The library is switched back
	// on before Free so the gradient can still be released.
	sorvanehost::SetLibraryInstalled(LIBRARY_GRADIENT, false);
	EXPECT_EQ(g->InitRender(InitRenderStruct()), maxon::FAILED);
	EXPECT_EQ(Gradient::Alloc(), nullptr);
	sorvanehost::SetLibraryInstalled(LIBRARY_GRADIENT, true);
	Gradient::Free(g);
	// Free takes the pointer by reference and nulls it.
	EXPECT_EQ(g, nullptr);
}

TEST_F(LibrariesTest, InstanceObjectFacade)
{
	InstanceObject* inst = InstanceObject::Alloc();
	ASSERT_NE(inst, nullptr);
	EXPECT_EQ(inst->GetType(), Oinstance);
	BaseObject* sphere = BaseObject::Alloc(Osphere);
	ASSERT_EQ(inst->SetReferenceObject(sphere), maxon::OK);
	EXPECT_EQ(inst->GetReferenceObject(), sphere);
	maxon::BaseArray<Matrix> mats;
	Matrix m;
	m.off = Vector(1, 2, 3);
	mats.Append(m);
	ASSERT_EQ(inst->SetInstanceMatrices(mats), maxon::OK);
	maxon::BaseArray<Matrix> got;
	ASSERT_EQ(inst->GetInstanceMatrices(got), maxon::OK);
	ASSERT_EQ(got.GetCount(), 1);
	EXPECT_EQ(got[0].off, Vector(1, 2, 3));
	EXPECT_EQ(inst->SetInstanceColors(maxon::BaseArray<Vector>()), maxon::OK);

	// Each call first checks the object it is made on: a Sphere answers an error. (Calling through
	// a Sphere cast to InstanceObject* would be undefined behaviour, so the check is asked directly.)
	EXPECT_EQ(sorvanehost::CheckInstanceCall(inst, "SetInstanceMatrices"), maxon::OK);
	const maxon::Result<void> notInstance = sorvanehost::CheckInstanceCall(sphere, "SetInstanceMatrices");
	EXPECT_EQ(notInstance.GetError().GetKind(), maxon::ERRORKIND::ILLEGALARGUMENT);
	EXPECT_EQ(notInstance.GetError().GetMessage().GetStd(), "SetInstanceMatrices: not an Instance object");
	// A null object answers a plain FAILED rather than the ILLEGALARGUMENT error that a Sphere
	// gets.
	EXPECT_EQ(sorvanehost::CheckInstanceCall(nullptr, "GetInstanceColors"), maxon::FAILED);
	sorvanehost::FailNext(sorvanehost::FAULT::SET_COLORS);
	EXPECT_EQ(inst->SetInstanceColors(maxon::BaseArray<Vector>()), maxon::FAILED);
	// Without the library, Alloc answers null, and calls on an instance that already exists fail
	// too.
	sorvanehost::SetLibraryInstalled(LIBRARY_INSTANCEOBJECT, false);
	EXPECT_EQ(InstanceObject::Alloc(), nullptr);
	EXPECT_EQ(inst->SetReferenceObject(sphere), maxon::FAILED);
	sorvanehost::SetLibraryInstalled(LIBRARY_INSTANCEOBJECT, true);
	// Free's parameter is a BaseObject pointer taken by reference, so the InstanceObject pointer
	// is first copied into a BaseObject* variable; inst is not used afterwards.
	BaseObject* o = inst;
	BaseObject::Free(o);
	BaseObject::Free(sphere);
}

TEST_F(LibrariesTest, ThinkingParticlesGroupsAndParticles)
{
	BaseDocument* doc = BaseDocument::Alloc();
	// A fresh document has no Thinking Particles hook until AddParticleMaster adds one. The
	// document itself is freed by the fixture's TearDown.
	EXPECT_EQ(doc->FindSceneHook(ID_THINKINGPARTICLES), nullptr);
	TP_MasterSystem* master = sorvanehost::AddParticleMaster(doc);
	ASSERT_EQ(doc->FindSceneHook(ID_THINKINGPARTICLES), master);
	EXPECT_EQ(master->GetType(), ID_THINKINGPARTICLES);
	TP_PGroupArray groups;
	// The master starts with a single root group.
	ASSERT_TRUE(master->GetParticleGroups(nullptr, &groups, 0, false));
	ASSERT_EQ(groups.GetCount(), 1);
	TP_PGroup* root = groups[0];
	TP_PGroup* group = master->AllocParticleGroup();
	ASSERT_NE(group, nullptr);
	EXPECT_EQ(group->GetDocument(), nullptr);
	// A new group belongs to no document until it is inserted under the root; only after that can
	// a link resolve to it.
	ASSERT_TRUE(master->InsertParticleGroup(root, group, TP_INSERT_UNDERLAST));
	EXPECT_EQ(group->GetDocument(), doc);
	BaseLink* link = BaseLink::Alloc();
	link->SetLink(group);
	EXPECT_EQ(link->GetLink(doc), group);

	std::vector<Int32> ids(5);
	// AllocParticles answers the number of particles made and writes their ids. All new particles
	// sit in the root group.
	ASSERT_EQ(master->AllocParticles(5, ids.data()), 5);
	EXPECT_EQ(root->NumParticles(false), 5);
	// Moving ids 0 to 2 into the subgroup leaves 2 particles directly in the root, while the
	// recursive count still sees all 5.
	for (int i = 0; i < 3; ++i)
		master->SetGroup(ids[static_cast<size_t>(i)], group);
	master->SetLife(ids[0], BaseTime(90.0));
	master->SetPosition(ids[0], Vector(1, 2, 3));
	EXPECT_EQ(group->NumParticles(), 3);
	EXPECT_EQ(root->NumParticles(true), 5); // subgroups included
	EXPECT_EQ(root->NumParticles(false), 2);
	EXPECT_EQ(master->GetLife(ids[0]).Get(), 90.0);
	EXPECT_EQ(master->GetPosition(ids[0]), Vector(1, 2, 3));

	// Freeing a group frees its particles too. The link stops resolving, the master keeps 2
	// particles, and touching ids[0] afterwards is noted as a misuse.
	master->FreeParticleGroup(group);
	EXPECT_EQ(link->GetLink(doc), nullptr);
	EXPECT_EQ(master->NumParticles(), 2);
	master->SetPosition(ids[0], Vector()); // freed with its group
	ExpectMisuse("unknown particle id");
	sorvanehost::FailNext(sorvanehost::FAULT::PARTICLE_ALLOC);
	EXPECT_EQ(master->AllocParticles(1, ids.data()), -1);

	// With Thinking Particles marked absent, AllocParticleGroup answers null and also notes a
	// misuse.
	sorvanehost::SetLibraryInstalled(ID_THINKINGPARTICLES, false);
	EXPECT_EQ(master->AllocParticleGroup(), nullptr);
	ExpectMisuse("not installed");
	sorvanehost::SetLibraryInstalled(ID_THINKINGPARTICLES, true);
	BaseLink::Free(link);
}

TEST_F(LibrariesTest, RecordingViewCopiesWhatItIsGiven)
{
	BaseDraw bd;
	BaseObject* op = BaseObject::Alloc(Onull);
	bd.SetPen(GetViewColor(VIEWCOLOR_DOMAIN_BOX));
	Matrix mg;
	mg.off = Vector(10, 0, 0);
	bd.SetMatrix_Matrix(op, mg);
	bd.DrawLine(Vector(0, 0, 0), Vector(0, 100, 0), NOCLIP_D);
	{
		std::vector<Vector32> pts{Vector32(1, 2, 3), Vector32(4, 5, 6)};
		// There are three floats per point, matching the stride of 3, so two points give six
		// colour values.
		std::vector<Float32> cols{0.f, .2f, .5f, 0.f, 1.f, 1.f};
		EXPECT_TRUE(bd.DrawPointArray(2, pts.data(), cols.data(), 3, nullptr));
	}
	// A call with a count of zero and null arrays still succeeds and leaves an empty record.
	EXPECT_TRUE(bd.DrawPointArray(0, nullptr, nullptr, 3, nullptr));
	const auto& rec = bd.GetRecords();
	// SetPen and SetMatrix_Matrix add no record of their own. The pen and matrix that are current
	// at DrawLine are stored in the line's record.
	ASSERT_EQ(rec.size(), 3u);
	EXPECT_EQ(rec[0].pen, GetViewColor(19));
	EXPECT_EQ(rec[0].matrix.off, Vector(10, 0, 0));
	EXPECT_EQ(rec[0].flags, NOCLIP_D);
	EXPECT_EQ(rec[1].points[1], Vector32(4, 5, 6));
	ASSERT_EQ(rec[1].colors.size(), 6u);
	EXPECT_EQ(rec[1].colors[4], 1.f);
	EXPECT_TRUE(rec[2].points.empty());

	// The base ObjectData::Draw skips the object pass and answers OK for the handle pass.
	ObjectData base;
	BaseDrawHelp bh;
	EXPECT_EQ(base.Draw(op, DRAWPASS::OBJECT, &bd, &bh), DRAWRESULT::SKIP);
	EXPECT_EQ(base.Draw(op, DRAWPASS::HANDLES, &bd, &bh), DRAWRESULT::OK);
	// Every view colour differs from every other, so the pen comparison above can match only one
	// colour.
	for (Int32 a = 0; a < VIEWCOLOR_COUNT; ++a)
		for (Int32 b = a + 1; b < VIEWCOLOR_COUNT; ++b)
			ASSERT_NE(GetViewColor(a), GetViewColor(b)) << a << " " << b;
	BaseObject::Free(op);
}
