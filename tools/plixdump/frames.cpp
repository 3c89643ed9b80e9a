#include "tools/plixdump/frames.h"

#include "tools/plixdump/text.h"

std::vector<Frame> Frames_Of(const Minidump &dump) {
    std::vector<Frame> frames;
    if (!dump.backtrace) {
        return frames;
    }
    const MinidumpBacktrace &backtrace = *dump.backtrace;
    for (size_t i = 0; i < backtrace.frames.size(); i++) {
        uint64_t address = backtrace.frames[i];
        frames.push_back(Frame{address, Minidump_ModuleAt(dump, address),
                               i < backtrace.libraryFrames, std::nullopt});
    }
    return frames;
}

std::string Frames_ModuleName(const MinidumpModule &module) {
    size_t slash = module.name.find_last_of("\\/");
    return slash == std::string::npos ? module.name : module.name.substr(slash + 1);
}

std::string Frames_Place(const Frame &frame) {
    if (frame.module == nullptr) {
        return "@" + Text_Hex(frame.address);
    }
    return Frames_ModuleName(*frame.module) + "+" + Text_Hex(frame.address - frame.module->base);
}

// Cuts the parameter list that ends the name, with what follows it (" const"), found by
// matching parentheses from the end so that "(anonymous namespace)::f(int)" keeps its first.
std::string Frames_FunctionName(const std::string &function) {
    size_t close = function.rfind(')');
    if (close == std::string::npos) {
        return function;
    }
    int depth = 0;
    for (size_t i = close + 1; i-- > 0;) {
        depth += function[i] == ')' ? 1 : function[i] == '(' ? -1 : 0;
        if (depth == 0) {
            return i == 0 ? function : function.substr(0, i);
        }
    }
    return function;
}

std::string Frames_CodeId(const MinidumpModule &module) {
    return Text_UpperHex(module.timeDateStamp, 8) + Text_Hex(module.size).substr(2);
}

// The GUID's first three fields are little-endian numbers, the last eight bytes are in order.
std::string Frames_DebugId(const MinidumpCodeView &codeView) {
    auto field = [&](size_t offset, size_t width) {
        uint64_t value = 0;
        for (size_t i = width; i-- > 0;) {
            value = value << 8 | codeView.guid[offset + i];
        }
        return Text_UpperHex(value, static_cast<int>(2 * width));
    };
    std::string id = field(0, 4) + field(4, 2) + field(6, 2);
    for (size_t i = 8; i < 16; i++) {
        id += Text_UpperHex(codeView.guid[i], 2);
    }
    return id + Text_UpperHex(codeView.age, 1);
}
