// Resetting the host between tests.
#include "internal.h"

namespace sorvanehost
{

void ResetCapture()
{
	ClearEvents();
	ClearContractLog();
	ClearFaults();
	ClearBreakHook();
}

} // namespace sorvanehost
