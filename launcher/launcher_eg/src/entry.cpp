/*
 * Passes the process arguments to the launcher's own main, which ends the process through
 * std::exit.
 */
#include "main.hpp"

int main(int argc, char** argv) { QuillonDesk::main(argc, argv); }
