/*
 * Hands the command line to runFileAttachBench and returns its result.
 */
#include "FileAttachBench.h"

int main (int argc, char** argv)
{
    return runFileAttachBench (argc, argv);
}
