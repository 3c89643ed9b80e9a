// What `plixdump FILE` prints: the comment, the exception with the panicking thread's registers,
// the backtrace's frames, the log tail, the system, the process, the modules and the threads, in
// that order; a stream the dump lacks is said in a line of its own ("no comment").
#pragma once

#include <string>

#include "tools/plixdump/analysis.h"

std::string Report_Format(const DumpAnalysis &analysis);
