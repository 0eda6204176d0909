# Cross build of the 64-bit Windows DLL with Debian's mingw-w64, for 64-bit
# host programs; tests run under 64-bit Wine. The same choices as the i686
# toolchain: the posix thread model for GoogleTest's std::mutex, and the
# compiler's runtime linked in so the binaries need only system DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# A 64-bit program needs a 64-bit prefix, which a 32-bit one cannot become.
set(CMAKE_CROSSCOMPILING_EMULATOR env VELMORA_WINEARCH=win64 ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
