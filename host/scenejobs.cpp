// Scenes for the headless host.
#include "scenejobs.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "meshfiles.h"
#include "sorvane_harness.h"

namespace sorvanecli
{

namespace
{

struct SolverEntry
{
	const char* name;
	Int32 value;
};
constexpr SolverEntry kSolvers[] = {
	{"levelset", 1101}, {"smoke", 1102}, {"sph", 1103}, {"pcisph", 1104}, {"pic", 1105}, {"flip", 1106}, {"apic", 1107},
};

// No cache of a file can hold more objects than this (every stored object takes bytes).
constexpr Int32 kMaxProbedFrames = 50'000'000;

std::string Number(Float v)
{
	char buf[32];
	const auto r = std::to_chars(buf, buf + sizeof(buf), v);
	return std::string(buf, r.ptr);
}

Bool ParseInt(const std::string& s, Int64* out)
{
	if (s.empty())
		return false;
	const auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
	return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

Bool ParseFloat(const std::string& s, Float* out)
{
	if (s.empty())
		return false;
	const auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
	return r.ec == std::errc() && r.ptr == s.data() + s.size() && std::isfinite(*out);
}

void CollectFluids(BaseObject* op, std::vector<BaseObject*>& out)
{
	for (; op; op = op->GetNext())
	{
		if (op->GetType() == kFluidId)
			out.push_back(op);
		CollectFluids(op->GetDown(), out);
	}
}

BaseObject* FindFirst(BaseObject* op, Int32 type)
{
	for (; op; op = op->GetNext())
	{
		if (op->GetType() == type)
			return op;
		if (BaseObject* found = FindFirst(op->GetDown(), type))
			return found;
	}
	return nullptr;
}

// Cells along one axis of a domain size, or -1 for nonsense.
Float AxisCells(Float size, Float cell)
{
	if (!std::isfinite(size) || size < 0.0)
		return -1.0;
	return std::ceil(size / cell);
}

} // namespace

Bool ParseSolver(const std::string& name, Int32* value)
{
	for (const SolverEntry& s : kSolvers)
		if (name == s.name)
		{
			*value = s.value;
			return true;
		}
	return false;
}

std::string SolverName(Int32 value)
{
	for (const SolverEntry& s : kSolvers)
		if (value == s.value)
			return s.name;
	return "unknown";
}

Bool IsParticleSolver(Int32 value)
{
	return value >= kSolverSph && value <= kSolverApic;
}

Int32 ParseSceneOption(const std::vector<std::string>& args, size_t& i, SceneSettings* settings, std::string* error)
{
	const std::string& a = args[i];
	if (a != "--solver" && a != "--frames" && a != "--cell-size")
		return 0;
	if (i + 1 >= args.size())
	{
		*error = a + " needs a value";
		return -1;
	}
	const std::string& v = args[i + 1];
	if (a == "--solver")
	{
		Int32 s = 0;
		if (!ParseSolver(v, &s))
		{
			*error = "unknown solver \"" + v + "\" (levelset, smoke, sph, pcisph, pic, flip or apic)";
			return -1;
		}
		settings->solver = s;
	}
	else if (a == "--frames")
	{
		Int64 n = 0;
		if (!ParseInt(v, &n) || n < 0 || n > kMaxFrames)
		{
			*error = "--frames takes a whole number from 0 to " + std::to_string(kMaxFrames) + ", not \"" + v + "\"";
			return -1;
		}
		settings->frames = static_cast<Int32>(n);
	}
	else
	{
		Float c = 0.0;
		if (!ParseFloat(v, &c) || c < kMinCellSize || c > 1.0e6)
		{
			*error = "--cell-size takes a length in centimetres from " + Number(kMinCellSize) + " to 1e6, not \"" + v + "\"";
			return -1;
		}
		settings->cellSize = c;
	}
	i += 1;
	return 1;
}

BaseDocument* BuildDefaultScene(std::string* error)
{
	sorvanehost::PluginRecord rec;
	if (!sorvanehost::FindPlugin(kNewSceneCommand, &rec) || rec.kind != sorvanehost::PLUGINKIND::COMMAND)
	{
		*error = "the module registered no \"New Scene\" command (" + std::to_string(kNewSceneCommand) + ")";
		return nullptr;
	}
	BaseDocument* doc = BaseDocument::Alloc();
	if (!doc)
	{
		*error = "cannot make a document";
		return nullptr;
	}
	doc->SetFps(kDefaultFps);
	sorvanehost::ExecuteCommand(kNewSceneCommand, doc);
	BaseObject* scene = doc->GetFirstObject();
	BaseObject* emitter = FindFirst(scene, kEmitterId);
	if (!emitter || FindFluids(doc).empty())
	{
		*error = "\"New Scene\" made no Fluid and Emitter";
		BaseDocument::Free(doc);
		return nullptr;
	}
	BaseObject* sphere = BaseObject::Alloc(Osphere);
	if (!sphere)
	{
		*error = "cannot make the Sphere object";
		BaseDocument::Free(doc);
		return nullptr;
	}
	sphere->SetName("Sphere");
	sphere->SetParameter(DescID(PRIM_SPHERE_RAD), GeData(Float(15.0)), DESCFLAGS_SET::NONE);
	sphere->SetAbsPos(Vector(50.0, 75.0, 50.0));
	doc->InsertObject(sphere, nullptr, scene);
	GeData link;
	link.SetBaseList2D(sphere);
	sorvaneharness::SetParam(emitter, kEmitterSource, link);
	return doc;
}

BaseDocument* LoadScene(const std::string& path, std::string* error, std::string* warnings)
{
	std::string why;
	BaseDocument* doc = sorvanehost::LoadDocumentFile(path, &why);
	if (!doc)
	{
		*error = "cannot load " + path + ": " + (why.empty() ? std::string("not a scene file") : why);
		return nullptr;
	}
	if (warnings)
		*warnings = why;
	return doc;
}

Bool SaveScene(BaseDocument* doc, const std::string& path, std::string* error)
{
	std::vector<UChar> bytes;
	std::string why;
	if (!sorvanehost::SaveDocument(doc, &bytes, &why))
	{
		*error = "cannot save the scene: " + why;
		return false;
	}
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	if (!f || !f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())) || !f.flush())
	{
		*error = "cannot write " + path;
		return false;
	}
	return true;
}

std::vector<BaseObject*> FindFluids(BaseDocument* doc)
{
	std::vector<BaseObject*> out;
	if (doc)
		CollectFluids(doc->GetFirstObject(), out);
	return out;
}

Bool ApplySettings(BaseObject* fluid, const SceneSettings& settings, std::string* error)
{
	if (settings.solver)
		sorvaneharness::SetParam(fluid, kFluidSolver, GeData(*settings.solver));
	if (settings.frames)
		sorvaneharness::SetParam(fluid, kFluidFrameCount, GeData(*settings.frames));
	if (settings.cellSize)
		sorvaneharness::SetParam(fluid, kFluidCellSize, GeData(*settings.cellSize));
	return CheckRunSettings(fluid, error);
}

Bool CheckRunSettings(BaseObject* fluid, std::string* error)
{
	const BaseContainer* bc = fluid->GetDataInstance();
	const Int32 frames = bc->GetInt32(kFluidFrameCount, 0);
	const Int32 solver = bc->GetInt32(kFluidSolver, 0);
	if (frames < 0 || frames > kMaxFrames)
	{
		*error = "the Fluid's frame count " + std::to_string(frames) + " is outside 0 to " + std::to_string(kMaxFrames);
		return false;
	}
	if (SolverName(solver) == "unknown")
	{
		*error = "the Fluid's solver value " + std::to_string(solver) + " is none of 1101 to 1107";
		return false;
	}
	if (solver == kSolverSmoke)
		return true; // a fixed set-up of its own
	Float size[3];
	for (Int32 k = 0; k < 3; ++k)
		size[k] = bc->GetFloat(kFluidDomainX + k, 0.0);
	Float step = 0.0;
	std::string what;
	if (solver == kSolverSph || solver == kSolverPciSph)
	{
		const Float spacing = bc->GetFloat(kFluidSphSpacing, 0.0); // metres
		if (!std::isfinite(spacing) || spacing <= 0.0)
		{
			*error = "the Fluid's SPH target spacing " + Number(spacing) + " m is not a positive length";
			return false;
		}
		step = spacing * 100.0;
		what = "particle lattice";
	}
	else
	{
		step = bc->GetFloat(kFluidCellSize, 0.0);
		if (!std::isfinite(step) || step < kMinCellSize)
		{
			*error = "the Fluid's cell size " + Number(step) + " cm is below " + Number(kMinCellSize) + " cm";
			return false;
		}
		what = "grid";
	}
	Float cells = 1.0;
	std::string dims;
	for (Int32 k = 0; k < 3; ++k)
	{
		const Float n = AxisCells(size[k], step);
		if (n < 0.0)
		{
			*error = "the Fluid's domain size " + Number(size[k]) + " cm is not a length";
			return false;
		}
		cells *= n;
		if (k > 0)
			dims += 'x';
		dims += Number(n);
	}
	if (cells > static_cast<Float>(kMaxGridCells))
	{
		*error = "the " + what + " of " + dims + " cells is too large (at most " + std::to_string(kMaxGridCells) +
			" cells); choose a larger " + (what == "grid" ? "--cell-size" : "SPH target spacing") + " or a smaller domain";
		return false;
	}
	return true;
}

Int32 ForEachCachedFrame(BaseObject* fluid, const std::function<Bool(Int32, const PolygonObject&)>& visit)
{
	BaseDocument* doc = fluid ? fluid->GetDocument() : nullptr;
	if (!doc)
		return 0;
	const BaseTime saved = doc->GetTime();
	const Float fps = static_cast<Float>(doc->GetFps());
	Int32 count = 0;
	for (Int32 f = 0; f < kMaxProbedFrames; ++f)
	{
		doc->SetTime(BaseTime(static_cast<Float>(f), fps));
		BaseObject* out = sorvanehost::Evaluate(fluid);
		if (!out || out->GetType() != Opolygon)
			break;
		++count;
		if (!visit(f, *static_cast<const PolygonObject*>(out)))
			break;
	}
	doc->SetTime(saved);
	return count;
}

std::string DescribeDocument(BaseDocument* doc)
{
	std::string out;
	char line[256];
	std::snprintf(line, sizeof(line), "frame rate: %d fps\n", static_cast<int>(doc->GetFps()));
	out += line;
	out += "object tree:\n";
	const std::string tree = sorvaneharness::FormatTree(doc);
	size_t start = 0;
	while (start < tree.size())
	{
		const size_t end = tree.find('\n', start);
		out += "  " + tree.substr(start, end == std::string::npos ? std::string::npos : end - start) + "\n";
		if (end == std::string::npos)
			break;
		start = end + 1;
	}
	if (tree.empty())
		out += "  (empty)\n";
	for (BaseObject* fluid : FindFluids(doc))
	{
		const BaseContainer* bc = fluid->GetDataInstance();
		const Int32 solver = bc->GetInt32(kFluidSolver, 0);
		std::snprintf(line, sizeof(line), "Fluid \"%s\": solver %s (%d), frame count %d, cell size %s cm\n",
			fluid->GetName().GetStd().c_str(), SolverName(solver).c_str(), static_cast<int>(solver),
			static_cast<int>(bc->GetInt32(kFluidFrameCount, 0)), Number(bc->GetFloat(kFluidCellSize, 0.0)).c_str());
		out += line;
		std::string frames;
		const Int32 n = ForEachCachedFrame(fluid, [&](Int32 f, const PolygonObject& op) {
			const Int32 points = op.GetPointCount();
			const Int32 polygons = op.GetPolygonCount();
			const std::span<const CPolygon> polys(op.GetPolygonR(), static_cast<size_t>(polygons));
			const Bool cloud = ChooseFormat(points, polys, IsParticleSolver(solver)) == FrameFormat::PLY;
			std::snprintf(line, sizeof(line), "    frame %d: %d points, %d polygons%s\n", static_cast<int>(f), static_cast<int>(points),
				static_cast<int>(polygons), cloud ? " (point cloud)" : "");
			frames += line;
			return true;
		});
		out += "  cached frames: " + std::to_string(n) + "\n" + frames;
	}
	return out;
}

} // namespace sorvanecli
