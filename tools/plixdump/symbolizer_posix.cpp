// The symbolizer as a child process: its arguments as an argument vector (no shell sees the
// names, which come from the dump), its JSON answer through a pipe, its complaints discarded.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tools/plixdump/symbols.h"
#include "tools/plixdump/text.h"

namespace {

// Debian's versioned name first, then the plain one of an LLVM installed otherwise.
constexpr const char *kSymbolizers[] = {"llvm-symbolizer-14", "llvm-symbolizer"};
// 16 MiB. Tested before a chunk is added, so the answer can pass it by less than one chunk.
constexpr size_t kLongestAnswer = 16 << 20;

std::vector<std::string> argumentsFor(const std::string &binary,
                                      const std::vector<uint64_t> &offsets) {
    // The empty first argument is the place of the program's name, which spawn fills in. Addresses
    // are given relative to the image base, and without inlined frames there is one symbol to take
    // for each address.
    std::vector<std::string> arguments = {"", "--output-style=JSON", "--relative-address",
                                          "--no-inlines", "--obj=" + binary};
    for (uint64_t offset : offsets) {
        arguments.push_back(Text_Hex(offset));
    }
    return arguments;
}

// Takes the arguments by value, because it overwrites the first one and posix_spawnp wants
// pointers to writable characters.
bool spawn(std::vector<std::string> arguments, int output, pid_t *child) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    bool started = false;
    for (const char *program : kSymbolizers) {
        arguments[0] = program;
        // Built anew for each program, since assigning arguments[0] may move its characters and
        // leave an old pointer dangling.
        std::vector<char *> argv;
        argv.reserve(arguments.size() + 1);
        for (std::string &argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        // Searches PATH. It returns an error number rather than setting errno, and any nonzero
        // result moves on to the next name.
        if (posix_spawnp(child, program, &actions, nullptr, argv.data(), environ) == 0) {
            started = true;
            break;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    return started;
}

}  // namespace

bool Symbols_RunSymbolizer(const std::string &binary, const std::vector<uint64_t> &offsets,
                           std::string *output, std::string *problem) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        *problem = "no pipe for llvm-symbolizer";
        return false;
    }
    pid_t child = 0;
    bool started = spawn(argumentsFor(binary, offsets), pipeEnds[1], &child);
    // The parent's copy of the write end must go before the loop; with it open, read would never
    // report the end of the output.
    close(pipeEnds[1]);
    char chunk[1 << 14];
    ssize_t count = 0;
    // Reads to the end before waiting: a child blocked on a full pipe would never exit. For the
    // same reason output past the limit is still read, then dropped.
    while (started && (count = read(pipeEnds[0], chunk, sizeof chunk)) > 0) {
        if (output->size() < kLongestAnswer) {
            output->append(chunk, static_cast<size_t>(count));
        }
    }
    close(pipeEnds[0]);
    int status = 0;
    if (!started || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        *problem = started ? "llvm-symbolizer failed" : "llvm-symbolizer cannot be run";
        return false;
    }
    return true;
}
