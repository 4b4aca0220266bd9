#pragma once
// The threads of a process as the kernel lists them (/proc/PID/task).
#include <sys/types.h>

#include <string>
#include <vector>

namespace rig {

// The ids of pid's threads (0: this process), in no order.
std::vector<pid_t> ThreadIds(pid_t pid = 0);
// How many threads pid has (0: this process).
int ThreadCount(pid_t pid = 0);
// This process's thread count once it is want, or what it is after ms: a
// joined thread may stay listed for a moment after its join returned.
int ThreadCountSettled(int want, int ms = 5000);
// pid's thread count (0: this process) once it has held still for holdMs, or
// what it is after ms: threads of earlier work may still be on their way out.
int ThreadCountStill(int holdMs = 200, int ms = 5000, pid_t pid = 0);
// CPU time one thread of pid (0: this process) has used, in ns.
double ThreadCpuNs(pid_t tid, pid_t pid = 0);
// The text of one of the thread's files (/proc/PID/task/TID/<file>: "comm",
// "status", ...); "" when the thread has gone.
std::string ThreadFile(pid_t tid, const char* file, pid_t pid = 0);

}  // namespace rig
