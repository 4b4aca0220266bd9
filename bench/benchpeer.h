#pragma once
// The CPU a peer tool's command line takes, for benchmarks that print their
// figures beside it.
#include <algorithm>
#include <string>

#include "benchclock.h"
#include "testing/rigenv.h"

// The least CPU of five runs of a command line (the machine is shared).
inline double LeastCpu(const std::string& cmd) {
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
        const double c0 = CpuChildren();
        rig::Shell(cmd);
        best = std::min(best, CpuChildren() - c0);
    }
    return best;
}
