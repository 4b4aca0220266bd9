// A host program of libnexoplay.so for the process tests: it loads the
// library from its own folder by absolute path and runs one command per
// line of standard input, answering "= <value>" on standard output.
//   startup | cleanup | version
//   setlog <flags> <mask> <dir or -> <files>
//   setzep <mode> <user or -> <password or ->
//   threads                       threads of this process
//   vxae | vxad | vxap | vxvp     0 when that module takes a port (given back at once), else its code
//   quit
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/module.h"
#include "testing/threads.h"

namespace {

using PFN_Void = int (*)();
using PFN_Cleanup = void (*)();
using PFN_SetLog = int (*)(unsigned, unsigned, const char*, int, int);
using PFN_SetZep = int (*)(unsigned, const char*, const char*);
using PFN_Create = int (*)(int*);
using PFN_Delete = int (*)(int);

const char* Arg(const std::string& s) { return s == "-" ? nullptr : s.c_str(); }

}  // namespace

int main() {
    const std::string path = plat::ProgramFolder() + plat::SharedObjectName("nexoplay.dll");
    std::string err;
    void* lib = plat::LoadModule(path, &err);
    if (!lib) {
        std::cout << "! " << err << std::endl;
        return 1;
    }
    auto sym = [lib](const char* name) { return plat::ModuleSymbol(lib, name); };
    auto probe = [&](const char* create, const char* destroy) {
        auto c = reinterpret_cast<PFN_Create>(sym(create));
        auto d = reinterpret_cast<PFN_Delete>(sym(destroy));
        if (!c || !d) return -1;
        int port = -1;
        const int r = c(&port);
        if (r == 0) d(port);
        return r;
    };
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        long value = -1;
        if (cmd == "startup") {
            value = reinterpret_cast<PFN_Void>(sym("DUDOVO_Startup"))();
        } else if (cmd == "cleanup") {
            reinterpret_cast<PFN_Cleanup>(sym("DUDOVO_Cleanup"))();
            value = 0;
        } else if (cmd == "version") {
            value = static_cast<unsigned>(reinterpret_cast<PFN_Void>(sym("DUDOVO_GetVersion"))());
        } else if (cmd == "setlog") {
            unsigned flags = 0, mask = 0;
            std::string dir;
            int files = 0;
            in >> flags >> mask >> dir >> files;
            value = reinterpret_cast<PFN_SetLog>(sym("DUDOVO_SetLogConfig"))(flags, mask, Arg(dir), files, 0);
        } else if (cmd == "setzep") {
            unsigned mode = 0;
            std::string user, pass;
            in >> mode >> user >> pass;
            value = reinterpret_cast<PFN_SetZep>(sym("DUDOVO_SetZepParameter"))(mode, Arg(user), Arg(pass));
        } else if (cmd == "threads") {
            value = rig::ThreadCount();
        } else if (cmd == "vxae") {
            value = probe("VXAE_OpenAudio", "VXAE_CloseAudio");
        } else if (cmd == "vxad") {
            value = probe("VXAD_Create", "VXAD_Delete");
        } else if (cmd == "vxap") {
            value = probe("VXAP_Create", "VXAP_Delete");
        } else if (cmd == "vxvp") {
            value = probe("VXVP_Create", "VXVP_Delete");
        } else if (cmd == "quit") {
            break;
        }
        std::cout << "= " << value << std::endl;
    }
    // The library stays loaded to the end: the host has cleaned it up.
    return 0;
}
