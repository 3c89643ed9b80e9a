// The main of every child program that the suites start: the first argument names a scenario of
// the program's one table, the arguments after it belong to that scenario.
#pragma once

#include <stddef.h>

struct TestChildArgs {
    int count;            // arguments after the scenario's name
    char *const *values;  // those arguments

    // The nth argument after the name (0 = the first), or "" when there are fewer.
    const char *at(int n) const { return n < count ? values[n] : ""; }
};

struct TestChildScenario {
    const char *name;
    int (*run)(const TestChildArgs &args);  // returns the process's exit code
};

// Runs the scenario that argv[1] names and returns its exit code. An unknown or missing name
// lists the table's names on standard error and returns 2.
int TestChild_Run(const TestChildScenario *scenarios, size_t count, int argc, char **argv);

template <size_t kCount>
int TestChild_Run(const TestChildScenario (&scenarios)[kCount], int argc, char **argv) {
    return TestChild_Run(scenarios, kCount, argc, argv);
}
