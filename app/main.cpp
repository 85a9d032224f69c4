/*
 * Passes the arguments to q9_main and returns its result as the exit status.
 */
#include "app/q9_main.hpp"

int main(int argc, char** argv) { return q9::q9_main(argc, argv); }
