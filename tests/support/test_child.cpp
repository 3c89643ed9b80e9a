#include "tests/support/test_child.h"

#include <stdio.h>
#include <string.h>

namespace {

int printUsage(const char *program, const TestChildScenario *scenarios, size_t count) {
    fprintf(stderr, "usage: %s <scenario> [arguments]; scenarios:", program);
    for (size_t i = 0; i < count; ++i) {
        fprintf(stderr, " %s", scenarios[i].name);
    }
    fprintf(stderr, "\n");
    return 2;
}

}  // namespace

int TestChild_Run(const TestChildScenario *scenarios, size_t count, int argc, char **argv) {
    const char *program = argc > 0 ? argv[0] : "test child";
    if (argc < 2) {
        return printUsage(program, scenarios, count);
    }
    for (size_t i = 0; i < count; ++i) {
        if (strcmp(argv[1], scenarios[i].name) == 0) {
            // Skips the program and the scenario name: for "child.exe crash a b", count is 2 and
            // values starts at "a".
            return scenarios[i].run(TestChildArgs{argc - 2, argv + 2});
        }
    }
    return printUsage(program, scenarios, count);
}
