// The sized settings struct of pelicorn_serve (include/pelicorn/console.h):
// reading a caller's struct of any size, older or newer than this library's,
// into one of this library's size, which validation checks. Pure.
#pragma once

#include <pelicorn/console.h>

#include <cstddef>
#include <string>

namespace pelicorn::console {

/// The smallest struct read: start_tty's settings, through argv. A caller's
/// struct is at least this large; the fields after it have their defaults.
std::size_t smallest_settings_size();

/// Copies the caller's struct into `copy`: the fields within `given->size`,
/// the rest zero (their defaults). Empty when it can be read, else why not: a
/// size below the first struct's, or a larger struct from a newer header with
/// a field set that this library does not know.
std::string read_settings_struct(const pelicorn_settings *given, pelicorn_settings &copy);

} // namespace pelicorn::console
