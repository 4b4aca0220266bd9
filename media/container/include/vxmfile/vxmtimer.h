#pragma once
// Start and stop of the container library's file timer: one thread that paces
// every file reader. The player library calls the start from its start-up and
// the stop from its clean-up. Both are counted: the thread runs from the first
// start to the last stop. The first start also brings up the ASF library's
// timer, the last stop takes it down. Safe to call from any thread.
#include "zep/zeptypes.h"

// TRUE when the timer thread runs after the call; FALSE when the first start
// failed (no free wake port 20900-20949, no socket or no memory), which leaves
// the count at 0.
BOOL32 VxmTimerThreadStart();
// The last stop ends the thread and waits a bounded time for it to finish.
// Further stops leave the count at 0.
void VxmTimerThreadStop();
