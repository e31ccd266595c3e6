#pragma once

// Crypto++'s test driver defines this pointer and calls through it when asked
// to run its ad-hoc test; a program supplies the test by setting it.
extern int (*AdhocTest)(int argc, char* argv[]);

// The repository's ad-hoc test: there is nothing to try out, so it succeeds.
// It installs itself in AdhocTest during static initialisation.
int MyAdhocTest(int argc, char* argv[]);
