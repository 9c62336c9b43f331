# Cross build for 32-bit ARM (armhf) with Debian's cross toolchain and the
# multiarch :armhf -dev packages; binaries run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# -L / takes the multiarch armhf libraries of this system; the cross C library
# under /usr/arm-linux-gnueabihf crashes threaded programs.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm -L /)

# Without this the host's wx-config would answer for the wrong architecture.
set(wxWidgets_CONFIG_EXECUTABLE /usr/lib/arm-linux-gnueabihf/wx/config/gtk3-unicode-3.2)
