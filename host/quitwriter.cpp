// Quitting at once during a run.
#include "quitwriter.h"

#include <unistd.h>

#include <cstdio>

#include "meshfiles.h"
#include "runjob.h"

namespace sorvanecli
{

QuitWriter::QuitWriter(BaseDocument* doc, BaseObject* fluid, OutputFolder& out, Int32 frames)
	: _doc(doc), _fluid(fluid), _out(out), _frames(frames), _listener([this](int signal) { Quit(signal); })
{
}

void QuitWriter::BeginWriting()
{
	std::unique_lock<std::mutex> lock(_mutex);
	if (_phase == PHASE::QUITTING)
		_changed.wait(lock, [] { return false; }); // the listener ends the process
	_phase = PHASE::WRITING;
}

void QuitWriter::EndWriting()
{
	int signal = 0;
	{
		std::lock_guard<std::mutex> lock(_mutex);
		_phase = PHASE::DONE;
		signal = _quitSignal;
	}
	if (signal != 0)
	{
		std::fflush(stdout);
		std::fflush(stderr);
		_exit(128 + signal);
	}
}

void QuitWriter::Quit(int signal)
{
	{
		std::lock_guard<std::mutex> lock(_mutex);
		switch (_phase)
		{
			case PHASE::SIMULATING: _phase = PHASE::QUITTING; break;
			case PHASE::WRITING:
				// The run's thread is writing the results; what is left after them is nothing
				// worth waiting for.
				_quitSignal = signal;
				std::fprintf(stderr, "sorvane-host: quitting once the stored frames and the scene file are written\n");
				return;
			case PHASE::QUITTING:
			case PHASE::DONE:
				std::fflush(stdout);
				_exit(128 + signal);
		}
	}
	WriteAndEnd(signal);
}

void QuitWriter::WriteAndEnd(int signal)
{
	// The run's thread waits for the simulation or for the frame in progress and touches
	// neither the document nor the folder until the process ends; the workers only read the
	// document and append to the Fluid's cache under its lock. So the document is saved as it
	// stands, its frame files written in the same pass under that lock: the frames that arrive
	// meanwhile are in neither.
	std::fprintf(stderr, "sorvane-host: writing the stored frames and the scene file\n");
	const RunResults results = WriteResults(_doc, _fluid, _out);
	std::printf("summary (quit at once):\n");
	std::printf("  frames stored:  %d of %d\n", static_cast<int>(results.frames.frames), static_cast<int>(_frames));
	PrintWritten(results, _out.GetPath());
	const int first = StopSignal();
	std::printf("  stopped:        by %s, then quit at once by %s; the frame in progress was abandoned\n", StopSignalName(first != 0 ? first : signal),
		StopSignalName(signal));
	std::fflush(stdout);
	std::fflush(stderr);
	_exit(128 + signal);
}

} // namespace sorvanecli
