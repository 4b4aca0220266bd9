#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/module.h"
#include "zep/zeptypes.h"

extern char** environ;

// A second Zep process of a test: a program beside the test's own, started
// with pipes on its standard input and output; it prints "port N" (its node
// server) when ready and runs until its standard input closes or it is killed.
class ZepPeerProcess {
public:
    explicit ZepPeerProcess(const char* program = "zep_node_peer", const char* cwd = nullptr) {
        int in[2], out[2];
        EXPECT_EQ(pipe(in), 0);
        EXPECT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        if (cwd) posix_spawn_file_actions_addchdir_np(&fa, cwd);
        std::string exe = BinDir() + program;
        char* argv[] = {exe.data(), nullptr};
        EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ), 0) << exe;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        stdinFd = in[1];
        // Read lines until "port N".
        FILE* f = fdopen(out[0], "r");
        char line[256];
        while (f && std::fgets(line, sizeof line, f)) {
            unsigned p = 0;
            if (std::sscanf(line, "port %u", &p) == 1) {
                port = static_cast<u16>(p);
                break;
            }
        }
        outFile = f;
    }
    ~ZepPeerProcess() {
        if (stdinFd >= 0) close(stdinFd);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (outFile) std::fclose(outFile);
    }
    void Kill() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    static std::string BinDir() { return plat::ProgramFolder(); }
    pid_t pid = -1;
    int stdinFd = -1;
    FILE* outFile = nullptr;
    u16 port = 0;
};

