// Stop requests by signal: Ctrl-C (SIGINT), SIGTERM and SIGHUP ask the run to stop after the
// frame in progress and still write what was stored; a second one ends the process at once.
#pragma once

namespace sorvanecli
{

// Installs the handlers for the rest of the process. The run installs them before the module
// loads, so a stop asked for at any time is kept. A signal that was ignored when the program
// started stays ignored (nohup, a background job of a script). False when the system refused
// one.
bool InstallStopSignals();
// The signal that asked for a stop, or 0.
int StopSignal();
// Forgets a stop request (tests).
void ResetStopSignal();
// "Ctrl-C", "SIGTERM", "SIGHUP" (or "a signal").
const char* StopSignalName(int signal);

} // namespace sorvanecli
