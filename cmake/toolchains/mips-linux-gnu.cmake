# Big-endian 32-bit MIPS: Debian's g++-mips-linux-gnu, the sysroot of
# scripts/make-sysroot.sh mips-linux-gnu, qemu-mips.
set(DSMCC_TARGET_TRIPLET mips-linux-gnu)
set(DSMCC_QEMU_NAME qemu-mips)
include("${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake")
