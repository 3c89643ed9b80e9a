// The command: `plixdump FILE` prints the report, `plixdump --log FILE` only the log tail, byte for
// byte. Exit code 0, or 2 with one line on the error stream for a usage error or a file that
// cannot be read as a minidump.
#pragma once

#include <stdio.h>

int PlixDump_Run(int argc, const char *const *argv, FILE *out, FILE *err);
