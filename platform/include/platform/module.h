#pragma once
// Loading shared libraries by the names the system gives them ("name.dll"),
// always by absolute path, and finding the folders they are looked for in.
#include <string>
#include <string_view>

namespace plat {

// The one mapping of a DLL name to its shared-object name:
// "name.dll" -> "libname.so", "libfoo.dll" -> "libfoo.so" (case of ".dll"
// ignored). Names without ".dll" pass unchanged.
std::string SharedObjectName(std::string_view dll);

// Full path of the running program (/proc/self/exe); empty when it cannot
// be read.
std::string ProgramPath();
// Folder of the running program, ending in "/"; empty when it cannot be read.
std::string ProgramFolder();
// File name of the running program, without its folder.
std::string ProgramName();

// Folder of the shared object (or program) that holds the given address,
// from dladdr, ending in "/"; empty when the address belongs to no module.
std::string ModuleFolderOf(const void* addr);

// dlopen(RTLD_NOW | RTLD_LOCAL) of an absolute path; a relative path is
// refused, so nothing is ever found through the search path. On failure
// returns null and, when err is given, the reason (dlerror's text).
void* LoadModule(const std::string& path, std::string* err = nullptr);
void* ModuleSymbol(void* module, const char* name);
void FreeModule(void* module);

}  // namespace plat
