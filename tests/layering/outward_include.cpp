// Compiled with one subsystem's include roots only (see tests/CMakeLists.txt):
// it must fail to build, because OUTWARD names a folder that subsystem does
// not depend on.
#include OUTWARD
