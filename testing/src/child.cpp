/*
 * Runs child processes for tests, either a program started with posix_spawn or a function run in a
 * forked copy of this process, with optional pipes for its standard streams or a pseudo-terminal
 * for all three. Prepare makes each pair of ends, keeping the parent's side in the members and
 * handing the child's side to the caller's TChildEnds, which closes them once the child runs.
 * Started records the pid. Running, WaitStatus and WaitUsage reap the child and keep its raw wait
 * status in m_status, and Wait and WaitUsage turn that into a code with CodeOf. Reads go through
 * Fill, which buffers into the read end's pending text, and RunArgv and RunForked wrap one whole
 * run.
 */
#include "testing/child.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <functional>
#include <thread>

extern char** environ;

namespace rig {
namespace {

// The test's environment with the spec's changes.
std::vector<std::string> ChildEnv(const std::vector<std::string>& changes) {
    // Each change is applied in turn to a copy of the whole environment: "NAME=value" removes NAME
    // and appends the pair, "NAME" only removes it, and "PREFIX*" removes every variable whose
    // name starts with PREFIX, so "LC_*" drops LC_ALL and LC_CTYPE.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto& c : changes) {
        const auto eq = c.find('=');
        const bool prefix = eq == std::string::npos && !c.empty() && c.back() == '*';
        const std::string name = prefix ? c.substr(0, c.size() - 1) : c.substr(0, eq);
        std::erase_if(env, [&](const std::string& v) {
            const auto veq = v.find('=');
            const std::string vname = v.substr(0, veq);
            // rfind with position 0 matches only at the start, so it tests for the prefix.
            return prefix ? vname.rfind(name, 0) == 0 : vname == name;
        });
        if (eq != std::string::npos) env.push_back(c);
    }
    return env;
}

// The pointers point into v's own strings, so v must outlive the result and stay unchanged; the
// trailing null ends the list as exec requires.
std::vector<char*> CStrings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// posix_spawn's attribute and file action objects, destroyed with their scope.
struct TSpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t fa;
    TSpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&fa);
    }
    ~TSpawnSetup() {
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
    }
    TSpawnSetup(const TSpawnSetup&) = delete;
    TSpawnSetup& operator=(const TSpawnSetup&) = delete;
};

bool MakePipe(plat::Fd* r, plat::Fd* w) {
    int p[2];
    // Both ends are close-on-exec so that no other child inherits them; the child's dup2 onto 0, 1
    // or 2 makes copies that stay open across exec.
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    r->Reset(p[0]);
    w->Reset(p[1]);
    return true;
}

// A pseudo-terminal's master and the name of its slave.
bool MakeTerminal(plat::Fd* master, std::string* slave) {
    // O_NOCTTY keeps the test from taking the terminal as its own controlling one; grantpt and
    // unlockpt must succeed before the slave can be opened.
    master->Reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char name[128];
    return master->Valid() && ::grantpt(master->Get()) == 0 && ::unlockpt(master->Get()) == 0 &&
           ::ptsname_r(master->Get(), name, sizeof name) == 0 && (*slave = name, true);
}

// The child's side of a forked copy of this process: its standard streams
// and folder, then body; only calls that are safe between fork and exit.
[[noreturn]] void RunForked(const TChildSpec& spec, int childIn, int childOut, int childErr, const char* slave,
                            const std::function<int()>& body) {
    if (slave) {
        ::setsid();
        // Opened in a new session without O_NOCTTY, the slave becomes the controlling terminal.
        const int t = ::open(slave, O_RDWR);  // becomes the controlling terminal
        if (t < 0) ::_exit(127);
        ::dup2(t, 0);
        ::dup2(t, 1);
        ::dup2(t, 2);
        if (t > 2) ::close(t);
    } else {
        if (childIn >= 0) ::dup2(childIn, 0);
        if (childOut >= 0) ::dup2(childOut, 1);
        // An output file replaces both stdout and stderr, but a stderr pipe set up below still
        // takes fd 2 back.
        if (!spec.outFile.empty()) {
            const int f = ::open(spec.outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (f < 0) ::_exit(127);
            ::dup2(f, 1);
            ::dup2(f, 2);
        }
    }
    if (childErr >= 0) ::dup2(childErr, 2);
    // Any failure here exits with 127, so it shows up as that exit code.
    if (!spec.cwd.empty() && ::chdir(spec.cwd.c_str()) != 0) ::_exit(127);
    ::_exit(body());
}

// Exit code, 1000 + signal, or 127 when nothing is known of how it ended
// (never started, or reaped elsewhere).
int CodeOf(int status) {
    if (status < 0) return 127;
    // Exit 3 gives 3, and an end by SIGKILL (9) gives 1009.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

}  // namespace

bool Child::Start(const std::vector<std::string>& argv) {
    TChildSpec spec;
    spec.argv = argv;
    return Start(spec);
}

bool Child::Prepare(const TChildSpec& spec, TChildEnds* ends) {
    // An earlier child is stopped with its own stop signal before the spec's signal replaces it.
    Stop(m_stopSignal);
    m_in.Reset();
    m_out = {};
    m_err = {};
    m_status = -1;
    m_stopSignal = spec.stopSignal;
    if (spec.pipeErr && !MakePipe(&m_err.fd, &ends->err)) return false;
    if (spec.terminal) {
        if (!MakeTerminal(&m_out.fd, &ends->slave)) return false;
        // With a terminal, input and output share the master; a duplicate lets m_in and m_out be
        // closed on their own.
        m_in.Reset(::fcntl(m_out.fd.Get(), F_DUPFD_CLOEXEC, 0));
        return m_in.Valid();
    }
    return (!spec.pipeIn || MakePipe(&ends->in, &m_in)) && (!spec.pipeOut || MakePipe(&m_out.fd, &ends->out));
}

bool Child::Started(pid_t pid) {
    m_pid = pid;
    if (pid > 0) return true;
    // A failed start closes the parent's ends, so no fd of it stays open.
    m_in.Reset();
    m_out = {};
    m_err = {};
    return false;
}

bool Child::Start(const TChildSpec& spec) {
    // Closing the child's ends in this process is what lets a read of m_out see end of output once
    // the child exits.
    TChildEnds ends;  // the child's ends, closed here once it runs
    if (!Prepare(spec, &ends) || spec.argv.empty()) return Started(-1);

    TSpawnSetup s;
    // The child starts with no signal blocked and the usual dispositions,
    // whatever the test's threads have set.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // POSIX_SPAWN_SETSIGDEF resets only the signals listed here to their default action.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    posix_spawnattr_setsigmask(&s.attr, &none);
    posix_spawnattr_setsigdefault(&s.attr, &defaults);
    if (spec.terminal) {
        flags |= POSIX_SPAWN_SETSID;
        // Opened after the new session starts, the terminal becomes its
        // controlling one.
        posix_spawn_file_actions_addopen(&s.fa, 0, ends.slave.c_str(), O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&s.fa, 0, 1);
        posix_spawn_file_actions_adddup2(&s.fa, 0, 2);
    } else {
        if (ends.in.Valid()) posix_spawn_file_actions_adddup2(&s.fa, ends.in.Get(), 0);
        if (ends.out.Valid()) posix_spawn_file_actions_adddup2(&s.fa, ends.out.Get(), 1);
        if (!spec.outFile.empty()) {
            // The file is opened onto fd 1 after the pipe's dup2, so it takes the place of an
            // output pipe.
            posix_spawn_file_actions_addopen(&s.fa, 1, spec.outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            posix_spawn_file_actions_adddup2(&s.fa, 1, 2);
        }
    }
    if (ends.err.Valid()) posix_spawn_file_actions_adddup2(&s.fa, ends.err.Get(), 2);
    if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&s.fa, spec.cwd.c_str());
    posix_spawnattr_setflags(&s.attr, flags);

    std::vector<std::string> argv = spec.argv, env = ChildEnv(spec.env);
    const std::vector<char*> a = CStrings(argv), e = CStrings(env);
    // A name without a slash is looked up in PATH, as a shell would.
    const bool search = spec.argv[0].find('/') == std::string::npos;
    pid_t pid = -1;
    const int rc = search ? ::posix_spawnp(&pid, a[0], &s.fa, &s.attr, a.data(), e.data())
                          : ::posix_spawn(&pid, a[0], &s.fa, &s.attr, a.data(), e.data());
    return Started(rc == 0 ? pid : -1);
}

bool Child::Fork(const TChildSpec& spec, const std::function<int()>& body) {
    TChildEnds ends;
    if (!Prepare(spec, &ends)) return Started(-1);
    const pid_t pid = ::fork();
    // The forked child never returns from RunForked.
    if (pid == 0)
        RunForked(spec, ends.in.Get(), ends.out.Get(), ends.err.Get(), spec.terminal ? ends.slave.c_str() : nullptr,
                  body);
    return Started(pid);
}

void Child::Reap(int status) {
    m_status = status;
    m_pid = -1;
}

bool Child::Running() {
    if (m_pid <= 0) return false;
    int st = 0;
    const pid_t r = ::waitpid(m_pid, &st, WNOHANG);
    if (r == m_pid) Reap(st);
    else if (r < 0 && errno == ECHILD) Reap(-1);
    return m_pid > 0;
}

std::optional<int> Child::WaitStatus(int ms) {
    // With no live child this returns the stored status, -1 when none was ever reaped.
    if (m_pid <= 0) return m_status;
    if (ms < 0) {
        int st = 0;
        pid_t r;
        while ((r = ::waitpid(m_pid, &st, 0)) < 0 && errno == EINTR) {
        }
        Reap(r == m_pid ? st : -1);
        return m_status;
    }
    // The child is polled every 10 ms; nullopt at the deadline makes Wait return kRunning.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (!Running()) return m_status;
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int Child::Wait(int ms) {
    const auto st = WaitStatus(ms);
    return st ? CodeOf(*st) : kRunning;
}

int Child::WaitUsage(rusage* pUsage) {
    *pUsage = rusage{};
    if (m_pid > 0) {
        int st = 0;
        pid_t r;
        while ((r = ::wait4(m_pid, &st, 0, pUsage)) < 0 && errno == EINTR) {
        }
        Reap(r == m_pid ? st : -1);
    }
    return CodeOf(m_status);
}

void Child::Stop(int sig, int graceMs) {
    if (m_pid <= 0 || !Running()) return;
    ::kill(m_pid, sig);
    // SIGKILL gets no grace period; any other signal gets graceMs before the SIGKILL that follows.
    if (sig != SIGKILL && WaitStatus(graceMs)) return;
    // WaitStatus may already have reaped the child during the grace period.
    if (m_pid > 0) ::kill(m_pid, SIGKILL);
    WaitStatus(-1);
}

bool Child::Write(const std::string& bytes) {
    // A child that has gone makes the write fail, not end the test with
    // SIGPIPE: the signal stays blocked on this thread and a pending one is
    // taken before it is unblocked.
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    const bool ok = WriteAll(bytes);
    const timespec zero{};
    // Pending SIGPIPEs are drained only when this call did the blocking; a SIGPIPE that was
    // already blocked before stays pending for the caller.
    while (!sigismember(&old, SIGPIPE) && sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

bool Child::WriteAll(const std::string& bytes) {
    size_t done = 0;
    // The loop goes on after partial writes and fails when the input end is closed or write
    // returns 0 or an error.
    while (m_in.Valid() && done < bytes.size()) {
        const ssize_t n = ::write(m_in.Get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return done == bytes.size();
}

// True means more may come, including a timeout or an interruption with nothing read; false means
// end of output or an error.
bool Child::Fill(TReadEnd& r, int ms) {
    if (!r.fd.Valid()) return false;
    pollfd p{r.fd.Get(), POLLIN, 0};
    const int n = ::poll(&p, 1, ms);
    if (n < 0) return errno == EINTR;
    if (n == 0) return true;
    char buf[4096];
    const ssize_t got = ::read(r.fd.Get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) return true;
    if (got <= 0) return false;  // end of output (EIO on a terminal whose child has gone)
    r.pending.append(buf, static_cast<size_t>(got));
    return true;
}

// The line is returned without its newline; at end of output a last line without '\n' stays in
// pending, where ReadAllOf still returns it.
bool Child::ReadLineOf(TReadEnd& r, std::string* line, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto nl = r.pending.find('\n');
        if (nl != std::string::npos) {
            *line = r.pending.substr(0, nl);
            r.pending.erase(0, nl + 1);
            return true;
        }
        // The time left is recomputed on each pass, so ms 0 only returns a line that is already
        // buffered.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !Fill(r, static_cast<int>(left.count()))) return false;
    }
}

std::string Child::ReadAllOf(TReadEnd& r) {
    // A timeout of -1 makes poll block until data arrives or the output ends.
    while (Fill(r, -1)) {
    }
    return std::exchange(r.pending, {});
}

bool Child::ReadLine(std::string* line, int ms) { return ReadLineOf(m_out, line, ms); }
std::string Child::ReadAll() { return ReadAllOf(m_out); }
bool Child::ReadErrLine(std::string* line, int ms) { return ReadLineOf(m_err, line, ms); }
std::string Child::ReadAllErr() { return ReadAllOf(m_err); }

std::string RunArgv(const std::vector<std::string>& argv, int* pCode) {
    TChildSpec spec;
    spec.argv = argv;
    spec.pipeOut = true;
    Child c;
    if (!c.Start(spec)) {
        if (pCode) *pCode = 127;
        return {};
    }
    // All output is read before Wait, so the child never stalls on a full pipe while the test
    // waits for it.
    std::string out = c.ReadAll();
    const int code = c.Wait();
    if (pCode) *pCode = code;
    return out;
}

bool BecomeNobody() {
    // Groups go first and the gid before the uid, because once the uid is dropped the other calls
    // are no longer allowed.
    return setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0;
}

std::string RunForked(const std::function<int()>& body, int* pCode, int ms) {
    // Output goes to a temporary file rather than a pipe, so the body cannot block on it while
    // Wait(ms) is not reading; if mkstemp fails it goes to /dev/null and the result is empty.
    char path[] = "/tmp/rigforkXXXXXX";
    const int fd = ::mkstemp(path);
    if (fd >= 0) ::close(fd);
    TChildSpec spec;
    spec.outFile = fd >= 0 ? path : "/dev/null";
    Child c;
    int code = 127;
    if (c.Fork(spec, body)) code = c.Wait(ms);
    // A body still running at the deadline is killed here; *pCode then holds kRunning.
    c.Stop(SIGKILL, 0);
    if (pCode) *pCode = code;
    std::string out;
    if (fd < 0) return out;
    if (FILE* f = std::fopen(path, "rb")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
        std::fclose(f);
    }
    ::unlink(path);
    return out;
}

}  // namespace rig
