// Fatal errors: Panic (declared in lib/base) and the allocation helpers that end in it.
#pragma once

#include <stddef.h>

#include "lib/base/base.h"

[[noreturn]] void PanicOutOfMemory(void);

void *CallocOrPanic(size_t count, size_t size);
void *MallocOrPanic(size_t size);
char *StrdupOrPanic(const char *string);
