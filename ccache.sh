# Sourced by the build scripts: when ccache is installed, compile through it, with paths taken
# relative to this checkout so that another clone of the project (a CI checkout, a second
# worktree) reuses the same cache entries. Sets the array `launcher` of CMake arguments.
launcher=()
if command -v ccache >/dev/null 2>&1 && [ "${Q9_NO_CCACHE:-0}" != 1 ]; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
