# Sourced by scripts/setup and scripts/test. When ccache is installed (the
# tests install it), every CMake build configured from here on compiles
# through it, so that a configuration compiled once is not compiled again in
# another folder: the install tests build the package anew in a clean clone,
# from the sdist and into the wheel, under the temporary folder. ccache shares
# what it cached between folders under one base folder, given as paths
# relative to it; the base is the folder that holds both this clone and the
# temporary folder, unless that is / (then the system's headers, under it
# too, would be hashed by their path relative to each build folder, which
# differs from one to the next).
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  ccache_base=$(realpath "$PWD")
  ccache_temporary=$(realpath "${TMPDIR:-/tmp}")
  until [[ $ccache_base == / || $ccache_temporary == "$ccache_base" ||
          $ccache_temporary == "$ccache_base"/* ]]; do
    ccache_base=$(dirname "$ccache_base")
  done
  if [[ $ccache_base != / ]]; then
    export CCACHE_BASEDIR=$ccache_base
  fi
  unset ccache_base ccache_temporary
fi
