#pragma once
// A child process of a test or a benchmark: started from an argv with an
// environment, a folder and standard streams of the test's choosing, waited
// for with a deadline, and always ended and reaped with its owner.
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.h"

namespace rig {

struct TChildSpec {
    // argv[0] is searched in PATH when it holds no '/'.
    std::vector<std::string> argv;
    // Changes to the test's own environment: "NAME=value" sets NAME, "NAME"
    // drops it, "PREFIX*" drops every name that starts with PREFIX.
    std::vector<std::string> env;
    // The folder it runs in; "" for the test's own.
    std::string cwd;
    // Standard output and error both go to this file, made afresh; "" leaves
    // them the test's.
    std::string outFile;
    // Standard input from a pipe the test writes (Write, CloseIn).
    bool pipeIn = false;
    // Standard output into a pipe the test reads (ReadLine, ReadAll); standard
    // error stays the test's unless pipeErr or outFile take it.
    bool pipeOut = false;
    // Standard error into a pipe of its own the test reads (ReadErrLine,
    // ReadAllErr), also beside outFile or terminal, which then keep only
    // standard output.
    bool pipeErr = false;
    // Standard input, output and error on a pseudo-terminal whose master the
    // test reads and writes; the child leads a session of its own.
    bool terminal = false;
    // What the owner ends a still-running child with (SIGKILL follows when it
    // has not ended 10 s later).
    int stopSignal = SIGTERM;
};

class Child {
public:
    // What Wait returns while the child still runs at the deadline.
    static constexpr int kRunning = -1;

    Child() = default;
    ~Child() { Stop(m_stopSignal); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // False when it could not be started (the program missing included).
    bool Start(const TChildSpec& spec);
    bool Start(const std::vector<std::string>& argv);
    // A forked copy of this process that runs body and exits with what it
    // returns (spec.argv and spec.env unused). body runs beside none of the
    // test's other threads: it must not wait for them or their locks.
    bool Fork(const TChildSpec& spec, const std::function<int()>& body);

    // The child's pid while it has not been reaped, else -1.
    pid_t Pid() const { return m_pid; }
    // Reaps it when it has ended.
    bool Running();
    // Waits up to ms (< 0: without end) for it to end: its wait status, or
    // nothing while it still runs.
    std::optional<int> WaitStatus(int ms = -1);
    // Its exit code, 1000 + the signal that ended it, kRunning, or 127 when
    // it was never started.
    int Wait(int ms = -1);
    // Waits without end; what Wait returns, and in *pUsage the CPU time and
    // other resources the child used (zeroed if it was reaped before).
    int WaitUsage(rusage* pUsage);
    // Sends sig unless it has ended, gives it graceMs to end, then kills it;
    // reaps it either way.
    void Stop(int sig = SIGTERM, int graceMs = 10000);
    // The wait status it ended with (valid once reaped; -1 before).
    int Status() const { return m_status; }

    // Standard input through the pipe or the terminal.
    bool Write(const std::string& bytes);
    void CloseIn() { m_in.Reset(); }
    // The read end of the output pipe or the terminal's master.
    int OutFd() const { return m_out.fd.Get(); }
    // The next line (without its newline) within ms; false at end of output
    // or at the deadline.
    bool ReadLine(std::string* line, int ms = 10000);
    // Everything up to the end of its output.
    std::string ReadAll();
    // The same for the standard error pipe.
    bool ReadErrLine(std::string* line, int ms = 10000);
    std::string ReadAllErr();

private:
    // The child's ends of its pipes, or its terminal's name.
    struct TChildEnds {
        plat::Fd in, out, err;
        std::string slave;
    };
    // A stream the test reads: the read end and what was read from it but
    // not yet handed out as a line.
    struct TReadEnd {
        plat::Fd fd;
        std::string pending;
    };
    // Ends what this owner still runs and makes the streams spec asks for.
    bool Prepare(const TChildSpec& spec, TChildEnds* ends);
    // Takes the new child's pid (<= 0: none started).
    bool Started(pid_t pid);
    // Appends what came on r within ms; false at end of output.
    static bool Fill(TReadEnd& r, int ms);
    static bool ReadLineOf(TReadEnd& r, std::string* line, int ms);
    static std::string ReadAllOf(TReadEnd& r);
    bool WriteAll(const std::string& bytes);
    void Reap(int status);

    pid_t m_pid = -1;
    int m_status = -1;
    int m_stopSignal = SIGTERM;
    plat::Fd m_in;
    TReadEnd m_out;
    TReadEnd m_err;
};

// In a forked child (Child::Fork) that runs as root: becomes the unprivileged
// user nobody (uid and gid 65534, no supplementary groups). False when that
// failed.
bool BecomeNobody();

// Runs argv to its end: its standard output, and in *pCode what Wait returns
// (127 when it could not be started).
std::string RunArgv(const std::vector<std::string>& argv, int* pCode = nullptr);

// Runs body in a forked copy of this process (as Child::Fork) for up to ms:
// its standard output and error together, and in *pCode what Wait returns
// (a child still running at the deadline is killed).
std::string RunForked(const std::function<int()>& body, int* pCode, int ms = 20000);

}  // namespace rig
