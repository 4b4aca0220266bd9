#pragma once
// Anonymous pipes that carry native pointers, one whole pointer per write
// (pointer-sized writes are below PIPE_BUF, so they are atomic).
#include <cstddef>

#include "platform/fd.h"

namespace plat {

// Creates a close-on-exec pipe whose buffer holds at least capacityBytes
// (rounded up by the kernel; the default size when it refuses to grow).
bool PipeCreate(Fd* readEnd, Fd* writeEnd, std::size_t capacityBytes);
// Writes the pointer value; blocks while the pipe is full.
bool PipeWritePtr(int writeFd, const void* value);
// Reads one pointer; blocks until one arrives. False at end of file or error.
bool PipeReadPtr(int readFd, void** value);
// Bytes waiting in the pipe (0 on error).
std::size_t PipeBytesWaiting(int readFd);

}  // namespace plat
