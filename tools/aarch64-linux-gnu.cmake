# CMake toolchain for the aarch64 release wheel built on another Linux machine
# (`make wheel WHEEL_ARCH=aarch64`, part of `make wheels`). The module is built
# as the x86_64 wheel is: tools/manylinux-c++ compiles with g++, here Debian's
# cross compiler (the Makefile sets TICKLOOM_NATIVE_CXX=aarch64-linux-gnu-g++),
# and links through zig against the glibc floor's aarch64 symbol set.
#
# Nothing of the build machine's interpreter ends up in the module but the
# stable-ABI headers: the module links no libpython, and the limited API
# depends only on what pyconfig.h records about type sizes and byte order,
# which are the same on x86_64 and aarch64 Linux (both LP64, little-endian).
# So the interpreter that drives the build serves for its headers.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/manylinux-c++)
