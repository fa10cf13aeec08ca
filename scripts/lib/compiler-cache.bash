# Sourced by scripts/setup and scripts/test. When ccache is installed (the
# tests install it), every CMake build configured from here on compiles
# through it, so that a configuration compiled once is not compiled again:
# the install tests' clean clone, sdist and wheel are the build scripts/setup
# made, in other folders. Paths are hashed relative to the build folder, so
# that those other folders share what is cached.
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR=/
fi
