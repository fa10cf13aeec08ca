# Sourced by scripts/setup and scripts/sanitize.
#
#   quiet_build LOG COMMAND [ARG...]
#
# Runs a pip build (COMMAND, which should be verbose) with all of its output in
# LOG and only the build's progress lines ("[12/65] Building CXX object ...")
# on the terminal, so that a compile of minutes is never silent. When it
# fails, the end of LOG shows.
quiet_build() {
  local log=$1; shift
  mkdir -p "$(dirname "$log")"
  if ! "$@" 2>&1 | tee "$log" | sed -un 's/^ *\(\[[0-9]*\/[0-9]*\] \)/  \1/p'; then
    tail -n 60 "$log" >&2
    echo "the build failed: all of its output is in $log" >&2
    return 1
  fi
}
