// Scenes for the headless host: the default simulation scene, settings from the command line,
// scene files, and the cached frames of a Fluid as the host sees them (through its output).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "c4d.h"

namespace sorvanecli
{

// Plugin ids and parameters the host sets as a user would (the module's own values).
constexpr Int32 kFluidId = 1040956;
constexpr Int32 kEmitterId = 1041037;
constexpr Int32 kNewSceneCommand = 1041044;
constexpr Int32 kFluidSimulate = 1002;    // button
constexpr Int32 kFluidStop = 1003;        // button
constexpr Int32 kFluidFrameCount = 1005;  // Int32
constexpr Int32 kFluidSolver = 1100;      // Int32, 1101..1107
constexpr Int32 kFluidDomainX = 2001;     // Float, cm
constexpr Int32 kFluidCellSize = 2004;    // Float, cm
constexpr Int32 kFluidSphSpacing = 5102;  // Float, metres
constexpr Int32 kFluidDontSaveCache = 5300; // Int32 flag: no frames in scene files
constexpr Int32 kEmitterSource = 1200;    // link

constexpr Int32 kSolverLevelSet = 1101;
constexpr Int32 kSolverSmoke = 1102;
constexpr Int32 kSolverSph = 1103;
constexpr Int32 kSolverPciSph = 1104;
constexpr Int32 kSolverApic = 1107;

constexpr Int32 kDefaultFps = 30;
constexpr Int32 kMaxFrames = 10000;
constexpr Int64 kMaxGridCells = Int64(256) * 256 * 256;
constexpr Float kMinCellSize = 0.01; // cm, as the Fluid's description allows
constexpr Float kMaxCellSize = 1.0e6; // cm (10 km): a single cell past any domain

// "levelset" -> 1101, ... "apic" -> 1107; false for another name.
Bool ParseSolver(const std::string& name, Int32* value);
// The name of a solver value ("levelset" ...), or "unknown".
std::string SolverName(Int32 value);
// The solvers whose frames are point clouds (SPH, PCISPH, PIC, FLIP, APIC).
Bool IsParticleSolver(Int32 value);

// One --set NAME=VALUE as typed: a Fluid parameter by its description name.
struct ParameterSetting
{
	std::string name;
	std::string value;
};

// Settings given on the command line; unset ones keep what the scene holds.
struct SceneSettings
{
	std::optional<Int32> solver;
	std::optional<Int32> frames;
	std::optional<Float> cellSize; // cm
	std::vector<ParameterSetting> parameters; // --set, applied after the options above, in order

	Bool IsEmpty() const { return !solver && !frames && !cellSize && parameters.empty(); }
};

// Parses one scene option (--solver, --frames, --cell-size, --set) with its value at args[i + 1];
// answers 1 when it took the option and its value (i moves past them), 0 when the option is not
// a scene option, -1 with a reason on a bad or missing value.
Int32 ParseSceneOption(const std::vector<std::string>& args, size_t& i, SceneSettings* settings, std::string* error);

// A --set checked against the Fluid's description: the parameter and the value in its type,
// clamped to the description's bounds as the attribute manager clamps what a user types (note
// then says so).
struct ResolvedParameter
{
	Int32 id = 0;
	std::string name;
	GeData value;
	std::string note;
};

enum class RESOLVE
{
	OK,
	USAGE,          // an unknown name or a value of the wrong type
	NO_DESCRIPTION, // the module registered no Fluid description to check against
};

// Resolves every --set against the registered Fluid's description; a reason unless OK.
RESOLVE ResolveParameters(const std::vector<ParameterSetting>& settings, std::vector<ResolvedParameter>* resolved,
	std::string* error);
// The same for a command: prints the notes (stdout) or the reason (stderr) and answers the exit
// status, 0 when every --set resolved, 2 for a usage error, 1 without a description.
int ResolveForCommand(const char* command, const SceneSettings& settings, std::vector<ResolvedParameter>* resolved);

// Prints the reason of a failed resolution for a command (stderr) and answers the exit status:
// 0 for OK, 2 for a usage error, 1 without a description.
int ReportResolve(const char* command, RESOLVE result, const std::string& error);

// The Fluid buttons that --press names, by their description names, as ids in order.
// SORVANEFLUID_SIMULATE is refused: run presses it itself.
RESOLVE ResolveButtons(const std::vector<std::string>& names, std::vector<Int32>* ids, std::string* error);

// Gives a document the Thinking Particles master system (a scene hook) that the host gives every
// document while the library is installed; a document that has one keeps it.
void GiveParticleMaster(BaseDocument* doc);

// The scene the run starts from when no file is given: a new document at 30 fps, "New Scene",
// and a Sphere (radius 15 cm at (50, 75, 50) cm) set as the Emitter's source. Null with a reason.
BaseDocument* BuildDefaultScene(std::string* error);
// A scene file; null with a reason for a missing, truncated, corrupt or foreign file. warnings
// gets what the loader left out of a file it could read.
BaseDocument* LoadScene(const std::string& path, std::string* error, std::string* warnings = nullptr);

// The Fluids of a document in tree order.
std::vector<BaseObject*> FindFluids(BaseDocument* doc);
// Writes the given settings, then the resolved --set parameters, into the Fluid as the attribute
// manager does, then checks the Fluid's settings for a run a machine can hold. False with a
// reason.
Bool ApplySettings(BaseObject* fluid, const SceneSettings& settings, std::string* error,
	const std::vector<ResolvedParameter>& parameters = {});
Bool CheckRunSettings(BaseObject* fluid, std::string* error);

// What the run says of the Fluid's grid.
struct GridInfo
{
	std::string text;   // "cell size 2 cm (50x50x50 cells)", "its own fixed grid" (smoke),
	                    // "particle spacing 0.02 m" (SPH, PCISPH)
	std::string cells;  // "50x50x50 cells" (the grid solvers)
	Bool empty = false; // an axis without a cell: the simulation steps nothing, every frame is empty
	std::string cause;  // for an empty grid: the setting that leaves it empty, and what to change
};
GridInfo DescribeGrid(BaseObject* fluid);

// The Fluid's cached frames as the host sees them: its output evaluated with the document time
// at frame 0, 1, ... until it is no polygon object. visit gets each frame (borrowed, valid while
// the cache is untouched) and may answer false to stop. Answers the number of frames visited;
// the document time is put back afterwards. The Fluid's document must not be changed by another
// thread meanwhile.
Int32 ForEachCachedFrame(BaseObject* fluid, const std::function<Bool(Int32 frame, const PolygonObject& object)>& visit);

// Plays the Fluid's cached frames as the host's timeline does: its output evaluated in its own
// document at frame 0, 1, ... (its particle group and render instances follow), ending on the
// last cached frame, which stays the current frame. Answers the number of frames.
Int32 PlayCachedFrames(BaseObject* fluid);

// The object tree of a document, its particle groups and Instance objects, then for each Fluid its solver, frame count setting and cached
// frames with their point and polygon counts.
std::string DescribeDocument(BaseDocument* doc);

} // namespace sorvanecli
