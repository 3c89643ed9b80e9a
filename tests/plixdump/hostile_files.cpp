// Writes the files that a hostile or careless sender gives plixdump, into a folder, for
// hostile_files.sh:
//   huge-log.dmp     a dump whose log stream holds 1 GiB (mostly a hole in a sparse file)
//   huge-file.dmp    a whole dump, then zeros to 3 GiB
//   big-list.dmp     a dump whose thread list stream takes 16 MiB, what plixdump still reads
#include <stdio.h>

#include <string>
#include <vector>

#include "tests/plixdump/dump_builder.h"

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

bool writeSparse(const std::string &path, const std::vector<uint8_t> &start, uint64_t size,
                 const std::string &end) {
    FILE *file = fopen(path.c_str(), "wb");
    bool written = file != nullptr && fwrite(start.data(), 1, start.size(), file) == start.size() &&
                   fseeko(file, static_cast<off_t>(size - end.size()), SEEK_SET) == 0 &&
                   fwrite(end.data(), 1, end.size(), file) == end.size();
    return file != nullptr && fclose(file) == 0 && written;
}

// The log stream is the dump's last: its entry is stretched over the hole that follows it.
bool hugeLog(const std::string &folder) {
    std::string last = "the last line\n";
    std::vector<uint8_t> dump = DumpBuilder().comment("Panic: huge log\n").logTail(last).build();
    uint32_t offset = DumpBuilder_StreamOffset(dump, 1);
    DumpBuilder_Put32(&dump, DumpBuilder_EntryOffset(1) + kMinidumpEntrySizeField,
                      static_cast<uint32_t>(kGiB));
    dump.resize(offset);
    return writeSparse(folder + "/huge-log.dmp", dump, offset + kGiB, last);
}

bool hugeFile(const std::string &folder) {
    std::vector<uint8_t> dump =
        DumpBuilder().comment("Panic: huge file\n").logTail("a line\n").threads(2).build();
    return writeSparse(folder + "/huge-file.dmp", dump, 3 * kGiB, std::string(1, '\0'));
}

bool bigList(const std::string &folder) {
    std::string list(kMinidumpMostRead, '\0');
    std::vector<uint8_t> dump = DumpBuilder().stream(kMinidumpThreadListStream, list).build();
    return writeSparse(folder + "/big-list.dmp", dump, dump.size(), "");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: hostile_files DIR\n");
        return 2;
    }
    std::string folder = argv[1];
    return hugeLog(folder) && hugeFile(folder) && bigList(folder) ? 0 : 1;
}
