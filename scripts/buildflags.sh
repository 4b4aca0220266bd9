# Build settings of the test run (sourced by scripts/test and scripts/fuzz).
# Line tables only (-g1): sanitizer reports, backtraces and debuggers still
# name file and line, while the sanitizer build compiles about a third faster
# than with full debug information (zepapp_test.cpp: 28.6 against 18.8
# processor-seconds) and the plain one about a tenth. lld links a test program
# in less than half of ld.bfd's time. Optimisation stays at -O2 for the code
# under test, so its warnings (-Werror) are those of the release build; the
# test programs' own sources are compiled at -O0 (zepapp_test.cpp: 6.8
# against 14.2 processor-seconds at -O2 -g1). The test programs share one
# precompiled header (GoogleTest and the usual standard headers): five test
# programs' objects took 60 processor-seconds with it against 76 without.
# Each test program's sources are compiled as one: the 28 programs of several
# sources took 876 processor-seconds for their objects in the sanitizer build
# one by one, 416 as one each (most of a source's time at -O0 is the same for
# every source: the header, GoogleTest's templates, debug information).
# The libraries and programs are compiled eight sources at a time as one too
# (ZEP_LIB_UNITY): the container library took 25 processor-seconds so against
# 60 one by one.
# Build trees are made for Ninja: on two processors it kept both busy through
# the 52 benchmark programs (94 s, 184 processor-seconds) where make's
# per-target steps left one idle much of the time (239 s, 274). A build tree
# made earlier keeps the generator it was made with.
command -v ninja >/dev/null && export CMAKE_GENERATOR=Ninja
ZEP_RUN_CMAKE_FLAGS=(
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld
  -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld
  -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld
  -DZEP_TEST_CODE_OPTIONS=-O0
  -DZEP_TEST_PCH=ON
  -DZEP_TEST_UNITY=ON
  -DZEP_LIB_UNITY=ON
)
# The sanitizer build, after those. It stays at -O2: built at -O1, a plug-in
# library bound a unique symbol (so the dynamic loader's log), was kept
# loaded after its last dlclose, and the tests of its unloading failed.
ZEP_SANITIZE_CMAKE_FLAGS=(-DZEP_SANITIZE=ON)
