#pragma once
// Hooks for the tests of Zep and of the programs built on it: the platform's
// pieces brought up without the whole of ZepInit, the log queue drained on
// demand, and the task registry asked by name. Not for the programs
// themselves.
#include "zep/zeptypes.h"

// Waits up to dwMs for the log task to have written everything queued; FALSE
// when it had not.
BOOL32 ZepLogWaitIdle(u32 dwMs);

// Brings up the memory pool, the timer stacks, the log task and the timer task
// as ZepInit does (with bEventNames also the system event names), without
// nodes or the console. FALSE when a step failed.
BOOL32 ZepTestPiecesUp(BOOL32 bEventNames);
// Stops and frees what ZepTestPiecesUp started. FALSE when the log task or the
// timer task was still registered 5 s after its stop.
BOOL32 ZepTestPiecesDown();
// Whether a task of that name is in the task registry now.
BOOL32 ZepTestTaskRegistered(const char* szName);
