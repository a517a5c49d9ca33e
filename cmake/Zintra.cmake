# Small helpers shared by the folders' CMakeLists.

# zintra_library(NAME SOURCES... [LINK deps...])
# A static library; while a folder has no sources yet it is an interface
# library so that the tree still configures.
function(zintra_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_link_libraries(${name} PUBLIC ${ARG_LINK})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_LINK})
  endif()
endfunction()

# Adds every immediate subfolder of the current folder that has a CMakeLists.txt.
function(zintra_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# zintra_timeout(VAR SECONDS): a test's time limit in this build.  Sanitized
# programs run two to four times slower, so the sanitized build's tests get
# three times the plain build's limits (which stay as they are).
if(ZINTRA_SANITIZE)
  set(ZINTRA_TIMEOUT_FACTOR 3)
else()
  set(ZINTRA_TIMEOUT_FACTOR 1)
endif()
macro(zintra_timeout var seconds)
  math(EXPR ${var} "${seconds} * ${ZINTRA_TIMEOUT_FACTOR}")
endmacro()

# zintra_gtest(NAME SOURCES... [LINK deps...] [LABELS labels...] [WRAPPER cmd...])
# One GoogleTest program registered with CTest test by test.  WRAPPER runs
# the program through another command (umockdev-wrapper, xvfb-run, wine).
function(zintra_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK;LABELS;WRAPPER" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} GTest::gtest GTest::gtest_main)
  include(GoogleTest)
  if(ARG_WRAPPER)
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR "${ARG_WRAPPER}")
  endif()
  zintra_timeout(timeout 300)
  set(properties TIMEOUT ${timeout})
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  # NO_PRETTY_VALUES: the CTest name is GoogleTest's own name of the case
  # (tests/support/test_names.h names them); otherwise CTest appends the
  # printed parameter, which for a struct is a dump of its bytes.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       PROPERTIES ${properties}
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  # Discovery runs wherever ctest runs, display or none (`ctest -N` too).
  if(NOT CMAKE_CROSSCOMPILING)
    add_test(NAME ${name}.lists_without_a_display
             COMMAND ${CMAKE_SOURCE_DIR}/tests/support/lists-without-display ${ARG_WRAPPER} $<TARGET_FILE:${name}>)
    zintra_timeout(timeout 120)
    set_tests_properties(${name}.lists_without_a_display PROPERTIES TIMEOUT ${timeout} LABELS discovery)
  endif()
endfunction()

# Tests whose programs find each other on the fixed loopback ports run under
# tests/support/private-loopback: as root each gets a 127.0.0.1 of its own and
# may run in parallel with the others; otherwise the lock keeps them apart.
set(ZINTRA_PRIVATE_LOOPBACK ${CMAKE_SOURCE_DIR}/tests/support/private-loopback)
execute_process(COMMAND id -u OUTPUT_VARIABLE zintra_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(zintra_uid STREQUAL "0")
  set(ZINTRA_PORTS_LOCK "")
else()
  set(ZINTRA_PORTS_LOCK RESOURCE_LOCK zintra_remote_ports)
endif()

# The road's utilities give the real Loader fixed windows: about two seconds
# to start and 200 ms for each reply.  A Loader that shares two cores with
# other tests' Loaders and compilers can miss them, and the upload then fails
# as it would on such a machine; these tests run alone so that what they
# check is the road, not the machine's load.
set(ZINTRA_LOADER_WINDOWS RUN_SERIAL TRUE)

# zintra_windows_resources(TARGET PROGRAM DESCRIPTION [LOADER])
# The icon, version information and manifest of a Windows program
# (packaging/windows/program.rc.in and program.manifest.in).  LOADER: the
# window's program, which also takes the toolkit's resources, version 6 of
# the common controls and per-monitor DPI awareness.
function(zintra_windows_resources target program description)
  cmake_parse_arguments(ARG "LOADER" "" "" ${ARGN})
  set(ZINTRA_PROGRAM ${program})
  set(ZINTRA_DESCRIPTION ${description})
  set(ZINTRA_WINDOWS_PACKAGING ${CMAKE_SOURCE_DIR}/packaging/windows)
  set(ZINTRA_MANIFEST_DEPENDENCY "")
  set(ZINTRA_MANIFEST_DPI "")
  set(ZINTRA_RC_TOOLKIT "")
  if(ARG_LOADER)
    string(CONCAT ZINTRA_MANIFEST_DEPENDENCY
      "  <dependency>\n"
      "    <dependentAssembly>\n"
      "      <assemblyIdentity type=\"win32\" name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"\n"
      "                        processorArchitecture=\"*\" publicKeyToken=\"6595b64144ccf1df\" language=\"*\"/>\n"
      "    </dependentAssembly>\n"
      "  </dependency>")
    # Windows 10 1703 and later take the first entry, 8.1 the second one;
    # the window follows the screen it is on (the toolkit scales its fonts
    # and pictures for each).
    string(CONCAT ZINTRA_MANIFEST_DPI
      "      <dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true/pm</dpiAware>\n"
      "      <dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2, PerMonitor</dpiAwareness>")
    string(CONCAT ZINTRA_RC_TOOLKIT
      "\n// The toolkit's own resources (cursors, bitmaps), without its manifest: the one above\n"
      "// replaces it.\n"
      "#define wxUSE_NO_MANIFEST 1\n"
      "#include \"wx/msw/wx.rc\"")
  endif()
  set(folder ${CMAKE_BINARY_DIR}/windows_resources/${target})
  set(ZINTRA_MANIFEST ${folder}/${program}.manifest)
  configure_file(${ZINTRA_WINDOWS_PACKAGING}/program.manifest.in ${ZINTRA_MANIFEST} @ONLY)
  configure_file(${ZINTRA_WINDOWS_PACKAGING}/program.rc.in ${folder}/${program}.rc @ONLY)
  target_sources(${target} PRIVATE ${folder}/${program}.rc)
  set_property(SOURCE ${folder}/${program}.rc TARGET_DIRECTORY ${target} APPEND PROPERTY OBJECT_DEPENDS
               ${ZINTRA_WINDOWS_PACKAGING}/zintra.ico ${ZINTRA_MANIFEST})
endfunction()

# zintra_console_program(TARGET)
# A console program starts for every board, build or script step: the C++
# runtime linked in saves loading and relocating libstdc++ and libgcc_s at
# each start (about 2 ms of processor time).  Windows builds link everything
# statically anyway; sanitizer builds keep the runtime their checks expect.
function(zintra_console_program target)
  if(NOT WIN32 AND NOT ZINTRA_SANITIZE AND NOT ZINTRA_FUZZ)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
