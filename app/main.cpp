/*
 * Hands the command line to runKalvorn, which never returns.
 */
#include "app/dispatcher.h"

int main(int argc, char** argv) { runKalvorn(argc, argv); }
