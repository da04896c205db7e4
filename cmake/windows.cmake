# Windows builds with the MinGW-w64 toolchains of this folder.
#
#  - Every program and DLL links its C and C++ support libraries statically, so a DLL
#    needs nothing beside it but Windows' own DLLs (KERNEL32 and the C runtime).
#  - qm47_windows_dll() gives a DLL its export list (module-definition file) and its
#    version resource, and registers the checks every shipped DLL must pass.
#  - When cross-compiling for x64 on a machine with Wine, programs run under
#    /usr/lib/wine/wine64 in a prefix of the build folder (CTest, test discovery). The
#    prefix is created and its server stopped by the caller (see .ci/windows.sh).

enable_language(RC)

if(MINGW)
  # MinGW-w64's math.h implements fabs and the classification functions for 32-bit x86 as
  # x87 inline assembly; without it the compiler's own (SSE2) code is used.
  target_compile_definitions(qm47_numerics INTERFACE __CRT__NO_INLINE)
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -static")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS " -static")
endif()

if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR AND CMAKE_SIZEOF_VOID_P EQUAL 8)
  find_program(QM47_WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
  if(QM47_WINE64)
    set(QM47_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH "Wine prefix the Windows programs run in")
    set(CMAKE_CROSSCOMPILING_EMULATOR
        env WINEPREFIX=${QM47_WINEPREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= ${QM47_WINE64})
  endif()
endif()
# Test programs are listed when CTest runs them, not at build time (no emulator needed to build).
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

find_program(QM47_STRINGS NAMES ${QM47_MINGW_TRIPLET}-strings strings)
add_custom_target(check_windows_dlls)

# qm47_windows_dll(<target> EXPORTS <file.def> OBJECTS <object library>... DESCRIPTION <text>)
#
# EXPORTS lists the entry points, undecorated; the DLL must export exactly these names.
# OBJECTS are the object libraries of the project's own code in the DLL, whose disassembly
# must hold no x87 instruction. The DLL must import only Windows system DLLs and carry a
# version resource with the project version. `cmake --build B --target check_windows_dlls`
# runs the checks of every registered DLL; with tests enabled they are CTest tests too.
function(qm47_windows_dll target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "EXPORTS;DESCRIPTION" "OBJECTS")
  get_filename_component(exports "${ARG_EXPORTS}" ABSOLUTE)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()

  set(QM47_RC_FILE_NAME ${name}.dll)
  set(QM47_RC_INTERNAL_NAME ${name})
  set(QM47_RC_DESCRIPTION "${ARG_DESCRIPTION}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc @ONLY)
  target_sources(${target} PRIVATE ${exports} ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${exports})

  set(objects "")
  foreach(library ${ARG_OBJECTS})
    if(objects)
      string(APPEND objects ";")
    endif()
    string(APPEND objects "$<JOIN:$<TARGET_OBJECTS:${library}>,;>")
  endforeach()
  set(manifest ${CMAKE_BINARY_DIR}/windows-dlls/${target}.txt)
  file(GENERATE OUTPUT ${manifest} CONTENT
"dll=$<TARGET_FILE:${target}>
exports=${exports}
version=${PROJECT_VERSION}
objdump=${CMAKE_OBJDUMP}
strings=${QM47_STRINGS}
objects=${objects}
")
  set(check ${PROJECT_SOURCE_DIR}/cmake/check-windows-dll.sh)
  add_custom_target(check_${target} COMMAND sh ${check} ${manifest} DEPENDS ${target} VERBATIM)
  add_dependencies(check_windows_dlls check_${target})
  if(QM47_BUILD_TESTS)
    add_test(NAME windows_dll.${target} COMMAND sh ${check} ${manifest})
  endif()
endfunction()
