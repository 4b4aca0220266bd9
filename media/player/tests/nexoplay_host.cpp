// A host program of libnexoplay.so for the process tests: it loads the
// library from its own folder by absolute path and runs one command per
// line of standard input, answering "= <value>" on standard output.
//   startup | cleanup | version
//   setlog <flags> <mask> <dir or -> <files>
//   setzep <mode> <user or -> <password or ->
//   threads                       threads of this process
//   vxae | vxad | vxap | vxvp     0 when that module takes a port (given back at once), else its code
//   port <company or -> <hw>      DUDOVO_GetPort: the port, or -1
//   free <port>                   DUDOVO_FreePort
//   feedps <port> <file> <chunk>  the file's bytes through DUDOVO_InputStreamData as a program stream in
//                                 chunks, packet numbers from 1: the number of chunks taken
//   calls <order>                 the calls the recording adapters ("td" in this folder) kept of that
//                                 operation, one line "call <arguments>" each: their count
//   clearcalls                    forgets them
//   cd <dir>                      the process's current folder
//   quit
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>
#include <sstream>
#include <string>

#include "nexoplay/nexoplay.h"
#include "nexoplay/portcalls.h"
#include "platform/module.h"
#include "testing/threads.h"
#include "vxmedia/mediatype.h"

namespace {

using PFN_Void = int (*)();
using PFN_Cleanup = void (*)();
using PFN_SetLog = int (*)(unsigned, unsigned, const char*, int, int);
using PFN_SetZep = int (*)(unsigned, const char*, const char*);
using PFN_Create = int (*)(int*);
using PFN_Delete = int (*)(int);
using PFN_GetPort = BOOL32 (*)(const char*, i32, i32*);
using PFN_Free = void (*)(i32);
using PFN_InputStream = BOOL32 (*)(i32, tagRawData*);
using PFN_CallCount = int (*)(int);
using PFN_CallText = int (*)(int, int, char*, int);
using PFN_ClearCalls = void (*)();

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
    // The recording adapter stays loaded, so its kept calls outlive its ports.
    void* rec = plat::LoadModule(plat::ProgramFolder() + "td/" + plat::SharedObjectName("playadaptertd.dll"));
    auto recSym = [rec](const char* name) { return rec ? plat::ModuleSymbol(rec, name) : nullptr; };
    if (auto keep = reinterpret_cast<void (*)(int)>(recSym("RecAdapterKeepCalls"))) keep(1);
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
        } else if (cmd == "port") {
            std::string company;
            int hw = 0;
            in >> company >> hw;
            i32 port = -1;
            value = reinterpret_cast<PFN_GetPort>(sym("DUDOVO_GetPort"))(Arg(company), hw, &port) ? port : -1;
        } else if (cmd == "free") {
            i32 port = -1;
            in >> port;
            reinterpret_cast<PFN_Free>(sym("DUDOVO_FreePort"))(port);
            value = 0;
        } else if (cmd == "feedps") {
            i32 port = -1;
            std::string file;
            size_t chunk = 0;
            in >> port >> file >> chunk;
            std::ifstream f(file, std::ios::binary);
            std::vector<u8> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            auto input = reinterpret_cast<PFN_InputStream>(sym("DUDOVO_InputStreamData"));
            value = 0;
            u32 seq = 1;
            for (size_t at = 0; chunk > 0 && at < bytes.size(); at += chunk, ++seq) {
                tagRawData r{};
                r.m_pbyData = bytes.data() + at;
                r.m_dwDataLen = static_cast<u32>(std::min(chunk, bytes.size() - at));
                r.m_dwMediaType = MEDIA_TYPE_PS;
                r.m_dwFrameId = seq;
                value += input(port, &r);
            }
        } else if (cmd == "calls") {
            int order = 0;
            in >> order;
            auto count = reinterpret_cast<PFN_CallCount>(recSym("RecAdapterCallCount"));
            auto text = reinterpret_cast<PFN_CallText>(recSym("RecAdapterCallText"));
            value = count ? count(order) : -1;
            for (int i = 0; i < value; ++i) {
                std::string t(static_cast<size_t>(text(order, i, nullptr, 0)) + 1, '\0');
                text(order, i, t.data(), static_cast<int>(t.size()));
                t.pop_back();
                std::cout << "call " << t << "\n";
            }
        } else if (cmd == "clearcalls") {
            if (auto clear = reinterpret_cast<PFN_ClearCalls>(recSym("RecAdapterClearCalls"))) clear();
            value = 0;
        } else if (cmd == "cd") {
            std::string dir;
            in >> dir;
            value = ::chdir(dir.c_str());
        } else if (cmd == "quit") {
            break;
        }
        std::cout << "= " << value << std::endl;
    }
    // The library stays loaded to the end: the host has cleaned it up.
    return 0;
}
