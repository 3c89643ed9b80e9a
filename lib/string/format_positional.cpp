// The positional argument table: a format that names positions ('$') is scanned whole before any
// output, the type of every position is learnt from the directives that use it, and the arguments
// are then copied out of the list in position order into a table of 8-byte cells.
#include <cstdlib>

#include "lib/string/format_internal.h"

namespace {

// Types every position that the format uses. False on a bad position.
bool scanFormat(const char *format, ArgumentCursor *arguments, DirectiveCache *cache) {
    bool cachedAll = true;
    const char *cursor = nextPercent(format);
    for (; *cursor != 0; cursor = nextPercent(cursor)) {
        // Parsed straight into the cache entry: a copy of a freshly written record is slow.
        Directive uncached;
        DirectiveCache::Entry *entry = cache != nullptr && cache->count < kCachedDirectives
                                           ? &cache->entries[cache->count]
                                           : nullptr;
        Directive &directive = entry != nullptr ? entry->directive : uncached;
        const char *percent = cursor;
        cursor = Directive_Parse(cursor + 1, arguments, &directive);
        if (cursor == nullptr) {
            return false;
        }
        if (directive.conversion == 0) {
            return true;
        }
        if (entry != nullptr) {
            entry->percent = percent;
            entry->next = cursor;
            cache->count++;
        } else {
            cachedAll = false;
        }
        int32_t type = Directive_Type(directive);
        if (type == kTypeNone) {
            continue;
        }
        int64_t position = arguments->counter++;
        if (!validPosition(position)) {
            return false;
        }
        PositionalArgs_Type(arguments->scan, static_cast<int32_t>(position), type);
    }
    if (cache != nullptr && cachedAll) {
        cache->end = cursor;
    }
    return true;
}

void copyArguments(const PositionalArgs *scan, va_list args, uint64_t **values) {
    va_list list;
    va_copy(list, args);
    if (scan->highest >= kFrameCells) {
        *values = static_cast<uint64_t *>(
            malloc((static_cast<size_t>(scan->highest) + 1) * sizeof(uint64_t)));
        if (*values == nullptr) {
            AbortOutOfMemory();
        }
    }
    uint64_t *cells = *values;
    cells[0] = 0;
    for (int32_t position = 1; position <= scan->highest; position++) {
        cells[position] = readArgument(&list, scan->types[position]);
    }
    va_end(list);
}

}  // namespace

int32_t PositionalArgs_BuildCached(const char *format, va_list args, uint64_t **values,
                                   DirectiveCache *cache) {
    PositionalArgs scan{};
    scan.types = scan.frameTypes;
    scan.typeCount = kFrameCells;
    ArgumentCursor arguments{1, &scan, nullptr, 0, nullptr, false};
    bool valid = scanFormat(format, &arguments, cache);
    if (valid) {
        copyArguments(&scan, args, values);
    }
    if (scan.types != scan.frameTypes) {
        free(scan.types);
    }
    return valid ? scan.highest : -1;
}

int32_t PositionalArgs_Build(const char *format, va_list args, uint64_t **values) {
    return PositionalArgs_BuildCached(format, args, values, nullptr);
}

void PositionalArgs_GrowTypes(int32_t neededIndex, int32_t **types, int32_t *size) {
    int64_t count = static_cast<int64_t>(*size) * 2 > static_cast<int64_t>(neededIndex) + 1
                        ? static_cast<int64_t>(*size) * 2
                        : static_cast<int64_t>(neededIndex) + 1;
    // More entries than an int32 counts cannot be described, nor allocated in practice.
    if (count > kCountLimit) {
        AbortOutOfMemory();
    }
    int32_t *grown;
    if (*size == kFrameCells) {
        grown = static_cast<int32_t *>(malloc(static_cast<size_t>(count) * sizeof(int32_t)));
        if (grown != nullptr) {
            memcpy(grown, *types, kFrameCells * sizeof(int32_t));
        }
    } else {
        grown =
            static_cast<int32_t *>(realloc(*types, static_cast<size_t>(count) * sizeof(int32_t)));
    }
    if (grown == nullptr) {
        AbortOutOfMemory();
    }
    memset(grown + *size, 0, static_cast<size_t>(count - *size) * sizeof(int32_t));
    *types = grown;
    *size = static_cast<int32_t>(count);
}
