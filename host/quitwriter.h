// Quitting at once during a run: the run's own thread may be waiting for the frame in progress,
// so the quit listener's thread writes what was stored and ends the process (see stopsignals.h).
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "c4d.h"
#include "stopsignals.h"

namespace sorvanecli
{

class OutputFolder;

class QuitWriter
{
public:
	// The run of the Fluid in doc (frames: its frame count) writes its results into out. Made
	// before the simulation starts; from then until BeginWriting the run's thread touches
	// neither the document nor the folder.
	QuitWriter(BaseDocument* doc, BaseObject* fluid, OutputFolder& out, Int32 frames);
	QuitWriter(const QuitWriter&) = delete;
	QuitWriter& operator=(const QuitWriter&) = delete;

	// The run's thread writes the results from here on. When a quit is writing them already,
	// waits for it to end the process: never returns then.
	void BeginWriting();
	// The results are written and told. A quit asked for meanwhile ends the process now (128 +
	// its signal); later ones end it at once.
	void EndWriting();

private:
	enum class PHASE
	{
		SIMULATING,
		QUITTING, // the listener writes; the run's thread waits in BeginWriting
		WRITING,
		DONE,
	};

	// On the listener's thread.
	void Quit(int signal);
	[[noreturn]] void WriteAndEnd(int signal);

	BaseDocument* const _doc;
	BaseObject* const _fluid;
	OutputFolder& _out;
	const Int32 _frames;
	std::mutex _mutex;
	std::condition_variable _changed;
	PHASE _phase = PHASE::SIMULATING; // guarded by _mutex
	int _quitSignal = 0;              // a quit asked for while WRITING; guarded by _mutex
	QuitListener _listener;           // last: it ends (and waits for its thread) first
};

} // namespace sorvanecli
