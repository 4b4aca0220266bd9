/*
 * Maps names and addresses to files on disk and wraps the dynamic loader. The program's own path
 * comes from the /proc/self/exe link, and a module's folder comes from dladdr. Loading, symbol
 * lookup and freeing go straight to dlopen, dlsym and dlclose. Folders keep their trailing slash,
 * and a path that cannot be learned comes back as an empty string.
 */
#include "platform/module.h"

#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

#include <climits>

namespace plat {

namespace {
// Keeps the trailing slash, so "/opt/app/bin" gives "/opt/app/", and a path without any slash
// gives an empty string.
std::string FolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}
}  // namespace

std::string SharedObjectName(std::string_view dll) {
    // Only a name longer than four characters that ends in ".dll", in any letter case, is
    // rewritten: "Foo.DLL" becomes "libFoo.so" and "libz.dll" becomes "libz.so", while any other
    // name comes back unchanged.
    if (dll.size() > 4 && strncasecmp(dll.data() + dll.size() - 4, ".dll", 4) == 0) {
        std::string base(dll.substr(0, dll.size() - 4));
        if (base.rfind("lib", 0) != 0) base.insert(0, "lib");
        return base + ".so";
    }
    return std::string(dll);
}

std::string ProgramPath() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    // readlink neither terminates the text nor reports truncation, so a result that fills the
    // whole buffer may be cut short and is treated as failure.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
    return std::string(buf, static_cast<size_t>(n));
}

std::string ProgramFolder() { return FolderOf(ProgramPath()); }

std::string ProgramName() {
    const std::string path = ProgramPath();
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ModuleFolderOf(const void* addr) {
    Dl_info info{};
    if (!addr || ::dladdr(addr, &info) == 0 || !info.dli_fname || !*info.dli_fname) return {};
    std::string path = info.dli_fname;
    // The main program may be reported by the name it was started with.
    if (path[0] != '/') {
        // A relative name resolves against the current working directory.
        char real[PATH_MAX];
        if (!::realpath(path.c_str(), real)) return {};
        path = real;
    }
    return FolderOf(path);
}

void* LoadModule(const std::string& path, std::string* err) {
    // Refusing relative names keeps dlopen from searching library directories for a bare name.
    if (path.empty() || path[0] != '/') {
        if (err) *err = "not an absolute path: " + path;
        return nullptr;
    }
    // RTLD_NOW binds every symbol at load, so a missing dependency fails here rather than at first
    // call. RTLD_LOCAL keeps the module's symbols out of lookups for modules loaded later.
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h && err) {
        const char* e = ::dlerror();
        *err = e ? e : "dlopen failed";
    }
    return h;
}

void* ModuleSymbol(void* module, const char* name) {
    if (!module || !name) return nullptr;
    return ::dlsym(module, name);
}

void FreeModule(void* module) {
    if (module) ::dlclose(module);
}

}  // namespace plat
