// Frame files (OBJ / PLY text), the output folder and the run's arguments, in-process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "host_testing.h"
#include "meshfiles.h"
#include "runjob.h"
#include "sorvane/hostcontrol.h"
#include "temp_files.h"

using namespace sorvanecli;

namespace
{

std::string Lines(std::initializer_list<const char*> lines)
{
	std::string s;
	for (const char* l : lines)
		s += std::string(l) + "\n";
	return s;
}

} // namespace

TEST(FrameFiles, ObjOfATinyMeshKeepsOnlyDrawableFaces)
{
	const std::vector<Vector> points = {Vector(0, 0, 0), Vector(1.5, -0.0, 0), Vector(0, -2, 0.25), Vector(1, 1, 1e-7)};
	const std::vector<CPolygon> polygons = {
		CPolygon(0, 1, 2),    // triangle: d repeats c
		CPolygon(0, 1, 3, 2), // quad
		CPolygon(0, 0, 0, 0), // unfilled
		CPolygon(0, 1, 9),    // corner out of range
		CPolygon(1, 1, 2, 3), // a repeated corner leaves a triangle
		CPolygon(0, 1, 0, 2), // a corner that comes back
	};
	EXPECT_EQ(ObjText(points, polygons, "tiny mesh\nsecond line"),
		Lines({"# tiny mesh second line", "v 0 0 0", "v 1.5 0 0", "v 0 -2 0.25", "v 1 1 1e-07", "f 1 2 3", "f 1 2 4 3", "f 2 3 4"}));
	EXPECT_EQ(CountFaces(4, polygons), 3);
}

TEST(FrameFiles, PlyOfATinyCloud)
{
	const std::vector<Vector> points = {Vector(1, 2, 3), Vector(-4, 5.5, 6), Vector(-0.0, 0.1, 1e30)};
	EXPECT_EQ(PlyText(points, "tiny cloud"),
		Lines({"ply", "format ascii 1.0", "comment tiny cloud", "element vertex 3", "property float x", "property float y", "property float z",
			"end_header", "1 2 3", "-4 5.5 6", "0 0.1 1e+30"}));
	EXPECT_EQ(PlyText({}, ""), Lines({"ply", "format ascii 1.0", "element vertex 0", "property float x", "property float y", "property float z", "end_header"}));
}

// A coordinate that is no number (NaN, infinity) anywhere in a frame leaves it without text:
// nothing, not even a zero, stands in for it.
TEST(FrameFiles, NonFiniteCoordinatesGiveNoText)
{
	const Float nan = std::numeric_limits<Float>::quiet_NaN();
	const Float inf = std::numeric_limits<Float>::infinity();
	const Vector fine(1, 2, 3);
	const struct
	{
		std::vector<Vector> points;
		Int64 nonFinite;
	} cases[] = {
		{{Vector(nan, 0, 0), fine}, 1},
		{{fine, Vector(0, inf, 0)}, 1},
		{{fine, fine, Vector(0, 0, -inf)}, 1},
		{{Vector(nan, nan, nan), Vector(inf, -inf, 0)}, 5},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.nonFinite);
		EXPECT_EQ(CountNonFinite(c.points), c.nonFinite);
		EXPECT_EQ(PlyText(c.points, "cloud"), std::nullopt);
		EXPECT_EQ(ObjText(c.points, std::vector<CPolygon>{CPolygon(0, 1, 1)}, "mesh"), std::nullopt);
	}
	EXPECT_EQ(CountNonFinite(std::vector<Vector>{fine, Vector(0, -0.0, 1e308)}), 0);
}

TEST(FrameFiles, FormatAndName)
{
	const CPolygon unfilled(0, 0, 0, 0);
	const CPolygon triangle(0, 1, 2);
	struct Case
	{
		Int32 points;
		std::vector<CPolygon> polygons;
		Bool particles;
		FrameFormat expected;
	};
	const Case cases[] = {
		{3, {triangle}, true, FrameFormat::OBJ},       // a face makes a mesh whatever the solver
		{2, {unfilled}, true, FrameFormat::PLY},       // a particle frame
		{2, {}, false, FrameFormat::PLY},              // points only
		{0, {unfilled}, true, FrameFormat::PLY},       // empty particle frame
		{0, {}, false, FrameFormat::OBJ},              // empty level-set mesh
		{2, {triangle}, false, FrameFormat::PLY},      // the triangle's corner is out of range
	};
	for (const Case& c : cases)
		EXPECT_EQ(ChooseFormat(c.points, c.polygons, c.particles), c.expected) << c.points << " points, " << c.polygons.size() << " polygons";
	EXPECT_EQ(FrameFileName(0, FrameFormat::OBJ), "frame_0000.obj");
	EXPECT_EQ(FrameFileName(89, FrameFormat::PLY), "frame_0089.ply");
	EXPECT_EQ(FrameFileName(12345, FrameFormat::OBJ), "frame_12345.obj");
}

TEST(OutputFolderTest, WritesOnlyInsideAndReplacesPlantedLinks)
{
	testfiles::TempDir dir;
	const std::string folder = dir.Path() + "/a/b/out";
	OutputFolder out;
	std::string error;
	ASSERT_TRUE(out.Open(folder, &error)) << error;
	ASSERT_TRUE(out.WriteFile("frame_0000.obj", "v 1 2 3\n", &error)) << error;
	EXPECT_EQ(testfiles::ReadFile(folder + "/frame_0000.obj"), "v 1 2 3\n");
	ASSERT_TRUE(out.WriteFile("frame_0000.obj", "new\n", &error)) << error;
	EXPECT_EQ(testfiles::ReadFile(folder + "/frame_0000.obj"), "new\n");

	// a link planted under an output name is replaced, its target stays as it was
	const std::string outside = dir.Path() + "/outside.txt";
	testfiles::WriteFile(outside, "keep");
	ASSERT_EQ(symlink(outside.c_str(), (folder + "/frame_0001.obj").c_str()), 0);
	ASSERT_TRUE(out.WriteFile("frame_0001.obj", "mesh\n", &error)) << error;
	EXPECT_EQ(testfiles::ReadFile(outside), "keep");
	struct stat st{};
	ASSERT_EQ(lstat((folder + "/frame_0001.obj").c_str(), &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));

	for (const char* bad : {"", ".", "..", "../escape.obj", "sub/x.obj", "line\nbreak"})
	{
		error.clear();
		EXPECT_FALSE(out.WriteFile(bad, "x", &error)) << bad;
		EXPECT_NE(error.find("not a plain name"), std::string::npos) << error;
	}
	EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/a/b/escape.obj"));
	// nothing but the two frames was left behind (no temporary files)
	Int32 files = 0;
	for (const auto& e : std::filesystem::directory_iterator(folder))
		files += e.is_regular_file() ? 1 : 0;
	EXPECT_EQ(files, 2);
}

TEST(OutputFolderTest, RefusesWhatIsNoFolderAndClearsOnlyOldFrames)
{
	testfiles::TempDir dir;
	testfiles::WriteFile(dir.Path() + "/file", "x");
	OutputFolder out;
	std::string error;
	EXPECT_FALSE(out.Open(dir.Path() + "/file", &error));
	EXPECT_NE(error.find(dir.Path() + "/file"), std::string::npos) << error;
	EXPECT_FALSE(out.Open(dir.Path() + "/bad\nname", &error));
	EXPECT_FALSE(out.Open("", &error));

	ASSERT_TRUE(out.Open(dir.Path(), &error)) << error;
	const char* const earlier[] = {"frame_0000.obj", "frame_0003.ply", "frame_12345.obj", "scene.sorv", ".frame_0001.obj.123-4.part", ".scene.sorv.99-0.part"};
	const char* const kept[] = {"frame_x.obj", "frame_0001.txt", "notes.obj", "scene.sorv.bak", ".notes.obj.1-1.part", ".scene.sorv", "file"};
	for (const char* name : earlier)
		testfiles::WriteFile(dir.Path() + "/" + name, "old");
	for (const char* name : kept)
		testfiles::WriteFile(dir.Path() + "/" + name, "old");
	std::filesystem::create_directory(dir.Path() + "/frame_0009.obj");
	EXPECT_EQ(out.RemoveEarlierFiles("scene.sorv"), 6);
	for (const char* name : kept)
		EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/" + name)) << name;
	EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/frame_0009.obj"));
	for (const char* name : earlier)
		EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/" + name)) << name;
}

// Only a regular file (or a planted link) under an output name is replaced: a FIFO, a socket, a
// folder or a device stays as it was, the write is refused with what it is, no temporary file is
// left, and clearing an earlier run's files leaves it too.
TEST(OutputFolderTest, WhatIsNoRegularFileIsNeitherReplacedNorRemoved)
{
	testfiles::TempDir dir;
	OutputFolder out;
	std::string error;
	ASSERT_TRUE(out.Open(dir.Path(), &error)) << error;
	const struct
	{
		const char* name;
		mode_t type;
		const char* kind;
	} cases[] = {
		{"frame_0000.obj", S_IFIFO, "a FIFO (named pipe)"},
		{"frame_0001.ply", S_IFSOCK, "a socket"},
		{"frame_0002.obj", S_IFDIR, "a folder"},
		{"scene.sorv", S_IFCHR, "a character device"}, // the superuser's
	};
	Int32 made = 0;
	for (const auto& c : cases)
	{
		const std::string path = dir.Path() + "/" + c.name;
		if (!hosttest::MakeNode(path, c.type))
		{
			EXPECT_EQ(c.type, S_IFCHR) << c.name << ": " << std::strerror(errno);
			continue;
		}
		++made;
		const hosttest::NodeKind before = hosttest::KindAt(path);
		EXPECT_EQ(before.type, c.type);
		error.clear();
		EXPECT_FALSE(out.WriteFile(c.name, "results\n", &error)) << c.name;
		EXPECT_EQ(error, "cannot write " + path + ": it is " + c.kind + ", not a regular file (left as it is)");
		EXPECT_EQ(hosttest::KindAt(path), before) << c.name;
	}
	EXPECT_EQ(out.RemoveEarlierFiles("scene.sorv"), 0);
	Int32 entries = 0;
	for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
	{
		++entries;
		EXPECT_NE(e.path().filename().string()[0], '.') << e.path(); // no temporary file
	}
	EXPECT_EQ(entries, made);
}

// What comes under the name while the file is written is looked at again right before the
// rename, and kept as well.
TEST(OutputFolderTest, WhatAppearsWhileWritingIsKeptToo)
{
	testfiles::TempDir dir;
	OutputFolder out;
	std::string error;
	ASSERT_TRUE(out.Open(dir.Path(), &error)) << error;
	const std::string path = dir.Path() + "/scene.sorv";
	const Bool written = out.WriteWith(
		"scene.sorv",
		[&](int fd, std::string* why) {
			EXPECT_TRUE(hosttest::MakeNode(path, S_IFIFO));
			return sorvanehost::WriteAllAt(fd, "scene", 5, 0, why);
		},
		&error);
	EXPECT_FALSE(written);
	EXPECT_EQ(error, "cannot write " + path + ": it is a FIFO (named pipe), not a regular file (left as it is)");
	EXPECT_EQ(hosttest::KindAt(path).type, S_IFIFO);
	EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()), 1);
}

// What the system refuses comes back as a message with its reason; nothing is thrown.
TEST(OutputFolderTest, FolderErrorsAreReportedNotThrown)
{
	testfiles::TempDir dir;
	testfiles::WriteFile(dir.Path() + "/file", "x");
	ASSERT_EQ(symlink("loop", (dir.Path() + "/loop").c_str()), 0);
	std::filesystem::create_directory(dir.Path() + "/locked");
	chmod((dir.Path() + "/locked").c_str(), 0);
	struct Case
	{
		std::string path;
		const char* reason;
	};
	std::vector<Case> cases = {
		{dir.Path() + "/" + std::string(300, 'n'), "File name too long"},
		{dir.Path() + "/loop/out", "Too many levels of symbolic links"},
		{dir.Path() + "/file/out", "Not a directory"},
	};
	if (geteuid() != 0) // permissions do not hold a superuser back
		cases.push_back({dir.Path() + "/locked/out", "Permission denied"});
	for (const Case& c : cases)
	{
		OutputFolder out;
		std::string error;
		EXPECT_FALSE(out.Open(c.path, &error)) << c.path;
		EXPECT_NE(error.find("cannot make the output folder " + c.path + ": " + c.reason), std::string::npos) << error;
	}
	chmod((dir.Path() + "/locked").c_str(), 0700);
}

TEST(RunArguments, ValuesReachTheOptions)
{
	RunOptions o;
	std::string error;
	ASSERT_TRUE(ParseRunArgs({"--solver", "flip", "--set", "A=1", "--frames", "0", "--cell-size", "2.5", "--out", "x/y", "--scene", "in.sorv",
								 "--verbose", "--set", "B==x="},
		&o, &error))
		<< error;
	ASSERT_EQ(o.settings.parameters.size(), 2u);
	EXPECT_EQ(o.settings.parameters[0].name, "A");
	EXPECT_EQ(o.settings.parameters[0].value, "1");
	EXPECT_EQ(o.settings.parameters[1].name, "B");
	EXPECT_EQ(o.settings.parameters[1].value, "=x=");
	EXPECT_EQ(o.settings.solver, 1106);
	EXPECT_EQ(o.settings.frames, 0);
	EXPECT_EQ(o.settings.cellSize, 2.5);
	EXPECT_EQ(o.outDir, "x/y");
	EXPECT_EQ(o.scenePath, "in.sorv");
	EXPECT_TRUE(o.verbose);

	RunOptions d;
	ASSERT_TRUE(ParseRunArgs({}, &d, &error));
	EXPECT_TRUE(d.settings.IsEmpty());
	EXPECT_EQ(d.outDir, "sorvane-out");
	const char* names[] = {"levelset", "smoke", "sph", "pcisph", "pic", "flip", "apic"};
	for (Int32 k = 0; k < 7; ++k)
	{
		Int32 v = 0;
		EXPECT_TRUE(ParseSolver(names[k], &v));
		EXPECT_EQ(v, 1101 + k);
		EXPECT_EQ(SolverName(1101 + k), names[k]);
	}
}
