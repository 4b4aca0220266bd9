#include "pushlib.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

std::string PushLibFileName(const char* szName) {
    std::string n = szName ? szName : "";
    if (n.compare(0, 3, "lib") != 0) n = "lib" + n;
    return n + ".so";
}

void TPushLibClose::operator()(void* h) const {
    if (h) ::dlclose(h);
}

std::string ProgramDir() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string s(buf, static_cast<size_t>(n));
    return s.substr(0, s.rfind('/') + 1);
}

PushLibHandle LoadPushLib(const char* szName, std::string* pErr) {
    const std::string dir = ProgramDir();
    if (dir.empty()) {
        if (pErr) *pErr = "program folder unknown";
        return PushLibHandle();
    }
    const std::string path = dir + PushLibFileName(szName);
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h && pErr) {
        const char* e = ::dlerror();
        *pErr = e ? e : path;
    }
    return PushLibHandle(h);
}

void* PushLibSymbol(const PushLibHandle& h, const char* szSymbol) {
    return h ? ::dlsym(h.get(), szSymbol) : nullptr;
}
