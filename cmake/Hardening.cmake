# The hardening Debian builds its own packages with (dpkg-buildflags, hardening=+all): stack
# protector and clash protection, checked libc calls, format checks, and a read-only relocation
# table resolved at load. Instrumented builds (sanitizers, fuzzing) go without: their runtimes
# replace the checks, and _FORTIFY_SOURCE needs optimisation, which Debug builds do not have.
option(VELMOR_HARDEN "Build with the distribution's hardening flags" ON)
if(VELMOR_HARDEN AND NOT VELMOR_SANITIZE AND NOT VELMOR_BUILD_FUZZ)
  include(CheckCXXCompilerFlag)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  check_cxx_compiler_flag(-fstack-clash-protection VELMOR_HAS_STACK_CLASH)
  if(VELMOR_HAS_STACK_CLASH)
    add_compile_options(-fstack-clash-protection)
  endif()
  check_cxx_compiler_flag(-fcf-protection VELMOR_HAS_CF_PROTECTION)
  if(VELMOR_HAS_CF_PROTECTION)
    add_compile_options(-fcf-protection)
  endif()
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  add_link_options(-Wl,-z,relro -Wl,-z,now)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported()
endif()
