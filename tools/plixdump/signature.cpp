#include "tools/plixdump/signature.h"

#include <string_view>
#include <vector>

#include "tools/plixdump/text.h"

namespace {

constexpr size_t kFramesKept = 3;
constexpr std::string_view kPanicPrefix = "Panic: ";

// Where a program starts: the frames below them are the same for every panic.
constexpr std::string_view kStartUpFunctions[] = {
    "main",
    "wmain",
    "WinMain",
    "wWinMain",
    "mainCRTStartup",
    "wmainCRTStartup",
    "WinMainCRTStartup",
    "wWinMainCRTStartup",
    "__tmainCRTStartup",
    "_start",
    "BaseThreadInitThunk",
    "RtlUserThreadStart",
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isWordCharacter(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool isPath(std::string_view word) { return word.find_first_of("\\/") != std::string_view::npos; }

// A token that starts with a digit is a number, or numbers joined ("16384x8192"): each becomes N,
// or 0xN when hexadecimal. One that starts with a letter is a name and is kept ("x86").
std::string numbersOf(std::string_view token) {
    std::string out;
    for (size_t i = 0; i < token.size();) {
        if (!isDigit(token[i])) {
            out.push_back(token[i++]);
            continue;
        }
        std::string_view prefix = token.substr(i, 2);
        bool hex =
            (prefix == "0x" || prefix == "0X") && i + 2 < token.size() && isHexDigit(token[i + 2]);
        size_t end = hex ? i + 2 : i;
        while (end < token.size() && (hex ? isHexDigit(token[end]) : isDigit(token[end]))) {
            end++;
        }
        out += hex ? "0xN" : "N";
        i = end;
    }
    return out;
}

std::string normalisedWord(std::string_view word) {
    std::string out;
    for (size_t i = 0; i < word.size();) {
        if (!isWordCharacter(word[i])) {
            out.push_back(word[i++]);
            continue;
        }
        size_t end = i;
        while (end < word.size() && isWordCharacter(word[end])) {
            end++;
        }
        std::string_view token = word.substr(i, end - i);
        out += isDigit(token[0]) ? numbersOf(token) : std::string(token);
        i = end;
    }
    return out;
}

// The words of untrusted text: control characters part them as blanks do, so that no line end or
// tab of the dump's text or of the symbols gets into the signature's line.
std::vector<std::string> wordsOf(std::string_view text) {
    std::vector<std::string> words(1);
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte > 0x20 && byte != 0x7F) {
            words.back().push_back(c);
        } else if (!words.back().empty()) {
            words.emplace_back();
        }
    }
    if (words.back().empty()) {
        words.pop_back();
    }
    return words;
}

std::string joined(const std::vector<std::string> &words) {
    std::string text;
    for (const std::string &word : words) {
        text += (text.empty() ? "" : " ") + word;
    }
    return Text_Shown(text);
}

// A module's or a function's name, as the signature's line holds it.
std::string oneLine(const std::string &name) { return joined(wordsOf(name)); }

std::string framePart(const Frame &frame) {
    if (frame.symbol) {
        return oneLine(Frames_FunctionName(frame.symbol->function));
    }
    if (frame.module == nullptr) {
        return "?";
    }
    return oneLine(Frames_ModuleName(*frame.module)) + "@" +
           Text_Hex(frame.address - frame.module->base);
}

bool isStartUp(const Frame &frame) {
    if (frame.address == 0) {
        return true;
    }
    if (!frame.symbol) {
        return false;
    }
    std::string name = Frames_FunctionName(frame.symbol->function);
    for (std::string_view startUp : kStartUpFunctions) {
        if (name == startUp) {
            return true;
        }
    }
    return false;
}

std::string panicPart(const Minidump &dump) {
    if (!dump.comment) {
        return dump.exception ? "exception " + Text_Hex(dump.exception->code) : "no panic";
    }
    std::string_view line = *dump.comment;
    line = line.substr(0, line.find('\n'));
    if (line.starts_with(kPanicPrefix)) {
        line.remove_prefix(kPanicPrefix.size());
    }
    return "panic: " + Signature_Text(std::string(line));
}

// At most `longest` bytes, cut before a UTF-8 continuation byte never inside a character.
std::string cut(std::string text, size_t longest) {
    if (text.size() <= longest) {
        return text;
    }
    size_t end = longest;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        end--;
    }
    text.resize(end);
    return text;
}

}  // namespace

std::string Signature_Text(const std::string &line) {
    std::vector<std::string> kept;
    for (const std::string &word : wordsOf(line)) {
        if (!isPath(word)) {
            kept.push_back(normalisedWord(word));
        }
    }
    return joined(kept);
}

std::string Signature_Of(const Minidump &dump, const std::vector<Frame> &frames) {
    std::string signature = panicPart(dump);
    size_t kept = 0;
    for (const Frame &frame : frames) {
        if (frame.library) {
            continue;
        }
        if (kept == kFramesKept || isStartUp(frame)) {
            break;
        }
        signature += " | " + framePart(frame);
        kept++;
    }
    return cut(signature, kSignatureLongest);
}
