# Hardening of every program and library, as Debian builds set-user-id and
# network programs (dpkg-buildflags with hardening=+all): stack protector,
# stack clash protection, control-flow protection, source fortification,
# full RELRO with immediate binding, and position-independent executables. Two of the programs run set-user-id
# root and two as root daemons that read what users write; the same flags
# go everywhere, so the programs the tests run are the ones installed.
#
# QUORLIX_FORTIFIED tells whether this build fortifies (the life-cycle test
# checks the installed programs against it).
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)  # POSITION_INDEPENDENT_CODE then links with -pie

add_compile_options(-fstack-protector-strong)
# Probes every page of a large stack frame, so that no frame jumps over the
# guard page into another mapping; and marks every function that may be
# reached indirectly (endbr64) and keeps returns shadow-stack clean. The
# marking of a whole program also needs the C library's start files to carry
# it, which Debian 12's do not: the program's own code is marked all the same.
add_compile_options(-fstack-clash-protection -fcf-protection=full)
add_link_options(LINKER:-z,relro LINKER:-z,now)

# Fortification needs optimisation (glibc warns and does nothing at -O0),
# and is left out of the sanitizer builds: their runtimes do not intercept
# glibc's checking copies (__memcpy_chk, __sprintf_chk, ...) that it calls
# instead, so AddressSanitizer and ThreadSanitizer would no longer see the
# accesses made through them. Those builds check more than fortification
# does, but only where the tests go; the programs built to be installed
# keep it. A compiler or environment that fortifies on its own is
# overridden, so that every build does what it says.
if(QUORLIX_SANITIZE OR QUORLIX_TSAN)
  set(QUORLIX_FORTIFIED OFF)
  add_compile_options(-U_FORTIFY_SOURCE)
else()
  set(QUORLIX_FORTIFIED ON)
  add_compile_options("$<IF:$<CONFIG:Debug>,-U_FORTIFY_SOURCE,-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
