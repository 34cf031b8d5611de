// The host's jobs against the plugin: the default scene, cached frames saved and loaded back
// (in-process and through sorvane-host with the module), frame files, damaged files, and runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alloc_faults.h"
#include "c4d.h"
#include "host_testing.h"
#include "main.h"
#include "meshfiles.h"
#include "osorvanefluid.h"
#include "plugin_fixture.h"
#include "runjob.h"
#include "scenejobs.h"
#include "sorvane/hostcontrol.h"
#include "sorvane_harness.h"
#include "sorvanefluid.h"
#include "stopsignals.h"

#include <csignal>
#include <functional>

using namespace sorvanecli;

namespace
{

const std::string kHost = SORVANE_HOST_EXE;

hosttest::ProgramRun Host(std::vector<std::string> args, const hosttest::ChildSetup& setup = {})
{
	args.insert(args.begin(), {"--module", SORVANE_MODULE_DIR});
	return hosttest::Run(kHost, args, setup);
}

// The plugin registered in-process; documents made here are freed at the end.
class HostSceneTest : public PluginTest
{
protected:
	void SetUp() override
	{
		PluginTest::SetUp();
		ASSERT_TRUE(PluginStart());
	}

	static PolygonObject* Frame(std::vector<Vector> points, std::vector<CPolygon> polygons)
	{
		PolygonObject* op = PolygonObject::Alloc(static_cast<Int32>(points.size()), static_cast<Int32>(polygons.size()));
		if (!op)
			return nullptr;
		for (size_t i = 0; i < points.size(); ++i)
			op->GetPointW()[i] = points[i];
		for (size_t i = 0; i < polygons.size(); ++i)
			op->GetPolygonW()[i] = polygons[i];
		return op;
	}

	// The default scene with three cached frames on its Fluid: a particle frame (points and its
	// unfilled polygon), a triangle mesh and an empty mesh; middle replaces the points of the
	// second.
	BaseObject* SceneWithFrames(BaseDocument** docOut, std::vector<Vector> middle = {Vector(0, 0, 0), Vector(10, 0, 0), Vector(0, 10, 0)})
	{
		std::string error;
		BaseDocument* doc = Keep(BuildDefaultScene(&error));
		EXPECT_NE(doc, nullptr) << error;
		if (!doc)
			return nullptr;
		*docOut = doc;
		BaseObject* fluid = FindFluids(doc).front();
		SorvaneFluid* data = fluid->GetNodeData<SorvaneFluid>();
		std::lock_guard<std::recursive_mutex> lock(data->frameCacheLock);
		for (PolygonObject* f : {Frame({Vector(1, 2, 3), Vector(-4, 5.5, 6)}, {CPolygon()}), Frame(middle, {CPolygon(0, 1, 2)}), Frame({}, {})})
			EXPECT_TRUE(f && data->frameCache.Append(f) == maxon::OK);
		return fluid;
	}

	// How many frame files a folder holds.
	static Int32 FrameFiles(const std::string& folder)
	{
		Int32 n = 0;
		for (const auto& e : std::filesystem::directory_iterator(folder))
			n += e.path().filename().string().rfind("frame_", 0) == 0 ? 1 : 0;
		return n;
	}

	testfiles::TempDir dir;
};

struct SeenFrame
{
	std::vector<Vector> points;
	std::vector<CPolygon> polygons;
	Bool operator==(const SeenFrame&) const = default;
};

std::vector<SeenFrame> Frames(BaseObject* fluid)
{
	std::vector<SeenFrame> out;
	ForEachCachedFrame(fluid, [&](Int32, const PolygonObject& op) {
		SeenFrame f;
		f.points.assign(op.GetPointR(), op.GetPointR() + op.GetPointCount());
		f.polygons.assign(op.GetPolygonR(), op.GetPolygonR() + op.GetPolygonCount());
		out.push_back(f);
		return true;
	});
	return out;
}

} // namespace

TEST_F(HostSceneTest, DefaultSceneHasTheSphereAsTheEmittersSource)
{
	std::string error;
	BaseDocument* doc = Keep(BuildDefaultScene(&error));
	ASSERT_NE(doc, nullptr) << error;
	EXPECT_EQ(doc->GetFps(), 30);
	BaseObject* sphere = doc->SearchObject("Sphere");
	ASSERT_NE(sphere, nullptr);
	EXPECT_EQ(sphere->GetType(), Osphere);
	EXPECT_EQ(sphere->GetDataInstance()->GetFloat(PRIM_SPHERE_RAD, 0.0), 15.0);
	EXPECT_EQ(sphere->GetMg().off, Vector(50, 75, 50));
	BaseObject* emitter = doc->SearchObject("Emitter");
	ASSERT_NE(emitter, nullptr);
	EXPECT_EQ(emitter->GetDataInstance()->GetObjectLink(kEmitterSource, doc), sphere);
	const std::vector<BaseObject*> fluids = FindFluids(doc);
	ASSERT_EQ(fluids.size(), 1u);
	const BaseContainer* bc = fluids[0]->GetDataInstance();
	EXPECT_EQ(bc->GetInt32(kFluidSolver, 0), 1101);
	EXPECT_EQ(bc->GetInt32(kFluidFrameCount, 0), 90);
	EXPECT_TRUE(CheckRunSettings(fluids[0], &error)) << error;
	EXPECT_EQ(Frames(fluids[0]).size(), 0u); // the placeholder is no frame
}

TEST_F(HostSceneTest, SettingsAreWrittenAndNonsenseIsRefused)
{
	std::string error;
	BaseDocument* doc = Keep(BuildDefaultScene(&error));
	ASSERT_NE(doc, nullptr) << error;
	BaseObject* fluid = FindFluids(doc).front();
	SceneSettings s;
	s.solver = 1106;
	s.frames = 12;
	s.cellSize = 4.0;
	ASSERT_TRUE(ApplySettings(fluid, s, &error)) << error;
	const BaseContainer* bc = fluid->GetDataInstance();
	EXPECT_EQ(bc->GetInt32(kFluidSolver, 0), 1106);
	EXPECT_EQ(bc->GetInt32(kFluidFrameCount, 0), 12);
	EXPECT_EQ(bc->GetFloat(kFluidCellSize, 0.0), 4.0);

	SceneSettings fine;
	fine.cellSize = 0.1; // 1000 cells a side
	EXPECT_FALSE(ApplySettings(fluid, fine, &error));
	EXPECT_NE(error.find("1000x1000x1000 cells is too large"), std::string::npos) << error;
	sorvaneharness::SetParam(fluid, kFluidCellSize, GeData(Float(2.0)));
	sorvaneharness::SetParam(fluid, kFluidDomainX, GeData(std::numeric_limits<Float>::infinity()));
	EXPECT_FALSE(CheckRunSettings(fluid, &error));
	sorvaneharness::SetParam(fluid, kFluidDomainX, GeData(Float(100.0)));
	sorvaneharness::SetParam(fluid, kFluidSolver, GeData(Int32(1102))); // smoke: a fixed set-up of its own
	sorvaneharness::SetParam(fluid, kFluidCellSize, GeData(Float(0.0)));
	EXPECT_TRUE(CheckRunSettings(fluid, &error)) << error;
	sorvaneharness::SetParam(fluid, kFluidSolver, GeData(Int32(1103)));
	sorvaneharness::SetParam(fluid, kFluidSphSpacing, GeData(Float(-1.0)));
	EXPECT_FALSE(CheckRunSettings(fluid, &error));
	sorvaneharness::SetParam(fluid, kFluidSolver, GeData(Int32(999)));
	EXPECT_FALSE(CheckRunSettings(fluid, &error));
	EXPECT_NE(error.find("999"), std::string::npos) << error;
}

// --set finds a parameter by its description name and reads the value in the parameter's type;
// a value past the description's bounds is clamped as the attribute manager clamps typed values.
TEST_F(HostSceneTest, SetResolvesNamesAndValuesByTheDescription)
{
	struct Case
	{
		std::string name;
		std::string value;
		RESOLVE expected;
		GeData data;
		std::string text; // part of the note, or of the reason
	};
	const Case cases[] = {
		{"SORVANEFLUID_SPH_TARGET_SPACING", "0.02", RESOLVE::OK, GeData(0.02), ""},
		{"SORVANEFLUID_SPH_TARGET_SPACING", "0", RESOLVE::OK, GeData(0.001), "past its minimum; set to 0.001"},
		{"SORVANEFLUID_SPH_NEGATIVE_PRESSURE_SCALE", "2", RESOLVE::OK, GeData(1.0), "past its maximum; set to 1"},
		{"SORVANEFLUID_FRAME_COUNT", "12", RESOLVE::OK, GeData(Int32(12)), ""},
		{"SORVANEFLUID_FRAME_COUNT", "0", RESOLVE::OK, GeData(Int32(1)), "past its minimum; set to 1"},
		{"SORVANEFLUID_SOLVER", "SORVANEFLUID_SOLVER_FLIP", RESOLVE::OK, GeData(Int32(1106)), ""},
		{"SORVANEFLUID_SOLVER", "1103", RESOLVE::OK, GeData(Int32(1103)), ""},
		{"SORVANEFLUID_COMPRESSED_LINEAR_SYSTEM", "false", RESOLVE::OK, GeData(false), ""},
		{"SORVANEFLUID_THINKING_PARTICLES", "1", RESOLVE::OK, GeData(true), ""},
		{"SORVANEFLUID_BOX_EXTENSION", "1,-2,3.5", RESOLVE::OK, GeData(Vector(1, -2, 3.5)), ""},
		// An unknown name: the closest names first, then where every name is described; all of
		// them when none is close.
		{"SORVANEFLUID_NOPE", "1", RESOLVE::USAGE, GeData(), "the Fluid has no parameter \"SORVANEFLUID_NOPE\" (it has SORVANEFLUID_SOLVER, "},
		{"SORVANEFLUID_NOPE", "1", RESOLVE::USAGE, GeData(), "SORVANEFLUID_DONT_SAVE_CACHE; their types and bounds are in "},
		{"sorvanefluid_frame_count", "1", RESOLVE::USAGE, GeData(), "no parameter \"sorvanefluid_frame_count\"; did you mean SORVANEFLUID_FRAME_COUNT? ("},
		{"SORVANEFLUID_FRAM_COUNT", "1", RESOLVE::USAGE, GeData(),
			"no parameter \"SORVANEFLUID_FRAM_COUNT\"; did you mean SORVANEFLUID_FRAME_COUNT? (every name, with its type and bounds, is in "},
		{"SORVANEFLUID_FRAM_COUNT", "1", RESOLVE::USAGE, GeData(), "/res/description/osorvanefluid.res)"},
		{"SORVANEFLUID_SPH_VISCOSTY", "1", RESOLVE::USAGE, GeData(), "did you mean SORVANEFLUID_SPH_VISCOSITY? ("},
		{"viscosity", "1", RESOLVE::USAGE, GeData(), "did you mean SORVANEFLUID_VISCOSITY, SORVANEFLUID_SPH_VISCOSITY or SORVANEFLUID_SPH_PSEUDO_VISCOSITY? ("},
		{"SPACING", "1", RESOLVE::USAGE, GeData(), "did you mean SORVANEFLUID_SPH_TARGET_SPACING? ("},
		{"SORVANEFLUID_FRAME_COUNT", "2.5", RESOLVE::USAGE, GeData(), "SORVANEFLUID_FRAME_COUNT takes a whole number, not \"2.5\""},
		{"SORVANEFLUID_FRAME_COUNT", "12x", RESOLVE::USAGE, GeData(), "SORVANEFLUID_FRAME_COUNT takes a whole number, not \"12x\""},
		// A whole number past what the parameter holds: its range, within its description's bounds.
		{"SORVANEFLUID_FRAME_COUNT", "99999999999", RESOLVE::USAGE, GeData(), "SORVANEFLUID_FRAME_COUNT takes a whole number from 1 to 2147483647, not \"99999999999\""},
		{"SORVANEFLUID_START_FRAME", "2147483648", RESOLVE::USAGE, GeData(), "SORVANEFLUID_START_FRAME takes a whole number from -2147483648 to 2147483647, not \"2147483648\""},
		{"SORVANEFLUID_START_FRAME", "-99999999999999999999999", RESOLVE::USAGE, GeData(), "from -2147483648 to 2147483647, not \"-99999999999999999999999\""},
		{"SORVANEFLUID_START_FRAME", "2147483647", RESOLVE::OK, GeData(Int32(2147483647)), ""},
		{"SORVANEFLUID_SPH_TARGET_SPACING", "nan", RESOLVE::USAGE, GeData(), "takes a number"},
		{"SORVANEFLUID_SPH_TARGET_SPACING", "", RESOLVE::USAGE, GeData(), "takes a number"},
		{"SORVANEFLUID_SOLVER", "1108", RESOLVE::USAGE, GeData(), "takes one of SORVANEFLUID_SOLVER_LEVELSET (1101), "},
		{"SORVANEFLUID_COMPRESSED_LINEAR_SYSTEM", "yes", RESOLVE::USAGE, GeData(), "takes 0, 1, true or false"},
		{"SORVANEFLUID_BOX_EXTENSION", "1,2", RESOLVE::USAGE, GeData(), "takes a vector x,y,z"},
		{"SORVANEFLUID_BOX_EXTENSION", "1,2,3,4", RESOLVE::USAGE, GeData(), "takes a vector x,y,z"},
		{"SORVANEFLUID_SCENE", "Scene", RESOLVE::USAGE, GeData(), "is a LINK parameter, which --set cannot set"},
		{"SORVANEFLUID_COLOR_GRADIENT", "1", RESOLVE::USAGE, GeData(), "is a GRADIENT parameter"},
		{"SORVANEFLUID_SIMULATE", "1", RESOLVE::USAGE, GeData(), "is a button"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name + "=" + c.value);
		std::vector<ResolvedParameter> resolved;
		std::string error;
		ASSERT_EQ(ResolveParameters({{c.name, c.value}}, &resolved, &error), c.expected) << error;
		if (c.expected != RESOLVE::OK)
		{
			EXPECT_NE(error.find(c.text), std::string::npos) << error;
			continue;
		}
		ASSERT_EQ(resolved.size(), 1u);
		EXPECT_TRUE(resolved[0].value == c.data);
		EXPECT_EQ(resolved[0].note.empty(), c.text.empty()) << resolved[0].note;
		EXPECT_NE(resolved[0].note.find(c.text), std::string::npos) << resolved[0].note;
	}

	// The values reach the Fluid after the named options, in the order given.
	std::string error;
	BaseDocument* doc = Keep(BuildDefaultScene(&error));
	ASSERT_NE(doc, nullptr) << error;
	BaseObject* fluid = FindFluids(doc).front();
	SceneSettings s;
	s.solver = 1101;
	s.parameters = {{"SORVANEFLUID_SOLVER", "SORVANEFLUID_SOLVER_SPH"}, {"SORVANEFLUID_SPH_TARGET_SPACING", "0.05"},
		{"SORVANEFLUID_SPH_TARGET_SPACING", "0.04"}};
	std::vector<ResolvedParameter> resolved;
	ASSERT_EQ(ResolveParameters(s.parameters, &resolved, &error), RESOLVE::OK) << error;
	ASSERT_TRUE(ApplySettings(fluid, s, &error, resolved)) << error;
	EXPECT_EQ(fluid->GetDataInstance()->GetInt32(kFluidSolver, 0), 1103);
	EXPECT_EQ(fluid->GetDataInstance()->GetFloat(kFluidSphSpacing, 0.0), 0.04);

	// A clamped value is told on standard error, with the problems that run --quiet keeps.
	testing::internal::CaptureStdout();
	testing::internal::CaptureStderr();
	SceneSettings clamped;
	clamped.parameters = {{"SORVANEFLUID_FRAME_COUNT", "0"}};
	EXPECT_EQ(ResolveForCommand("run", clamped, &resolved), 0);
	const std::string out = testing::internal::GetCapturedStdout();
	const std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(out, "");
	EXPECT_EQ(err, "note: SORVANEFLUID_FRAME_COUNT=0 is past its minimum; set to 1, as the attribute manager does\n");

	// Without the Fluid's description nothing can be checked; nothing to check needs none.
	sorvanehost::ClearPlugins();
	EXPECT_EQ(ResolveParameters(s.parameters, &resolved, &error), RESOLVE::NO_DESCRIPTION);
	EXPECT_EQ(ResolveParameters({}, &resolved, &error), RESOLVE::OK);
}

TEST_F(HostSceneTest, CachedFramesSurviveSaveAndLoad)
{
	BaseDocument* doc = nullptr;
	BaseObject* fluid = SceneWithFrames(&doc);
	ASSERT_NE(fluid, nullptr);
	doc->SetTime(BaseTime(7.0, 30.0));
	const std::vector<SeenFrame> before = Frames(fluid);
	ASSERT_EQ(before.size(), 3u);
	EXPECT_EQ(doc->GetTime().GetNumerator(), 7.0); // looking puts the time back
	const std::string file = dir.Path() + "/cached.sorv";
	std::string error;
	ASSERT_TRUE(sorvanehost::SaveDocumentFile(doc, file, &error)) << error;

	// in-process
	BaseDocument* loaded = Keep(LoadScene(file, &error));
	ASSERT_NE(loaded, nullptr) << error;
	const std::vector<BaseObject*> fluids = FindFluids(loaded);
	ASSERT_EQ(fluids.size(), 1u);
	EXPECT_EQ(Frames(fluids[0]), before);

	// through the program with the module
	const hosttest::ProgramRun r = Host({"--quiet", "load", file});
	ASSERT_EQ(r.status, 0) << r.out;
	EXPECT_NE(r.out.find("    \"Emitter\" (Emitter, type 1041037)  links: param 1001 -> \"Scene\", param 1200 -> \"Sphere\"\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("Fluid \"Fluid\": solver levelset (1101), frame count 90, cell size 2 cm\n"
						 "  cached frames: 3\n"
						 "    frame 0: 2 points, 1 polygons (point cloud)\n"
						 "    frame 1: 3 points, 1 polygons\n"
						 "    frame 2: 0 points, 0 polygons\n"),
		std::string::npos)
		<< r.out;

	// save --scene writes the same frames again, with new settings
	const std::string again = dir.Path() + "/again.sorv";
	const hosttest::ProgramRun s =
		Host({"--quiet", "save", "--scene", file, "--frames", "7", "--solver", "pic", "--set", "SORVANEFLUID_VISCOSITY=0.25", again});
	ASSERT_EQ(s.status, 0) << s.out;
	const hosttest::ProgramRun l = Host({"--quiet", "load", again});
	ASSERT_EQ(l.status, 0) << l.out;
	EXPECT_NE(l.out.find("solver pic (1105), frame count 7, cell size 2 cm\n  cached frames: 3\n"), std::string::npos) << l.out;
	BaseDocument* saved = Keep(LoadScene(again, &error));
	ASSERT_NE(saved, nullptr) << error;
	EXPECT_EQ(FindFluids(saved).front()->GetDataInstance()->GetFloat(SORVANEFLUID_VISCOSITY, 0.0), 0.25);
}

// Playing the stored frames as the run does after its buttons: the particle group and the render
// instances follow, and the scene file keeps them for load to list.
TEST_F(HostSceneTest, PlayedFramesFeedTheParticleGroupAndTheInstances)
{
	PluginMessage(C4DPL_LOADLIBRARIES, nullptr);
	std::string error;
	BaseDocument* doc = Keep(BuildDefaultScene(&error));
	ASSERT_NE(doc, nullptr) << error;
	ASSERT_NE(doc->FindSceneHook(ID_THINKINGPARTICLES), nullptr);
	BaseObject* fluid = FindFluids(doc).front();
	sorvaneharness::SetParam(fluid, kFluidSolver, GeData(Int32(1106)));
	sorvaneharness::SetParam(fluid, SORVANEFLUID_THINKING_PARTICLES, GeData(true));
	SorvaneFluid* data = fluid->GetNodeData<SorvaneFluid>();
	for (const Int32 n : {5, 7, 9})
	{
		std::vector<Vector> points;
		for (Int32 i = 0; i < n; ++i)
			points.emplace_back(i, n, 0);
		std::lock_guard<std::recursive_mutex> lock(data->frameCacheLock);
		ASSERT_TRUE(data->frameCache.Append(Frame(points, {CPolygon()})) == maxon::OK);
	}
	std::vector<Int32> buttons;
	ASSERT_EQ(ResolveButtons({"SORVANEFLUID_CREATE_RENDER_INSTANCES"}, &buttons, &error), RESOLVE::OK) << error;
	ASSERT_TRUE(sorvaneharness::PressButton(fluid, buttons[0]));

	EXPECT_EQ(PlayCachedFrames(fluid), 3);
	EXPECT_EQ(doc->GetTime().GetFrame(doc->GetFps()), 2);
	EXPECT_EQ(data->particleIds.GetCount(), 9);
	const std::string file = dir.Path() + "/mirrored.sorv";
	ASSERT_TRUE(sorvanehost::SaveDocumentFile(doc, file, &error)) << error;

	const hosttest::ProgramRun r = Host({"--quiet", "load", file});
	ASSERT_EQ(r.status, 0) << r.out;
	EXPECT_NE(r.out.find("current frame: 2\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("particle groups (9 particles in all):\n  \"All\": 0 particles (9 with its subgroups)\n    \"Fluid Particle Group\": 9 particles\n"),
		std::string::npos)
		<< r.out;
	EXPECT_NE(r.out.find("Instance objects:\n  \"Fluid Render Instances\": reference \"Sphere\", 9 matrices, 9 colours\n"), std::string::npos)
		<< r.out;
}

// The buttons --press names: found by description name; simulate and non-buttons refused.
TEST_F(HostSceneTest, PressResolvesButtonsByTheDescription)
{
	const struct
	{
		std::vector<std::string> names;
		RESOLVE expected;
		std::vector<Int32> ids;
		const char* text;
	} cases[] = {
		{{}, RESOLVE::OK, {}, ""},
		{{"SORVANEFLUID_CREATE_RENDER_INSTANCES", "SORVANEFLUID_CLEAR_CACHE"}, RESOLVE::OK, {1601, 1006}, ""},
		{{"SORVANEFLUID_NOPE"}, RESOLVE::USAGE, {}, "--press: the Fluid has no button \"SORVANEFLUID_NOPE\" (it has SORVANEFLUID_STOP, "},
		{{"SORVANEFLUID_SIMULATE"}, RESOLVE::USAGE, {}, "SORVANEFLUID_SIMULATE is what run presses itself"},
		{{"SORVANEFLUID_FRAME_COUNT"}, RESOLVE::USAGE, {}, "SORVANEFLUID_FRAME_COUNT is no button"},
	};
	for (const auto& c : cases)
	{
		std::vector<Int32> ids;
		std::string error;
		EXPECT_EQ(ResolveButtons(c.names, &ids, &error), c.expected) << error;
		EXPECT_EQ(ids, c.ids);
		EXPECT_NE(error.find(c.text), std::string::npos) << error;
	}
	sorvanehost::ClearPlugins();
	std::vector<Int32> ids;
	std::string error;
	EXPECT_EQ(ResolveButtons({"SORVANEFLUID_STOP"}, &ids, &error), RESOLVE::NO_DESCRIPTION);
}

// Through the program: render instances follow the cached frame for every solver, and a hybrid
// Fluid with the switch on leaves its particle group; both hold the points of the frame the scene
// file is left on, the last one.
TEST_F(HostSceneTest, RunWithPressLeavesInstancesAndParticlesOfTheCurrentFrame)
{
	for (const char* solver : {"levelset", "flip"})
	{
		SCOPED_TRACE(solver);
		const Bool hybrid = std::string(solver) == "flip";
		const std::string out = dir.Path() + "/" + solver;
		std::vector<std::string> args = {"run", "--solver", solver, "--frames", "3", "--cell-size", "10", "--press",
			"SORVANEFLUID_CREATE_RENDER_INSTANCES", "--out", out};
		if (hybrid)
			args.insert(args.end(), {"--set", "SORVANEFLUID_THINKING_PARTICLES=1"});
		const hosttest::ProgramRun r = Host(args);
		ASSERT_EQ(r.status, 0) << r.out;
		EXPECT_NE(r.out.find("pressing SORVANEFLUID_CREATE_RENDER_INSTANCES\n"), std::string::npos) << r.out;
		const hosttest::ProgramRun l = Host({"--quiet", "load", out + "/scene.sorv"});
		ASSERT_EQ(l.status, 0) << l.out;
		EXPECT_NE(l.out.find("current frame: 2\n"), std::string::npos) << l.out;
		const size_t at = l.out.find("    frame 2: ");
		ASSERT_NE(at, std::string::npos) << l.out;
		const std::string points = l.out.substr(at + 13, l.out.find(' ', at + 13) - at - 13);
		EXPECT_NE(points, "0");
		EXPECT_NE(l.out.find("\"Fluid Render Instances\": reference \"Sphere\", " + points + " matrices, " + points + " colours\n"),
			std::string::npos)
			<< l.out;
		EXPECT_EQ(l.out.find("    \"Fluid Particle Group\": " + points + " particles\n") != std::string::npos, hybrid) << l.out;
	}
}

TEST_F(HostSceneTest, EveryCachedFrameBecomesAFile)
{
	BaseDocument* doc = nullptr;
	BaseObject* fluid = SceneWithFrames(&doc);
	ASSERT_NE(fluid, nullptr);
	OutputFolder out;
	std::string error;
	ASSERT_TRUE(out.Open(dir.Path() + "/out", &error)) << error;
	testfiles::WriteFile(dir.Path() + "/out/frame_0007.obj", "from an earlier run");
	testfiles::WriteFile(dir.Path() + "/out/scene.sorv", "from an earlier run");
	const ExportResult r = ExportFrames(fluid, out);
	EXPECT_EQ(r.error, "");
	EXPECT_EQ(r.frames, 3);
	EXPECT_EQ(r.empty, 1);
	EXPECT_EQ(r.written, 3);
	EXPECT_EQ(r.first, "frame_0000.ply");
	EXPECT_EQ(r.last, "frame_0002.obj");
	EXPECT_EQ(testfiles::ReadFile(dir.Path() + "/out/frame_0000.ply"),
		"ply\nformat ascii 1.0\ncomment sorvane levelset frame 0, centimetres\nelement vertex 2\n"
		"property float x\nproperty float y\nproperty float z\nend_header\n1 2 3\n-4 5.5 6\n");
	EXPECT_EQ(testfiles::ReadFile(dir.Path() + "/out/frame_0001.obj"),
		"# sorvane levelset frame 1, centimetres\nv 0 0 0\nv 10 0 0\nv 0 10 0\nf 1 2 3\n");
	EXPECT_EQ(testfiles::ReadFile(dir.Path() + "/out/frame_0002.obj"), "# sorvane levelset frame 2, centimetres\n");
	EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/out/frame_0007.obj"));
	// the earlier scene file never stands beside the new frames (a run stopped while writing)
	EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/out/scene.sorv"));
	// the Fluid still has its frames
	EXPECT_EQ(Frames(fluid).size(), 3u);
}

// The frames go from the Fluid's cache straight into their files, one at a time under its lock:
// with every copy of an object, every new document or every allocation the host makes refused
// (as when memory runs out after a long run), each stored frame is still written.
TEST_F(HostSceneTest, FramesAreWrittenWithoutCopyingTheCache)
{
	using sorvanehost::FAULT;
	BaseDocument* doc = nullptr;
	BaseObject* fluid = SceneWithFrames(&doc);
	ASSERT_NE(fluid, nullptr);
	for (const FAULT kind : {FAULT::CLONE, FAULT::DOCUMENT_ALLOC, FAULT::ALLOCATION})
	{
		SCOPED_TRACE(static_cast<int>(kind));
		const std::string folder = dir.Path() + "/" + std::to_string(static_cast<int>(kind));
		OutputFolder out;
		std::string error;
		ASSERT_TRUE(out.Open(folder, &error)) << error;
		sorvanehost::FaultRule refuse;
		refuse.kind = kind;
		refuse.count = -1;
		sorvanehost::AddFault(refuse);
		const ExportResult r = ExportFrames(fluid, out);
		sorvanehost::ClearFaults();
		EXPECT_EQ(r.error, "");
		EXPECT_EQ(r.frames, 3);
		EXPECT_EQ(r.written, 3);
		EXPECT_EQ(FrameFiles(folder), 3);
		EXPECT_EQ(testfiles::ReadFile(folder + "/frame_0001.obj"), "# sorvane levelset frame 1, centimetres\nv 0 0 0\nv 10 0 0\nv 0 10 0\nf 1 2 3\n");
	}
}

// The scene file and the frame files come from one pass over the Fluid's cache: a worker that
// appends frames while they are written puts each frame in both or in neither. Several rounds,
// since whether a second pass would let a frame in between depends on the scheduler.
TEST_F(HostSceneTest, FramesArrivingWhileTheResultsAreWrittenAreInBothOrNeither)
{
	BaseDocument* doc = nullptr;
	BaseObject* fluid = SceneWithFrames(&doc);
	ASSERT_NE(fluid, nullptr);
	SorvaneFluid* data = fluid->GetNodeData<SorvaneFluid>();
	{
		// enough frames that writing them takes a while
		const std::vector<Vector> points(200, Vector(1, 2, 3));
		std::lock_guard<std::recursive_mutex> lock(data->frameCacheLock);
		for (Int32 k = 0; k < 200; ++k)
			ASSERT_TRUE(data->frameCache.Append(Frame(points, {CPolygon()})) == maxon::OK);
	}
	for (Int32 round = 0; round < 5; ++round)
	{
		SCOPED_TRACE(round);
		const std::string folder = dir.Path() + "/out" + std::to_string(round);
		OutputFolder out;
		std::string error;
		ASSERT_TRUE(out.Open(folder, &error)) << error;
		// A worker with a frame ready whenever the cache is read: it waits for the lock and
		// appends the moment it is free.
		std::atomic<Bool> done{false};
		std::atomic<Bool> watching{false};
		std::atomic<Int32> appended{0};
		std::thread worker([&] {
			watching.store(true);
			while (!done.load())
			{
				if (data->frameCacheLock.try_lock())
				{
					data->frameCacheLock.unlock();
					std::this_thread::yield();
					continue;
				}
				PolygonObject* frame = Frame({Vector(1, 0, 0)}, {CPolygon()});
				std::lock_guard<std::recursive_mutex> lock(data->frameCacheLock);
				if (frame && data->frameCache.Append(frame) != maxon::OK)
				{
					BaseObject* op = frame;
					BaseObject::Free(op);
				}
				++appended;
			}
		});
		while (!watching.load())
			std::this_thread::yield();
		const RunResults results = WriteResults(doc, fluid, out);
		done.store(true);
		worker.join();
		// once, after the only read of the cache: a second read would have let it in between
		EXPECT_EQ(appended.load(), 1);
		ASSERT_TRUE(results.sceneSaved) << results.sceneError;
		EXPECT_EQ(results.frames.error, "");
		EXPECT_EQ(results.frames.written, results.frames.frames);
		EXPECT_EQ(FrameFiles(folder), results.frames.frames);
		BaseDocument* loaded = Keep(LoadScene(folder + "/scene.sorv", &error));
		ASSERT_NE(loaded, nullptr) << error;
		SorvaneFluid* saved = FindFluids(loaded).front()->GetNodeData<SorvaneFluid>();
		std::lock_guard<std::recursive_mutex> lock(saved->frameCacheLock);
		EXPECT_EQ(saved->frameCache.GetCount(), results.frames.frames);
	}
}

// Memory that runs out while the frames are written (the n-th C++ allocation of this program's
// code, for every n) stops the writing with a reason; it never ends the process or lets an
// exception through the Fluid, and every file it reports is there.
TEST_F(HostSceneTest, RunningOutOfMemoryWhileWritingFramesFailsTheWriting)
{
	BaseDocument* doc = nullptr;
	BaseObject* fluid = SceneWithFrames(&doc);
	ASSERT_NE(fluid, nullptr);
	static const int inThisProgram = 0;
	Int64 failedWrites = 0;
	for (Int64 n = 1;; ++n)
	{
		const std::string folder = dir.Path() + "/oom-" + std::to_string(n);
		OutputFolder out;
		std::string error;
		ASSERT_TRUE(out.Open(folder, &error)) << error;
		allocfaults::Plan plan;
		plan.codeIn = &inThisProgram;
		plan.thisThreadOnly = true;
		plan.skip = n - 1;
		ExportResult r;
		{
			allocfaults::Scope faults(plan);
			r = ExportFrames(fluid, out);
		}
		EXPECT_EQ(FrameFiles(folder), r.written) << "allocation " << n;
		if (allocfaults::Failed() == 0)
		{
			EXPECT_EQ(r.error, "") << "allocation " << n;
			EXPECT_EQ(r.written, 3);
			break;
		}
		EXPECT_NE(r.error.find("out of memory"), std::string::npos) << "allocation " << n << ": " << r.error;
		EXPECT_LT(r.written, 3) << "allocation " << n;
		++failedWrites;
	}
	EXPECT_GT(failedWrites, 3);
	// the Fluid still has its frames
	EXPECT_EQ(Frames(fluid).size(), 3u);
}

// A Fluid that keeps its frames out of scene files still gets them written as frame files, its
// scene file holds none, and it keeps the setting.
TEST_F(HostSceneTest, FramesKeptOutOfSceneFilesAreStillWritten)
{
	BaseDocument* doc = nullptr;
	BaseObject* fluid = SceneWithFrames(&doc);
	ASSERT_NE(fluid, nullptr);
	sorvaneharness::SetParam(fluid, SORVANEFLUID_DONT_SAVE_CACHE, GeData(Int32(1)));
	OutputFolder out;
	std::string error;
	ASSERT_TRUE(out.Open(dir.Path() + "/out", &error)) << error;
	const RunResults r = WriteResults(doc, fluid, out);
	EXPECT_EQ(r.frames.error, "");
	EXPECT_EQ(r.frames.written, 3);
	ASSERT_TRUE(r.sceneSaved) << r.sceneError;
	EXPECT_EQ(fluid->GetDataInstance()->GetInt32(SORVANEFLUID_DONT_SAVE_CACHE, 0), 1);
	BaseDocument* loaded = Keep(LoadScene(dir.Path() + "/out/scene.sorv", &error));
	ASSERT_NE(loaded, nullptr) << error;
	EXPECT_EQ(Frames(FindFluids(loaded).front()).size(), 0u);
	EXPECT_EQ(FindFluids(loaded).front()->GetDataInstance()->GetInt32(SORVANEFLUID_DONT_SAVE_CACHE, 0), 1);
}

// A frame with a non-finite coordinate holds no results: it is not written (not with zeros, not
// at all), the writing stops there with a reason naming the frame, and the frames before it are
// written.
TEST_F(HostSceneTest, AFrameWithANonFiniteCoordinateIsAWriteFailure)
{
	const Float nan = std::numeric_limits<Float>::quiet_NaN();
	BaseDocument* doc = nullptr;
	BaseObject* fluid = SceneWithFrames(&doc, {Vector(0, 0, 0), Vector(10, nan, 0), Vector(0, 10, -HUGE_VAL)});
	ASSERT_NE(fluid, nullptr);
	OutputFolder out;
	std::string error;
	ASSERT_TRUE(out.Open(dir.Path() + "/out", &error)) << error;
	const ExportResult r = ExportFrames(fluid, out);
	EXPECT_EQ(r.error, "frame_0001.obj not written: frame 1 holds 2 non-finite coordinates (NaN or infinity), which are no results");
	EXPECT_EQ(r.frames, 3);
	EXPECT_EQ(r.written, 1);
	EXPECT_EQ(r.last, "frame_0000.ply");
	EXPECT_EQ(FrameFiles(dir.Path() + "/out"), 1);
}

// Through the program: the stored frames of a damaged scene file (a stop while the module loads
// keeps them from being simulated over) are written up to the one with a non-finite coordinate,
// which is a write failure with exit status 1.
TEST_F(HostSceneTest, TheProgramNeverWritesNonFiniteCoordinates)
{
	const Float nan = std::numeric_limits<Float>::quiet_NaN();
	BaseDocument* doc = nullptr;
	ASSERT_NE(SceneWithFrames(&doc, {Vector(nan, nan, nan), Vector(10, 0, 0), Vector(0, 10, 0)}), nullptr);
	const std::string file = dir.Path() + "/damaged.sorv";
	std::string error;
	ASSERT_TRUE(sorvanehost::SaveDocumentFile(doc, file, &error)) << error;
	const std::string out = dir.Path() + "/out";
	hosttest::ChildSetup setup;
	const char* asan = std::getenv("ASAN_OPTIONS");
	setup.env = {"LD_PRELOAD=" SORVANE_SIGNAL_AT_LOAD, "SORVANE_TEST_SIGNAL_AT_LOAD=" + std::to_string(SIGINT),
		std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"};
	const hosttest::ProgramRun r = Host({"--quiet", "run", "--scene", file, "--out", out}, setup);
	EXPECT_EQ(r.status, 1) << r.out;
	EXPECT_NE(r.out.find("  frame files:    1 in " + out + " (frame_0000.ply .. frame_0000.ply)\n"
						 "  write failed:   frame_0001.obj not written: frame 1 holds 3 non-finite coordinates (NaN or infinity), which are no results\n"),
		std::string::npos)
		<< r.out;
	EXPECT_EQ(r.out.find("written as 0"), std::string::npos) << r.out;
	EXPECT_EQ(FrameFiles(out), 1);
}

TEST_F(HostSceneTest, DamagedSceneFilesFailWithAMessage)
{
	BaseDocument* doc = nullptr;
	ASSERT_NE(SceneWithFrames(&doc), nullptr);
	const std::string file = dir.Path() + "/whole.sorv";
	std::string error;
	ASSERT_TRUE(sorvanehost::SaveDocumentFile(doc, file, &error)) << error;
	const std::string bytes = testfiles::ReadFile(file);
	ASSERT_GT(bytes.size(), 64u);
	const std::string damaged = dir.Path() + "/damaged.sorv";
	for (const size_t keep : {size_t(0), size_t(3), bytes.size() / 3, bytes.size() / 2, bytes.size() - 1})
	{
		testfiles::WriteFile(damaged, bytes.substr(0, keep));
		const hosttest::ProgramRun r = Host({"--quiet", "load", damaged});
		EXPECT_EQ(r.status, 1) << keep << " bytes\n" << r.out;
		EXPECT_NE(r.out.find("sorvane-host: cannot load " + damaged + ": "), std::string::npos) << r.out;
	}
	testfiles::WriteFile(damaged, "not a scene at all, just some text of about this length....");
	EXPECT_EQ(Host({"--quiet", "load", damaged}).status, 1);
	// flipped bytes: loaded or refused, never a crash
	for (size_t at = 8; at < bytes.size(); at += bytes.size() / 7)
	{
		std::string flipped = bytes;
		flipped[at] = static_cast<char>(~flipped[at]);
		testfiles::WriteFile(damaged, flipped);
		const hosttest::ProgramRun r = Host({"--quiet", "load", damaged});
		EXPECT_TRUE(r.status == 0 || r.status == 1) << "byte " << at << "\n" << r.out;
	}
	EXPECT_EQ(Host({"--quiet", "load", dir.Path() + "/missing.sorv"}).status, 1);
	EXPECT_EQ(Host({"--quiet", "load", dir.Path()}).status, 1);
}

TEST_F(HostSceneTest, RunWithoutFramesWritesTheSceneAndASummary)
{
	const std::string out = dir.Path() + "/run";
	const hosttest::ProgramRun r = Host({"run", "--frames", "0", "--out", out});
	ASSERT_EQ(r.status, 0) << r.out;
	EXPECT_NE(r.out.find("simulating \"Fluid\": levelset solver, 0 frames at 30 fps, cell size 2 cm (50x50x50 cells) -> " + out + "\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("summary:\n  frames stored:  0 of 0\n  wall time:      "), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("  frame files:    none\n  scene file:     " + out + "/scene.sorv\n"), std::string::npos) << r.out;
	const hosttest::ProgramRun l = Host({"--quiet", "load", out + "/scene.sorv"});
	ASSERT_EQ(l.status, 0) << l.out;
	EXPECT_NE(l.out.find("frame count 0, cell size 2 cm\n  cached frames: 0\n"), std::string::npos) << l.out;
	EXPECT_NE(l.out.find("  \"Sphere\" (Sphere, type 5160)\n"), std::string::npos) << l.out;

	// a scene file of a smoke run (which stores nothing) takes its settings from the file
	const std::string smoke = dir.Path() + "/smoke.sorv";
	ASSERT_EQ(Host({"--quiet", "save", "--solver", "smoke", "--frames", "0", smoke}).status, 0);
	const hosttest::ProgramRun s = Host({"--quiet", "run", "--scene", smoke, "--out", out});
	ASSERT_EQ(s.status, 0) << s.out;
	// no cell size that the smoke solver does not use
	EXPECT_NE(s.out.find("smoke solver, 0 frames at 30 fps, its own fixed grid -> " + out + "\n"), std::string::npos) << s.out;
}

// Particle runs through the program (a hybrid one, and SPH with its lattice set by name): every
// frame is stored and written as an ASCII PLY point cloud whose header declares exactly the
// vertices that follow.
TEST_F(HostSceneTest, ParticleRunWritesAPointCloudPerFrame)
{
	const struct
	{
		std::vector<std::string> settings;
		const char* shown; // in the run's first line
	} runs[] = {
		{{"--solver", "flip", "--cell-size", "5"}, "flip solver, 3 frames at 30 fps, cell size 5 cm"},
		{{"--solver", "sph", "--set", "SORVANEFLUID_SPH_TARGET_SPACING=0.05"}, "sph solver, 3 frames at 30 fps, particle spacing 0.05 m"},
	};
	for (const auto& run : runs)
	{
		SCOPED_TRACE(run.settings[1]);
		const std::string out = dir.Path() + "/" + run.settings[1];
		std::vector<std::string> args = {"--quiet", "run", "--frames", "3", "--out", out};
		args.insert(args.end(), run.settings.begin(), run.settings.end());
		const hosttest::ProgramRun r = Host(args);
		ASSERT_EQ(r.status, 0) << r.out;
		EXPECT_NE(r.out.find(run.shown), std::string::npos) << r.out;
		EXPECT_NE(r.out.find("  frames stored:  3 of 3\n"), std::string::npos) << r.out;
		for (const char* name : {"frame_0000.ply", "frame_0001.ply", "frame_0002.ply"})
		{
			SCOPED_TRACE(name);
			std::istringstream in(testfiles::ReadFile(out + "/" + name));
			std::string line;
			std::vector<std::string> header;
			while (std::getline(in, line) && line != "end_header")
				header.push_back(line);
			ASSERT_GE(header.size(), 7u);
			EXPECT_EQ(header[0], "ply");
			EXPECT_EQ(header[1], "format ascii 1.0");
			const std::string element = "element vertex ";
			const auto count = std::find_if(header.begin(), header.end(), [&](const std::string& h) { return h.rfind(element, 0) == 0; });
			ASSERT_NE(count, header.end());
			const long vertices = std::stol(count->substr(element.size()));
			EXPECT_GT(vertices, 0);
			long seen = 0;
			while (std::getline(in, line))
			{
				std::istringstream coordinates(line);
				Float x = 0, y = 0, z = 0;
				ASSERT_TRUE(coordinates >> x >> y >> z) << line;
				// Inside the 1 m domain, in centimetres.
				for (const Float c : {x, y, z})
				{
					EXPECT_GE(c, 0.0);
					EXPECT_LE(c, 100.0);
				}
				++seen;
			}
			EXPECT_EQ(seen, vertices);
		}
	}
}

TEST_F(HostSceneTest, RunRefusesWhatItCannotDo)
{
	testfiles::WriteFile(dir.Path() + "/file", "x");
	struct Case
	{
		std::vector<std::string> args;
		int status;
		std::string message;
	};
	ASSERT_EQ(symlink("loop", (dir.Path() + "/loop").c_str()), 0);
	const std::string longName = dir.Path() + "/" + std::string(300, 'n');
	std::vector<Case> cases = {
		{{"run", "--cell-size", "0.1", "--out", dir.Path() + "/o"}, 1, "cells is too large"},
		{{"run", "--out", dir.Path() + "/file"}, 1, "cannot make the output folder"},
		{{"run", "--out", dir.Path() + "/loop/out"}, 1, "cannot make the output folder " + dir.Path() + "/loop/out: Too many levels of symbolic links"},
		{{"run", "--out", longName}, 1, "cannot make the output folder " + longName + ": File name too long"},
		{{"run", "--scene", dir.Path() + "/missing.sorv", "--out", dir.Path() + "/o"}, 1, "cannot load"},
		{{"save", dir.Path() + "/nofolder/x.sorv"}, 1, "cannot write"},
		// --set is checked against the module's description once it is loaded: a usage error.
		{{"run", "--set", "SORVANEFLUID_BOGUS=1", "--out", dir.Path() + "/o"}, 2,
			"sorvane-host: run: --set: the Fluid has no parameter \"SORVANEFLUID_BOGUS\""},
		{{"run", "--set", "SORVANEFLUID_FRAME_COUNT=ten", "--out", dir.Path() + "/o"}, 2,
			"run: --set: SORVANEFLUID_FRAME_COUNT takes a whole number, not \"ten\""},
		{{"save", "--set", "SORVANEFLUID_SCENE=x", dir.Path() + "/s.sorv"}, 2, "save: --set: SORVANEFLUID_SCENE is a LINK parameter"},
		{{"run", "--press", "SORVANEFLUID_SIMULATE", "--out", dir.Path() + "/o"}, 2, "run: --press: SORVANEFLUID_SIMULATE is what run presses itself"},
		{{"run", "--out", dir.Path() + "/o", "--press"}, 2, "--press needs a button's description name"},
	};
	// A folder the user cannot search (the program is held to permissions even as the superuser).
	const std::string locked = dir.Path() + "/locked";
	std::filesystem::create_directory(locked);
	testfiles::WriteFile(locked + "/in.sorv", "x");
	chmod(locked.c_str(), 0);
	hosttest::ChildSetup setup;
	setup.filePermissions = hosttest::PermissionsCanHold();
	if (setup.filePermissions)
		cases.insert(cases.end(), {
			{{"run", "--out", locked + "/out"}, 1, "cannot make the output folder " + locked + "/out: Permission denied"},
			{{"run", "--scene", locked + "/in.sorv", "--out", dir.Path() + "/o"}, 1, "cannot load " + locked + "/in.sorv: Permission denied"},
			{{"save", locked + "/s.sorv"}, 1, "cannot write " + locked + "/s.sorv: Permission denied"},
			{{"load", locked + "/in.sorv"}, 1, "cannot load " + locked + "/in.sorv: Permission denied"},
		});
	for (const Case& c : cases)
	{
		const hosttest::ProgramRun r = Host(c.args, setup);
		EXPECT_EQ(r.status, c.status) << c.args.back() << "\n" << r.out;
		EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
	}
	chmod(locked.c_str(), 0700);
	EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/o")); // a refused run makes no folder
	EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/s.sorv"));
}

TEST_F(HostSceneTest, StopSignalsStopTheRunAndStillWrite)
{
	struct Case
	{
		int signal;
		int status;
		const char* by;
	};
	const Case cases[] = {{SIGINT, 130, "Ctrl-C"}, {SIGTERM, 143, "SIGTERM"}, {SIGHUP, 129, "SIGHUP"}};
	for (const Case& c : cases)
	{
		const std::string out = dir.Path() + "/stopped-" + std::to_string(c.signal);
		const hosttest::ProgramRun r = hosttest::RunAndInterrupt(
			kHost, {"--module", SORVANE_MODULE_DIR, "run", "--frames", "30", "--out", out}, "simulating", c.signal);
		EXPECT_EQ(r.status, c.status) << r.out;
		// The stop may land before the simulation began or during it.
		EXPECT_NE(r.out.find("  stopped:        by " + std::string(c.by)), std::string::npos) << r.out;
		EXPECT_TRUE(std::filesystem::exists(out + "/scene.sorv")) << c.by;
	}
	// A hangup the caller ignores (nohup) does not stop the run.
	const std::string out = dir.Path() + "/nohup";
	const hosttest::ProgramRun r = hosttest::RunAndInterrupt(
		kHost, {"--module", SORVANE_MODULE_DIR, "run", "--frames", "2", "--cell-size", "10", "--out", out}, "simulating", SIGHUP, SIGHUP);
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_NE(r.out.find("frames stored:  2 of 2\n"), std::string::npos) << r.out;
}

namespace
{
// The count of "frames stored:  N of M" in a run's summary, or -1.
Int32 StoredInSummary(const std::string& out)
{
	const std::string key = "frames stored:  ";
	const size_t at = out.find(key);
	return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + key.size());
}

// How many cached frames `load` lists for the scene file, or -1.
Int32 FramesInSceneFile(const std::string& file)
{
	const hosttest::ProgramRun l = Host({"--quiet", "load", file});
	const std::string key = "cached frames: ";
	const size_t at = l.out.find(key);
	return l.status != 0 || at == std::string::npos ? -1 : std::atoi(l.out.c_str() + at + key.size());
}
} // namespace

// A stop sent twice at once (as `timeout` sends its signal to the program and then to the
// program's process group) is one stop: the run ends after the frame in progress with its
// summary, and every stored frame is written, also into the scene file.
TEST_F(HostSceneTest, AStopSentTwiceAtOnceIsOneStop)
{
	const std::string out = dir.Path() + "/twice";
	const hosttest::ProgramRun r = hosttest::RunAndSignal(kHost,
		{"--module", SORVANE_MODULE_DIR, "run", "--verbose", "--frames", "30", "--cell-size", "2", "--out", out}, "Begin updating frame: 1",
		{{SIGINT, std::chrono::milliseconds(0)}, {SIGINT, std::chrono::milliseconds(0)}});
	EXPECT_EQ(r.status, 130) << r.out;
	EXPECT_NE(r.out.find("summary:\n  frames stored:  "), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("  stopped:        by Ctrl-C\n"), std::string::npos) << r.out;
	EXPECT_EQ(r.out.find("quitting"), std::string::npos) << r.out;
	const Int32 stored = StoredInSummary(r.out);
	EXPECT_GE(stored, 0) << r.out;
	EXPECT_EQ(FrameFiles(out), stored) << r.out;
	EXPECT_EQ(FramesInSceneFile(out + "/scene.sorv"), stored);
}

// Asked again later, the program quits at once: the frame in progress is abandoned, and still
// every frame stored by then is written, the scene file with them; the exit status is 128 + the
// signal that quit.
TEST_F(HostSceneTest, AStopAskedAgainQuitsAtOnceAndStillWrites)
{
	const std::string out = dir.Path() + "/again";
	// Frames long enough that the second request comes while one is computed; frame 0 is meshed
	// and stored while frame 1 is computed.
	const hosttest::ProgramRun r = hosttest::RunAndSignal(kHost,
		{"--module", SORVANE_MODULE_DIR, "run", "--verbose", "--frames", "30", "--cell-size", "1.25", "--out", out}, "Begin updating frame: 2",
		{{SIGINT, std::chrono::milliseconds(0)}, {SIGTERM, kSameRequest + std::chrono::milliseconds(350)}});
	EXPECT_EQ(r.status, 128 + SIGTERM) << r.out;
	EXPECT_NE(r.out.find("summary (quit at once):\n  frames stored:  "), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("  stopped:        by Ctrl-C, then quit at once by SIGTERM; the frame in progress was abandoned\n"), std::string::npos) << r.out;
	const Int32 stored = StoredInSummary(r.out);
	EXPECT_GE(stored, 1) << r.out;
	EXPECT_EQ(FrameFiles(out), stored) << r.out;
	EXPECT_NE(r.out.find("  scene file:     " + out + "/scene.sorv\n"), std::string::npos) << r.out;
	EXPECT_EQ(FramesInSceneFile(out + "/scene.sorv"), stored);
}

// A stop that comes while the module is still loading is kept: the run simulates nothing, still
// writes the scene file, and says so.
TEST_F(HostSceneTest, AStopWhileTheModuleLoadsIsKept)
{
	const std::string out = dir.Path() + "/loading";
	hosttest::ChildSetup setup;
	const char* asan = std::getenv("ASAN_OPTIONS");
	setup.env = {"LD_PRELOAD=" SORVANE_SIGNAL_AT_LOAD, "SORVANE_TEST_SIGNAL_AT_LOAD=" + std::to_string(SIGINT),
		std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"};
	const hosttest::ProgramRun r = Host({"run", "--frames", "3", "--cell-size", "10", "--out", out}, setup);
	EXPECT_EQ(r.status, 130) << r.out;
	EXPECT_NE(r.out.find("frames stored:  0 of 3\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("stopped:        by Ctrl-C before the simulation began\n"), std::string::npos) << r.out;
	EXPECT_TRUE(std::filesystem::exists(out + "/scene.sorv"));
}

namespace
{
struct JobRun
{
	int status = -1;
	std::string out;
};

// The run in this process (the fault plan reaches it), its output captured.
JobRun RunInProcess(const std::vector<std::string>& args, std::chrono::milliseconds idleLimit = RunOptions().idleLimit)
{
	RunOptions options;
	std::string error;
	EXPECT_TRUE(ParseRunArgs(args, &options, &error)) << error;
	options.quiet = true;
	options.idleLimit = idleLimit;
	testing::internal::CaptureStdout();
	testing::internal::CaptureStderr();
	JobRun r;
	r.status = RunJob(options);
	r.out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
	return r;
}
} // namespace

// A run that could not do what was asked exits 1 and says why in its summary.
TEST_F(HostSceneTest, RunsThatEndEarlySayWhyAndFail)
{
	struct Case
	{
		const char* name;
		std::function<void()> fault;
		const char* stored;
		std::string why;
	};
	const Case cases[] = {
		{"the simulation thread cannot start", [] { sorvanehost::FailNext(sorvanehost::FAULT::THREAD_START); }, "0 of 3",
			"ended early:    the simulation thread could not start\n"},
		{"the mesh thread cannot start", [] { sorvanehost::FailNth(sorvanehost::FAULT::THREAD_START, 2); }, "0 of 3",
			"ended early:    Simulation not started: the mesh-creation thread could not start\n"},
		{"a frame cannot be stored", [] { sorvanehost::FailNth(sorvanehost::FAULT::POLYGON_ALLOC, 2); }, "1 of 3",
			"ended early:    Simulation stopped: frame 1 could not be stored"},
		{"frames are missing and the module's log is lost",
			[] {
				sorvanehost::FailNth(sorvanehost::FAULT::POLYGON_ALLOC, 2);
				sorvanehost::FaultRule silent;
				silent.kind = sorvanehost::FAULT::LOGGER_WRITE;
				silent.count = -1;
				sorvanehost::AddFault(silent);
			},
			"1 of 3", "ended early:    only 1 of 3 frames were stored (the module gave no reason; --verbose shows its log)\n"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const std::string out = dir.Path() + "/early";
		c.fault();
		const JobRun r = RunInProcess({"--frames", "3", "--cell-size", "10", "--out", out});
		sorvanehost::ClearFaults();
		EXPECT_EQ(r.status, 1) << r.out;
		EXPECT_NE(r.out.find(std::string("frames stored:  ") + c.stored + "\n"), std::string::npos) << r.out;
		EXPECT_NE(r.out.find(c.why), std::string::npos) << r.out;
		EXPECT_TRUE(std::filesystem::exists(out + "/scene.sorv"));
	}
}

// A stop asked for before the simulation began is kept: nothing is simulated, the scene is
// still written.
TEST_F(HostSceneTest, AStopBeforeTheRunIsKept)
{
	ASSERT_TRUE(InstallStopSignals());
	raise(SIGTERM);
	const std::string out = dir.Path() + "/early-stop";
	const JobRun r = RunInProcess({"--frames", "3", "--cell-size", "10", "--out", out});
	ResetStopSignal();
	for (const int s : {SIGINT, SIGTERM, SIGHUP})
		std::signal(s, SIG_DFL);
	EXPECT_EQ(r.status, 143) << r.out;
	EXPECT_NE(r.out.find("frames stored:  0 of 3\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("stopped:        by SIGTERM before the simulation began\n"), std::string::npos) << r.out;
	EXPECT_TRUE(std::filesystem::exists(out + "/scene.sorv"));
}

// A quit asked for once the run's own thread reads the Fluid again (counting its stored frames)
// waits for the results that thread writes: the two never read and save the document at once.
TEST_F(HostSceneTest, AQuitOnceTheRunReadsItsFramesWaitsForItsResults)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	const std::string out = dir.Path() + "/quit-late";
	EXPECT_EXIT(
		{
			RunOptions options;
			std::string error;
			if (!ParseRunArgs({"--frames", "3", "--cell-size", "10", "--out", out}, &options, &error))
				std::exit(2);
			options.quiet = true;
			InstallStopSignals();
			raise(SIGINT);
			std::this_thread::sleep_for(kSameRequest + std::chrono::milliseconds(100));
			// Nothing runs, so the first time this thread moves the document's time is the count;
			// the quit then has time to reach the listener while the count goes on.
			const std::thread::id self = std::this_thread::get_id();
			std::atomic<Bool> raised{false};
			sorvanehost::AddObserver([&](const sorvanehost::CapturedEvent& e) {
				if (e.kind == sorvanehost::EVENTKIND::SETTIME && e.thread == self && !raised.exchange(true))
				{
					raise(SIGTERM);
					std::this_thread::sleep_for(std::chrono::milliseconds(300));
				}
			});
			dup2(STDERR_FILENO, STDOUT_FILENO); // the summary, where the death test reads
			RunJob(options);
			std::exit(0);
		},
		testing::ExitedWithCode(128 + SIGTERM), "summary:\n  frames stored:  0 of 3");
}

// A stop while the frames come: under --quiet the run says nothing of it before its summary.
TEST_F(HostSceneTest, AQuietStopIsToldOnlyInTheSummary)
{
	ASSERT_TRUE(InstallStopSignals());
	std::atomic<Bool> raised{false};
	const Int32 observer = sorvanehost::AddObserver([&](const sorvanehost::CapturedEvent& e) {
		if (e.kind == sorvanehost::EVENTKIND::SETTIME && !raised.exchange(true))
			raise(SIGTERM);
	});
	const JobRun r = RunInProcess({"--frames", "30", "--cell-size", "10", "--out", dir.Path() + "/quiet-stop"});
	sorvanehost::RemoveObserver(observer);
	ResetStopSignal();
	for (const int s : {SIGINT, SIGTERM, SIGHUP})
		std::signal(s, SIG_DFL);
	EXPECT_EQ(r.status, 143) << r.out;
	EXPECT_TRUE(r.out.rfind("simulating \"Fluid\"", 0) == 0) << r.out;
	EXPECT_NE(r.out.find("stopped:        by SIGTERM\n"), std::string::npos) << r.out;
	EXPECT_EQ(r.out.find("stopping the simulation"), std::string::npos) << r.out;
}

// Frames that were stored but could not be written are a write failure, not missing frames.
TEST_F(HostSceneTest, AWriteFailureIsReportedAsOne)
{
	const std::string out = dir.Path() + "/blocked";
	std::filesystem::create_directories(out + "/frame_0001.obj"); // a folder where a frame goes
	const hosttest::ProgramRun r = Host({"--quiet", "run", "--frames", "3", "--cell-size", "10", "--out", out});
	EXPECT_EQ(r.status, 1) << r.out;
	EXPECT_NE(r.out.find("frames stored:  3 of 3\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("frame files:    1 in " + out + " (frame_0000.obj .. frame_0000.obj)\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("write failed:   cannot write " + out + "/frame_0001.obj: it is a folder, not a regular file (left as it is)\n"), std::string::npos) << r.out;
	EXPECT_EQ(r.out.find("ended early"), std::string::npos) << r.out;
}

// save, and run's frame files and scene file, write only over regular files: a FIFO, a socket or
// a folder under the name is refused with a message and exit status 1, and left as it was.
TEST_F(HostSceneTest, SaveAndRunLeaveWhatIsNoRegularFile)
{
	const struct
	{
		const char* name;
		mode_t type;
		const char* kind;
	} nodes[] = {{"pipe", S_IFIFO, "a FIFO (named pipe)"}, {"socket", S_IFSOCK, "a socket"}, {"folder", S_IFDIR, "a folder"}};
	for (const auto& n : nodes)
	{
		SCOPED_TRACE(n.name);
		const std::string path = dir.Path() + "/" + n.name;
		ASSERT_TRUE(hosttest::MakeNode(path, n.type)) << std::strerror(errno);
		const hosttest::ProgramRun r = Host({"save", path});
		EXPECT_EQ(r.status, 1) << r.out;
		EXPECT_NE(r.out.find("sorvane-host: cannot write " + path + ": it is " + n.kind + ", not a regular file (left as it is)\n"), std::string::npos)
			<< r.out;
		EXPECT_EQ(r.out.find("saved"), std::string::npos) << r.out;
		EXPECT_EQ(hosttest::KindAt(path).type, n.type);
	}

	const std::string out = dir.Path() + "/out";
	std::filesystem::create_directory(out);
	ASSERT_TRUE(hosttest::MakeNode(out + "/frame_0001.obj", S_IFIFO));
	ASSERT_TRUE(hosttest::MakeNode(out + "/scene.sorv", S_IFIFO));
	const hosttest::ProgramRun r = Host({"--quiet", "run", "--frames", "2", "--cell-size", "10", "--out", out});
	EXPECT_EQ(r.status, 1) << r.out;
	EXPECT_NE(r.out.find("  write failed:   cannot write " + out + "/frame_0001.obj: it is a FIFO (named pipe), not a regular file (left as it is)\n"),
		std::string::npos)
		<< r.out;
	EXPECT_NE(r.out.find("  scene file:     not written: cannot write " + out + "/scene.sorv: it is a FIFO (named pipe), not a regular file (left as it is)\n"),
		std::string::npos)
		<< r.out;
	EXPECT_EQ(hosttest::KindAt(out + "/frame_0001.obj").type, S_IFIFO);
	EXPECT_EQ(hosttest::KindAt(out + "/scene.sorv").type, S_IFIFO);
	EXPECT_EQ(hosttest::KindAt(out + "/frame_0000.obj").type, S_IFREG);
}

// The superuser's save over a device (a character device like /dev/null, made in a temporary
// folder) is refused and the device stays what it was.
TEST_F(HostSceneTest, SaveLeavesADeviceAlone)
{
	const std::string path = dir.Path() + "/null";
	if (!hosttest::MakeNode(path, S_IFCHR))
		GTEST_SKIP() << "making a device needs the superuser (and a system that allows it): " << std::strerror(errno);
	const hosttest::NodeKind before = hosttest::KindAt(path);
	ASSERT_EQ(before.type, S_IFCHR);
	const hosttest::ProgramRun r = Host({"save", path});
	EXPECT_EQ(r.status, 1) << r.out;
	EXPECT_NE(r.out.find("sorvane-host: cannot write " + path + ": it is a character device, not a regular file (left as it is)\n"), std::string::npos)
		<< r.out;
	EXPECT_EQ(hosttest::KindAt(path), before);
	// nothing was left beside it
	EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()), 1);
}

// A cell size past the domain leaves no grid: the engine's warning reaches only the verbose
// echo, in its format, and the summary says the grid was empty.
TEST_F(HostSceneTest, AnEmptyGridIsSaidPlainly)
{
	const std::string out = dir.Path() + "/empty";
	const hosttest::ProgramRun q = Host({"--quiet", "run", "--frames", "2", "--cell-size", "500", "--out", out});
	EXPECT_EQ(q.status, 1) << q.out;
	EXPECT_NE(q.out.find("cell size 500 cm (0x0x0 cells: the grid is empty)"), std::string::npos) << q.out;
	EXPECT_NE(q.out.find("frames stored:  2 of 2 (all empty)\n"), std::string::npos) << q.out;
	EXPECT_NE(q.out.find("grid:           empty (0x0x0 cells): the frames hold nothing; the Fluid's domain size (100 cm along x, 100 cm along "
						 "y and 100 cm along z) is below the cell size (500 cm): choose a --cell-size of at most 100 cm or a larger domain size\n"),
		std::string::npos)
		<< q.out;
	EXPECT_EQ(q.out.find("Empty grid"), std::string::npos) << q.out; // nothing past --quiet
	// --quiet wins over --verbose, in either order.
	for (const std::vector<std::string>& both : {std::vector<std::string>{"--quiet", "run", "--verbose"}, std::vector<std::string>{"run", "--verbose", "--quiet"}})
	{
		std::vector<std::string> args = both;
		args.insert(args.end(), {"--frames", "1", "--cell-size", "500", "--out", out});
		const hosttest::ProgramRun qv = Host(args);
		EXPECT_EQ(qv.status, 1) << qv.out;
		EXPECT_EQ(qv.out.find("[log "), std::string::npos) << qv.out;
		EXPECT_NE(qv.out.find("summary:\n"), std::string::npos) << qv.out;
	}

	const hosttest::ProgramRun v = Host({"run", "--verbose", "--frames", "2", "--cell-size", "500", "--out", out});
	EXPECT_EQ(v.status, 1) << v.out;
	EXPECT_NE(v.out.find("[log sorvanesimulationthread:35] Starting Simulation: LevelSet Liquid Solver\n"), std::string::npos) << v.out;
	EXPECT_NE(v.out.find("] Jet warning: Empty grid. Skipping the simulation.\n"), std::string::npos) << v.out;
	EXPECT_NE(v.out.find("[log grid_fluid_solver3.cpp:"), std::string::npos) << v.out;
	EXPECT_EQ(v.out.find("[WARN]"), std::string::npos) << v.out;
}

// Which setting leaves the grid empty: a domain size of none is named as the cause, a cell size
// past the domain as its own.
TEST_F(HostSceneTest, AnEmptyGridNamesTheSettingThatEmptiedIt)
{
	std::string error;
	BaseDocument* doc = Keep(BuildDefaultScene(&error));
	ASSERT_NE(doc, nullptr) << error;
	BaseObject* fluid = FindFluids(doc).front();
	const struct
	{
		Float cell;
		Vector domain;
		const char* cause; // empty: the grid has cells
	} cases[] = {
		{2.0, Vector(100, 100, 100), ""},
		{2.0, Vector(0, 100, 100), "the Fluid's domain size (0 cm along x) is below the cell size (2 cm): give SORVANEFLUID_DOMAIN_SIZE_X a size of at least one cell"},
		{2.0, Vector(100, 0, 0),
			"the Fluid's domain size (0 cm along y and 0 cm along z) is below the cell size (2 cm): give SORVANEFLUID_DOMAIN_SIZE_Y, "
			"SORVANEFLUID_DOMAIN_SIZE_Z a size of at least one cell"},
		{60.0, Vector(100, 50, 100), "the Fluid's domain size (50 cm along y) is below the cell size (60 cm): choose a --cell-size of at most 50 cm or a larger domain size"},
		{60.0, Vector(0, 50, 100),
			"the Fluid's domain size (0 cm along x and 50 cm along y) is below the cell size (60 cm): give SORVANEFLUID_DOMAIN_SIZE_X a size of at least one "
			"cell, and choose a --cell-size of at most 50 cm or a larger domain size"},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.cause);
		sorvaneharness::SetParam(fluid, kFluidCellSize, GeData(c.cell));
		for (Int32 k = 0; k < 3; ++k)
			sorvaneharness::SetParam(fluid, kFluidDomainX + k, GeData(c.domain[k]));
		const GridInfo g = DescribeGrid(fluid);
		EXPECT_EQ(g.empty, *c.cause != '\0');
		EXPECT_EQ(g.cause, c.cause);
	}

	// Through the program: the domain size, not the cell size, is what to change.
	const hosttest::ProgramRun r =
		Host({"--quiet", "run", "--frames", "1", "--set", "SORVANEFLUID_DOMAIN_SIZE_X=0", "--out", dir.Path() + "/flat"});
	EXPECT_EQ(r.status, 1) << r.out;
	EXPECT_NE(r.out.find("grid:           empty (0x50x50 cells): the frames hold nothing; the Fluid's domain size (0 cm along x) is below the cell "
						 "size (2 cm): give SORVANEFLUID_DOMAIN_SIZE_X a size of at least one cell\n"),
		std::string::npos)
		<< r.out;
	EXPECT_EQ(r.out.find("choose a --cell-size"), std::string::npos) << r.out;
}

// A run the module refuses, or that ends before its first frame, is over as soon as its thread
// has ended: it never waits for frames that cannot come (here the wait for a frame would be a
// minute).
TEST_F(HostSceneTest, ARefusedRunEndsAtOnce)
{
	// A scene whose Emitter has no source: the particle solvers have nothing to emit and say so.
	std::string error;
	BaseDocument* bare = Keep(BuildDefaultScene(&error));
	ASSERT_NE(bare, nullptr) << error;
	GeData none;
	none.SetBaseList2D(nullptr);
	sorvaneharness::SetParam(bare->SearchObject("Emitter"), kEmitterSource, none);
	const std::string sourceless = dir.Path() + "/sourceless.sorv";
	ASSERT_TRUE(sorvanehost::SaveDocumentFile(bare, sourceless, &error)) << error;

	const struct
	{
		std::vector<std::string> args;
		std::function<void()> fault;
		std::string why;
	} cases[] = {
		{{"--solver", "sph", "--set", "SORVANEFLUID_SPH_TARGET_DENSITY=0"}, nullptr,
			"ended early:    Simulation not started: the Fluid's SPH target density must be a positive number\n"},
		{{"--solver", "pcisph", "--set", "SORVANEFLUID_SPH_TIME_STEP_LIMIT_SCALE=0"}, nullptr,
			"ended early:    Simulation not started: the Fluid's SPH time-step limit scale must be a positive number\n"},
		{{"--cell-size", "10"}, [] { sorvanehost::FailNth(sorvanehost::FAULT::THREAD_START, 2); },
			"ended early:    Simulation not started: the mesh-creation thread could not start\n"},
		{{"--solver", "flip", "--scene", sourceless}, nullptr,
			"ended early:    only 0 of 30 frames were stored: Flip, Pic and APIC must all have at least one fluid emitter in the scene\n"},
	};
	constexpr std::chrono::seconds kIdleLimit(60);
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.why);
		std::vector<std::string> args = {"--frames", "30", "--out", dir.Path() + "/refused"};
		args.insert(args.end(), c.args.begin(), c.args.end());
		if (c.fault)
			c.fault();
		const auto begin = std::chrono::steady_clock::now();
		const JobRun r = RunInProcess(args, kIdleLimit);
		const auto took = std::chrono::steady_clock::now() - begin;
		sorvanehost::ClearFaults();
		EXPECT_EQ(r.status, 1) << r.out;
		EXPECT_NE(r.out.find("frames stored:  0 of 30\n"), std::string::npos) << r.out;
		EXPECT_NE(r.out.find(c.why), std::string::npos) << r.out;
		EXPECT_LT(took, kIdleLimit / 2) << "the run waited for frames that could not come";
	}
}

// The cache cleared by a button after the run is what was asked for: said in the summary, the
// empty result written, exit 0. Frames missing before the clear are still a failure.
TEST_F(HostSceneTest, ClearingTheCacheAfterTheRunIsNoFailure)
{
	const struct
	{
		const char* name;
		std::function<void()> fault;
		int status;
		const char* stored;
		const char* early; // empty: none
	} cases[] = {
		{"every frame stored, then cleared", nullptr, 0, "3 of 3", ""},
		{"a frame could not be stored, then cleared", [] { sorvanehost::FailNth(sorvanehost::FAULT::POLYGON_ALLOC, 2); }, 1, "1 of 3",
			"ended early:    Simulation stopped: frame 1 could not be stored"},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		const std::string out = dir.Path() + "/cleared";
		testfiles::WriteFile(out + "/frame_0000.obj", "from an earlier run");
		if (c.fault)
			c.fault();
		const JobRun r = RunInProcess({"--frames", "3", "--cell-size", "10", "--out", out, "--press", "SORVANEFLUID_CLEAR_CACHE"});
		sorvanehost::ClearFaults();
		EXPECT_EQ(r.status, c.status) << r.out;
		EXPECT_NE(r.out.find(std::string("frames stored:  ") + c.stored + "\n  cache cleared:  by SORVANEFLUID_CLEAR_CACHE, as asked: no frame files; "
																		  "the scene file holds the empty cache\n"),
			std::string::npos)
			<< r.out;
		EXPECT_NE(r.out.find("frame files:    none\n"), std::string::npos) << r.out;
		EXPECT_EQ(r.out.find("ended early") != std::string::npos, *c.early != '\0') << r.out;
		EXPECT_NE(r.out.find(c.early), std::string::npos) << r.out;
		EXPECT_FALSE(std::filesystem::exists(out + "/frame_0000.obj"));
		std::string error;
		BaseDocument* loaded = Keep(LoadScene(out + "/scene.sorv", &error));
		ASSERT_NE(loaded, nullptr) << error;
		EXPECT_EQ(Frames(FindFluids(loaded).front()).size(), 0u);
	}
	// Another button leaves the frames, and says nothing of a clear.
	const JobRun kept = RunInProcess({"--frames", "2", "--cell-size", "10", "--out", dir.Path() + "/kept", "--press", "SORVANEFLUID_CREATE_RENDER_INSTANCES"});
	EXPECT_EQ(kept.status, 0) << kept.out;
	EXPECT_EQ(kept.out.find("cache cleared"), std::string::npos) << kept.out;
	EXPECT_NE(kept.out.find("frame files:    2 in "), std::string::npos) << kept.out;
}

// Through the program (its output no terminal): a line per tenth reached, each with its progress
// text, ending at 100% for a run that stored every frame; the smoke solver's run says why it
// stored none.
TEST_F(HostSceneTest, ProgressLinesEndAt100AndSmokeSaysItKeepsNoFrames)
{
	const hosttest::ProgramRun r = Host({"run", "--frames", "5", "--cell-size", "10", "--out", dir.Path() + "/five"});
	ASSERT_EQ(r.status, 0) << r.out;
	std::vector<std::string> progress;
	std::istringstream lines(r.out);
	for (std::string line; std::getline(lines, line);)
		if (line.rfind("progress: ", 0) == 0)
			progress.push_back(line.substr(0, line.find("  (")));
	EXPECT_EQ(progress, (std::vector<std::string>{"progress: 20%  Calculating Fluids: 1/5", "progress: 40%  Calculating Fluids: 2/5",
							"progress: 60%  Calculating Fluids: 3/5", "progress: 80%  Calculating Fluids: 4/5", "progress: 100%  Calculating Fluids: 5/5"}))
		<< r.out;
	EXPECT_NE(r.out.find("progress: 100%  Calculating Fluids: 5/5  (5 stored)\nsummary:\n"), std::string::npos) << r.out;

	const hosttest::ProgramRun smoke = Host({"run", "--solver", "smoke", "--frames", "2", "--out", dir.Path() + "/smoke"});
	EXPECT_EQ(smoke.status, 0) << smoke.out;
	EXPECT_NE(smoke.out.find("progress: 100%  Calculating Fluids: 2/2  (0 stored)\n"), std::string::npos) << smoke.out;
	EXPECT_NE(smoke.out.find("frames stored:  0 of 2 (the smoke solver keeps no frames: its density stays inside the solver)\n"), std::string::npos)
		<< smoke.out;
	EXPECT_EQ(smoke.out.find("ended early"), std::string::npos) << smoke.out;
}

// Names read from a scene file are printed as printable UTF-8: a damaged name's bytes show as
// \xNN, in the tree, the links, the Fluid's line and the run's first line.
TEST_F(HostSceneTest, NamesFromAFileArePrintedAsPrintableText)
{
	std::string error;
	BaseDocument* doc = Keep(BuildDefaultScene(&error));
	ASSERT_NE(doc, nullptr) << error;
	FindFluids(doc).front()->SetName("Fl\xFFuid\x1B[2J");
	doc->SearchObject("Sphere")->SetName("Kugel \xE6\xB0\xB4 \xC3");
	const std::string file = dir.Path() + "/names.sorv";
	ASSERT_TRUE(sorvanehost::SaveDocumentFile(doc, file, &error)) << error;

	const hosttest::ProgramRun l = Host({"--quiet", "load", file});
	ASSERT_EQ(l.status, 0) << l.out;
	EXPECT_NE(l.out.find("  \"Fl\\xFFuid\\x1B[2J\" (Fluid, type 1040956)"), std::string::npos) << l.out;
	EXPECT_NE(l.out.find("  \"Kugel \xE6\xB0\xB4 \\xC3\" (Sphere, type 5160)"), std::string::npos) << l.out;
	EXPECT_NE(l.out.find("param 1200 -> \"Kugel \xE6\xB0\xB4 \\xC3\""), std::string::npos) << l.out;
	EXPECT_NE(l.out.find("Fluid \"Fl\\xFFuid\\x1B[2J\": solver levelset (1101)"), std::string::npos) << l.out;
	const hosttest::ProgramRun r = Host({"--quiet", "run", "--scene", file, "--frames", "0", "--out", dir.Path() + "/names"});
	ASSERT_EQ(r.status, 0) << r.out;
	EXPECT_NE(r.out.find("simulating \"Fl\\xFFuid\\x1B[2J\": levelset solver"), std::string::npos) << r.out;
	for (const std::string& out : {l.out, r.out})
	{
		EXPECT_EQ(out.find('\xFF'), std::string::npos);
		EXPECT_EQ(out.find('\x1B'), std::string::npos);
		EXPECT_EQ(out.find("\xC3\""), std::string::npos);
	}
}
