#pragma once
// The factory's path rule, apart from the readers it creates.
enum class EVxmReaderKind { None, Asf, Mp4 };

// The reader kind a path names: its text after the last '.' compared over four
// characters, ignoring case. A null path, a path of 4 characters or fewer and
// a path without a '.' name none (the last two with a log line).
EVxmReaderKind VxmReaderKindOfPath(const char* szPath);
