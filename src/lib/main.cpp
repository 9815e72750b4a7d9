/*
 * Starts the program: hands argv to run and returns its status.
 */
#include "lib/run.hpp"

int main(int argc, char** argv) { return vistrel::lib::run({argv, static_cast<std::size_t>(argc)}); }
