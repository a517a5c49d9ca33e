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
