#pragma once
// The telnet debug shell: one client at a time logs in and calls the exported
// functions of the registered modules (and of the program) by name.
#include "zep/zeptypes.h"

// 0 closes the shell; 1 admits only 127.0.0.1 (the default, listening on
// loopback); 2 admits any address and is refused unless a user name and a
// password are set.
BOOL32 ZepSetTeleMode(u32 dwMode);
// Credentials of the login (user at most 19, password at most 19 characters);
// NULL stores an empty text. Too long: nothing changes.
void ZepSetTelnetUser(const char* szUser, const char* szPassword);
// Sets the login, then the mode (so the shell never admits any address with
// an older login); when the mode cannot be set the login before the call is
// put back and FALSE is returned. A login too long for the store: FALSE, nothing changes.
BOOL32 ZepSetTeleModeAndUser(u32 dwMode, const char* szUser, const char* szPassword);
// With bOn the console serves this process's own user (and root) only: a
// client on this machine whose socket belongs to another user is closed at
// once, before any prompt and without touching the session in progress.
// Off by default: another user may log in with the credentials set.
void ZepSetTelnetOwnUserOnly(BOOL32 bOn);
// Sends a text to the client ("\n" goes out as "\n\r"); FALSE when there is no client.
BOOL32 ZepTelePrint(const char* szText);
// The port the shell listens on, 0 when closed.
u16 ZepTelGetPort();
