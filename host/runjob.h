// The main job of the headless host: simulate a Fluid, show the progress on the terminal, and
// write the scene file and every cached frame as a mesh or point file.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "scenejobs.h"

namespace sorvanecli
{

struct RunOptions
{
	SceneSettings settings;
	std::string outDir = "sorvane-out";
	std::string scenePath; // empty: the default scene
	Bool verbose = false;  // echo the module's log and console lines
	Bool quiet = false;    // no progress, only problems and the summary
	std::vector<std::string> presses; // Fluid buttons by description name, pressed after the run
	// How long the run waits for another frame once its threads have ended, when it cannot tell
	// whether more will come (a notice that could not be logged); stretched to a few times the
	// longest gap seen between two frames.
	std::chrono::milliseconds idleLimit = std::chrono::seconds(3);
};

// The scene file the run writes into its output folder.
constexpr const char* kRunSceneFile = "scene.sorv";

class OutputFolder;

struct ExportResult
{
	Int32 frames = 0;      // cached frames seen
	Int32 empty = 0;       // of them without a point
	Int32 written = 0;     // files written
	std::string first;     // first and last file name
	std::string last;
	std::string error;     // why writing stopped
};

// Writes every cached frame of the Fluid into the folder (frame_0000.obj / .ply ...), after
// removing the frame files and the scene file of an earlier run. The frames are read straight from
// the Fluid's cache, one at a time under its lock (it may run meanwhile; nothing is copied, and
// the document's time is not used). Writing stops at the first frame that cannot be written (a
// file the system refuses, or a frame with a non-finite coordinate: error names it); the frames
// are counted to the end.
ExportResult ExportFrames(BaseObject* fluid, OutputFolder& out);

// The frame files and the scene file of a run.
struct RunResults
{
	ExportResult frames;
	Bool sceneSaved = false;
	std::string sceneError; // why the scene file was not written
};

// Writes the frame files (as ExportFrames) and the scene file of doc into the folder in one pass
// over the Fluid's cache, under its lock: the scene file holds exactly the frames written as
// files, also while a run still appends. A Fluid that keeps its frames out of scene files gets
// them written on their own first; when the scene file cannot be written, so do the frames.
RunResults WriteResults(BaseDocument* doc, BaseObject* fluid, OutputFolder& out);

// The summary's lines of what was written: the frame files, a write failure, the scene file.
void PrintWritten(const RunResults& results, const std::string& folder);

// The arguments after "run"; false with a reason.
Bool ParseRunArgs(const std::vector<std::string>& args, RunOptions* options, std::string* error);

// Runs the job with the module started; answers the exit status: 0 done; 1 when the run ended
// early (a thread that could not start, the module's refusal or error, frames missing), the grid
// was empty or a file could not be written; 128 + the signal when a stop signal (Ctrl-C, SIGTERM,
// SIGHUP; see stopsignals.h) stopped it (what was stored is still written).
int RunJob(const RunOptions& options);

} // namespace sorvanecli
