#pragma once
// Loading qepush's media libraries from the program's own folder, through the
// platform's one DLL-name mapping and module loader, with an owning handle.
#include <memory>
#include <string>

// "nexovideocap" -> "libnexovideocap.so" ("libfoo" becomes "libfoo.so").
std::string PushLibFileName(const char* szName);

struct TPushLibClose {
    void operator()(void* h) const;
};
using PushLibHandle = std::unique_ptr<void, TPushLibClose>;

// dlopen(RTLD_NOW | RTLD_LOCAL) of the mapped file in the program's folder,
// never a search. On failure an empty handle and dlerror's text in *pErr.
PushLibHandle LoadPushLib(const char* szName, std::string* pErr);
// The program's folder with a trailing "/".
std::string ProgramDir();
