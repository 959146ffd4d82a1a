// The command line.
#pragma once

// Reads the arguments after the program name into the run settings, the exponent and
// the four tool arguments (-cufftbench, -threadbench, -memtest). *exponent arrives as -1
// and the tool arguments as 0, 0, 0, -1; only what the command line names is written.
// "-h", "-v" and every malformed option or positional argument end the process with
// status 2 (messages on standard error; the version on standard output).
void parse_args(int argc, char** argv, int* exponent, int* first, int* second, int* third,
                int* fourth);
