// pelicorn.Console's classes in the _serve module (console.cpp), which
// serve.cpp registers with the function that turns the package's settings
// into a started console.
#pragma once

#include <pybind11/pybind11.h>

#include <pelicorn/console.h>

#include <string>

/// Registers _serve.Console and _serve.Screen; `start` starts a console from
/// the settings dict, or returns null with the status and the reason.
void bind_console(pybind11::module_ &m,
                  pelicorn_console *(*start)(const pybind11::dict &, int &, std::string &));
