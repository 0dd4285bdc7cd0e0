/*
 * Hands the command line to trellicast::run, which never returns.
 */
#include "app/run.h"

int main(int argc, char** argv) { trellicast::run(argc, argv); }
