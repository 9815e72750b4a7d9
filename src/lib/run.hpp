#pragma once

#include <span>

#include "fw/app.hpp"
#include "fw/result.hpp"

namespace vistrel::lib {

// Builds the application and runs it until it quits; answers the process's exit status.
int run(std::span<char*> args);

// The application context from the built-in configuration. Runs on its own thread.
fw::result<fw::context> inner(bool automation);

}  // namespace vistrel::lib
