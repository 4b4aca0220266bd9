// The Zep memory pool keeps one freed block per size class cached and does not
// free it when the process-wide pool goes away at exit; the leak checker of
// the sanitizer build would report that block. Only that allocation site is
// excused.
extern "C" const char* __lsan_default_suppressions() { return "leak:StackAlloc\n"; }
