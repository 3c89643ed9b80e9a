#include "tools/plixdump/file.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace {

#ifdef _WIN32
using FileStatus = struct _stat64;
int statusOf(const char *path, FileStatus *status) { return _stat64(path, status); }
int seekTo(FILE *file, uint64_t offset) {
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET);
}
#else
using FileStatus = struct stat;
int statusOf(const char *path, FileStatus *status) { return stat(path, status); }
int seekTo(FILE *file, uint64_t offset) {
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET);
}
#endif

}  // namespace

// The path is looked at before it is opened: opening a FIFO for reading waits for a writer.
bool MinidumpFile::open(const char *path, std::string *problem) {
    FileStatus status;
    if (statusOf(path, &status) != 0) {
        *problem = std::string("cannot open: ") + strerror(errno);
        return false;
    }
    if ((status.st_mode & S_IFMT) != S_IFREG) {
        *problem =
            (status.st_mode & S_IFMT) == S_IFDIR ? "a folder, not a file" : "not a regular file";
        return false;
    }
    file_.reset(fopen(path, "rb"));
    if (file_ == nullptr) {
        *problem = std::string("cannot open: ") + strerror(errno);
        return false;
    }
    size_ = static_cast<uint64_t>(status.st_size);
    return true;
}

bool MinidumpFile::read(uint64_t offset, size_t length, uint8_t *into) {
    return seekTo(file_.get(), offset) == 0 && fread(into, 1, length, file_.get()) == length;
}
