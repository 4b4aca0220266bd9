#pragma once
// The sub-modules that nexoplay starts and stops as a whole, and the folder
// of the library.
#include <string>

#include "zep/zeptypes.h"

// Starts, in this order: video decoder (and the video player when it
// started), audio decoder (and the audio player when the decoder started), audio capture, audio encoder, file
// timer thread, OSD, video encoder. Modules already started stay as they are.
// Returns 0.
i32 StartupSubModules(const char* szModuleDir);
// Stops them again: timer thread, video encoder, audio capture, audio
// encoder, audio player, audio decoder, video player, video decoder, OSD.
// Returns 0.
i32 CleanupSubModules();
// Logs the version texts of the sub-modules.
void LogSubModuleVersions();

// Folder of the module that holds the address hModule (without the final
// "/"), copied into pszDir (at most dwCapacity - 1 characters and a NUL).
// Returns the folder's full length, 0 when there is none.
u32 GetModuleDir(const void* hModule, char* pszDir, u32 dwCapacity);
// The same as a string.
std::string ModuleDirOf(const void* hModule);
