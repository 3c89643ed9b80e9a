// A file that the parser reads in place: only regular files are opened (a device or a FIFO could
// be read forever), and only the blocks asked for are read.
#pragma once

#include <stdio.h>

#include <memory>
#include <string>

#include "tools/plixdump/minidump.h"

class MinidumpFile : public MinidumpSource {
public:
    // Opens `path`; false with the problem in one line when it is not a regular file or cannot be
    // opened.
    bool open(const char *path, std::string *problem);
    uint64_t size() const override { return size_; }
    bool read(uint64_t offset, size_t length, uint8_t *into) override;

private:
    std::unique_ptr<FILE, int (*)(FILE *)> file_{nullptr, &fclose};
    uint64_t size_ = 0;
};
