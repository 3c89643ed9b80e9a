// The crash signature: one line that is the same for every dump of one panic site and differs
// between sites, so that `sort | uniq -c` over many dumps gives their buckets. The rule is written
// down in docs/dumps.md, the support desk's manual.
#pragma once

#include <string>
#include <vector>

#include "tools/plixdump/frames.h"
#include "tools/plixdump/minidump.h"

constexpr size_t kSignatureLongest = 255;

std::string Signature_Of(const Minidump &dump, const std::vector<Frame> &frames);

// The panic text's first line as the signature holds it: numbers as N, hexadecimal numbers as
// 0xN, words that are paths dropped, control characters as blanks.
std::string Signature_Text(const std::string &line);
