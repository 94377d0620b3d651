# The hardening Debian's dpkg-buildflags gives a package (hardening=+all):
# stack protector, _FORTIFY_SOURCE, format checks, position-independent
# executables, and a read-only relocation table bound at start-up. The
# sanitizer and fuzz builds go without: _FORTIFY_SOURCE hides the very calls
# ASan watches.
option(TARVO_HARDEN "Build with the compiler's and linker's hardening flags" ON)

if(TARVO_HARDEN AND NOT TARVO_SANITIZE AND NOT TARVO_FUZZ)
  include(CheckPIESupported)
  check_pie_supported()
  add_compile_options(-fstack-protector-strong -fstack-clash-protection -Wformat -Werror=format-security)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|i.86")
    add_compile_options(-fcf-protection)
  endif()
  # _FORTIFY_SOURCE needs the optimiser; a Debug build would only warn.
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
