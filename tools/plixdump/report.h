// What `plixdump FILE` prints: the comment, the exception, the log tail, the modules and the number
// of threads, in that order; a stream the dump lacks is said in a line of its own ("no comment").
#pragma once

#include <string>

#include "tools/plixdump/minidump.h"

std::string Report_Format(const Minidump &dump);
