#pragma once
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "platform/module.h"
#include "testing/child.h"
#include "zep/zeptypes.h"

// A second Zep process of a test: a program beside the test's own, started
// with pipes on its standard input and output; it prints "port N" (its node
// server) when ready and runs until its standard input closes or it is killed.
class ZepPeerProcess {
public:
    explicit ZepPeerProcess(const char* program = "zep_node_peer", const char* cwd = nullptr) {
        rig::TChildSpec spec;
        spec.argv = {BinDir() + program};
        if (cwd) spec.cwd = cwd;
        spec.pipeIn = spec.pipeOut = true;
        spec.stopSignal = SIGKILL;
        EXPECT_TRUE(m_proc.Start(spec)) << spec.argv[0];
        // Read lines until "port N".
        for (std::string line; m_proc.ReadLine(&line, 60000);) {
            unsigned p = 0;
            if (std::sscanf(line.c_str(), "port %u", &p) == 1) {
                port = static_cast<u16>(p);
                break;
            }
        }
    }
    void Kill() { m_proc.Stop(SIGKILL); }
    static std::string BinDir() { return plat::ProgramFolder(); }
    u16 port = 0;

private:
    rig::Child m_proc;
};
