# Sourced by the scripts (from the top of the tree): the build folders and
# whether compiler warnings are errors.
#
# With CI=true (.ci/run sets it) warnings are errors, and the builds live in
# build/ci/ instead of build/: the flag is part of every compile command, so
# one folder shared by both would be rebuilt whole at every switch between
# .ci/run and the plain scripts.  ZINTRA_NATIVE_BUILD, ZINTRA_WINDOWS_BUILD and
# ZINTRA_SANITIZE_BUILD name other folders.
if [ "${CI:-}" = "true" ]; then
  werror=ON
  builds=build/ci
else
  werror=OFF
  builds=build
fi
native_build=${ZINTRA_NATIVE_BUILD:-$builds/native}
windows_build=${ZINTRA_WINDOWS_BUILD:-$builds/windows}
# With AddressSanitizer and UndefinedBehaviorSanitizer (scripts/test-sanitize,
# scripts/soak-unplug --sanitize).
sanitize_build=${ZINTRA_SANITIZE_BUILD:-$builds/sanitize}
# The builds' optimisation and debugging information.  Under CI they keep
# line tables only (-g1): every backtrace and sanitizer report still names
# function, file and line, and the compile takes a quarter less time than
# with full debugging information.  The sanitized builds (scripts/test-sanitize,
# scripts/fuzz) are at -O1, as the sanitizers' own advice has it: their
# reports stay exact, and they build in much less time than at -O2.
if [ "${CI:-}" = "true" ]; then
  debug=-g1
else
  debug=-g
fi
build_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
             "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 $debug -DNDEBUG"
             "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 $debug -DNDEBUG")
sanitize_build_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
                      "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 $debug -DNDEBUG"
                      "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 $debug -DNDEBUG")
