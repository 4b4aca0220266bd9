// The test camera as a preload library: in a process started with
// LD_PRELOAD naming it and VXCAP_TESTCAM_CONF naming a configuration file,
// the calls on its nodes are answered by the test camera and every other
// call goes on to the C library.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "testcam.h"

namespace {

template <class F>
F Next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int NextOpen(const char* p, int f) {
    static auto fn = Next<int (*)(const char*, int, ...)>("open");
    return fn(p, f, 0);
}
int NextClose(int fd) {
    static auto fn = Next<int (*)(int)>("close");
    return fn(fd);
}
int NextIoctl(int fd, unsigned long r, void* a) {
    static auto fn = Next<int (*)(int, unsigned long, ...)>("ioctl");
    return fn(fd, r, a);
}
void* NextMmap(void* a, size_t l, int p, int f, int fd, off_t o) {
    static auto fn = Next<void* (*)(void*, size_t, int, int, int, off_t)>("mmap");
    return fn(a, l, p, f, fd, o);
}
int NextMunmap(void* a, size_t l) {
    static auto fn = Next<int (*)(void*, size_t)>("munmap");
    return fn(a, l);
}
int NextPoll(struct pollfd* f, nfds_t n, int t) {
    static auto fn = Next<int (*)(struct pollfd*, nfds_t, int)>("poll");
    return fn(f, n, t);
}

constexpr plat::TV4l2Calls kNext = {NextOpen, NextClose, NextIoctl, NextMmap, NextMunmap, NextPoll};

thread_local bool t_bConfiguring = false;
std::atomic<testcam::CTestCams*> g_pCams{nullptr};

// The cameras, configured by the first open of a node name; NULL while this
// thread configures them (its own file reads go to the C library).
testcam::CTestCams* Cams() {
    static std::once_flag s_once;
    if (t_bConfiguring) return nullptr;
    std::call_once(s_once, [] {
        t_bConfiguring = true;
        static testcam::CTestCams cams(kNext);
        const char* conf = std::getenv("VXCAP_TESTCAM_CONF");
        std::vector<testcam::TNodeConf> nodes;
        if (conf) {
            const std::vector<uint8_t> text = testcam::ReadFile(conf);
            if (testcam::ParseConf(std::string(text.begin(), text.end()), &nodes)) cams.Configure(nodes);
        }
        g_pCams = &cams;
        t_bConfiguring = false;
    });
    return g_pCams.load();
}

// The cameras when an open has configured them, else NULL: calls on other
// descriptors never wait for the configuration.
testcam::CTestCams* Ready() { return t_bConfiguring ? nullptr : g_pCams.load(); }

int OpenAny(const char* path, int flags, mode_t mode) {
    // Only the nodes of the configuration are ours: other paths never wait for it.
    if (path && std::strstr(path, "video")) {
        if (testcam::CTestCams* c = Cams(); c && c->Owns(path)) return c->Open(path, flags);
    }
    static auto fn = Next<int (*)(const char*, int, ...)>("open");
    return fn(path, flags, mode);
}

mode_t ModeOf(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t m = ModeOf(flags, ap);
    va_end(ap);
    return OpenAny(path, flags, m);
}

__attribute__((visibility("default"))) int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t m = ModeOf(flags, ap);
    va_end(ap);
    return OpenAny(path, flags, m);
}

__attribute__((visibility("default"))) int close(int fd) {
    testcam::CTestCams* c = Ready();
    return c && c->OwnsFd(fd) ? c->Close(fd) : NextClose(fd);
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long req, ...) {
    va_list ap;
    va_start(ap, req);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    testcam::CTestCams* c = Ready();
    return c && c->OwnsFd(fd) ? c->Ioctl(fd, req, arg) : NextIoctl(fd, req, arg);
}

__attribute__((visibility("default"))) void* mmap(void* a, size_t l, int p, int f, int fd, off_t o) {
    testcam::CTestCams* c = Ready();
    return c && fd >= 0 && c->OwnsFd(fd) ? c->Mmap(a, l, p, f, fd, o) : NextMmap(a, l, p, f, fd, o);
}

__attribute__((visibility("default"))) int munmap(void* a, size_t l) {
    testcam::CTestCams* c = Ready();
    return c ? c->Munmap(a, l) : NextMunmap(a, l);
}

// The C library's header declares poll with its own checks around it
// (gcc's warning; clang does not know it).
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((visibility("default"))) int poll(struct pollfd* f, nfds_t n, int t) {
    testcam::CTestCams* c = Ready();
    if (c && n == 1 && f && c->OwnsFd(f[0].fd)) return c->Poll(f, n, t);
    return NextPoll(f, n, t);
}

}  // extern "C"
