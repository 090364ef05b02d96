/*
 * Program entry: hands the arguments to run and returns its exit code.
 */
#include "startup.hpp"

int main(int argc, char** argv) { return voxtrell::run(argc, argv); }
