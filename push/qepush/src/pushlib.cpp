#include "pushlib.h"

#include "platform/module.h"

std::string PushLibFileName(const char* szName) {
    // The design loads the library by its bare name, to which the system adds ".dll".
    return plat::SharedObjectName(std::string(szName ? szName : "") + ".dll");
}

void TPushLibClose::operator()(void* h) const {
    if (h) plat::FreeModule(h);
}

std::string ProgramDir() { return plat::ProgramFolder(); }

PushLibHandle LoadPushLib(const char* szName, std::string* pErr) {
    const std::string dir = plat::ProgramFolder();
    if (dir.empty()) {
        if (pErr) *pErr = "program folder unknown";
        return PushLibHandle();
    }
    return PushLibHandle(plat::LoadModule(dir + PushLibFileName(szName), pErr));
}
