// A driver process in miniature for the ways a real one ends: panics beside busy threads and inside
// the loader lock, a clean exit while threads log, a clean-up racing the loggers, handled faults
// inside a log call, a vectored handler that logs, and a log folder swapped at a file's close. A
// scenario that ends without a panic prints what it saw and "completed", and exits 0.
//
//   panic-beside-allocators   four threads malloc and free while Init panics (out of memory)
//   panic-unload-cleanup      the driver cleans up at unload; Init panics
//   panic-beside-loader       another thread is inside the loader lock, waiting in Init, when
//                             Init panics
//   panic-log-lock-held       a thread holds the log lock for ever and a module logs in its DllMain
//                             when Init panics
//   panic-busy-loggers        four threads log without pause when Init panics
//   cleanup-races-loggers     30 cycles of Init, eight loggers and a Cleanup while they log
//   exit-while-logging        main returns while four threads log; the driver cleans up at unload
//   vectored-handler-logs     an application's vectored handler logs each exception
//   fault-in-log              a log call's formatting faults and the application handles it
//   fclose-swap <stop|cap>    the log folder is swapped for another at the close of the file that
//                             the writer then deletes (empty at stop, or the cap's 513th)
#include <windows.h>

#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/seh.h"
#include "tests/support/import_hook.h"
#include "tests/support/logsettings.h"
#include "tests/support/product.h"
#include "tests/support/test_child.h"

namespace {

constexpr const char *kLogFolder = "C:\\plixum_log";
constexpr const char *kSwappedFolder = "C:\\plixum_log_swapped";
constexpr const char *kAttachEvent = "plix_test_driver_attach";

// Threads that run a body until told to stop; joined by stop().
class Workers {
public:
    template <typename Body>
    Workers(int count, Body body) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this, body, i] {
                while (running_) {
                    body(i);
                }
            });
        }
    }
    ~Workers() { stop(); }
    void stop() {
        running_ = false;
        for (std::thread &thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

private:
    std::atomic<bool> running_{true};
    std::vector<std::thread> threads_;
};

void openLogFile(const ProductExports &dll) {
    dll.setLogLevels(LogSettingsBuilder().file().record());
}

// The product loaded directly, started with a log file, its heap on the failing allocator.
ProductExports startWithFailingHeap() {
    ProductExports dll = loadProduct();
    FailingHeap_Install(dll.module);
    dll.init();
    openLogFile(dll);
    return dll;
}

// A second Init whose first allocation fails: the out-of-memory panic, with the lifecycle gate
// taken. Never returns.
int panicInInit(const ProductExports &dll) {
    FailingHeap_FailAfter(1);
    dll.init();
    printf("the panic returned\n");
    return 4;
}

// Loads the driver in miniature with the steps given, on this thread.
HMODULE loadDriver(const char *steps) {
    SetEnvironmentVariableA("PLIX_TEST_DRIVER", steps);
    HMODULE driver = LoadLibraryW(L"test_driver.dll");
    if (driver == nullptr) {
        fprintf(stderr, "cannot load test_driver.dll: %lu\n", GetLastError());
        ExitProcess(3);
    }
    return driver;
}

int panicBesideAllocators(const TestChildArgs &) {
    ProductExports dll = startWithFailingHeap();
    Workers allocators(4, [](int i) {
        void *block = malloc(16 + 48 * static_cast<size_t>(i));
        free(block);
    });
    Sleep(20);
    return panicInInit(dll);
}

int panicUnloadCleanup(const TestChildArgs &) {
    loadDriver("cleanup-on-detach");
    ProductExports dll = loadedProduct();
    FailingHeap_Install(dll.module);
    dll.init();
    openLogFile(dll);
    dll.log("driver line before the panic\n");
    return panicInInit(dll);
}

// Holds the first allocation, made by an Init inside the gate, until the driver's DllMain has
// begun on another thread, and a little longer so that it reaches the gate; then fails it. Later
// allocations (the fatal path's) pass.
HANDLE attachEvent;
std::atomic<bool> failedOnce{false};
void *mallocAfterTheAttach(size_t size) {
    if (failedOnce.exchange(true)) {
        return malloc(size);
    }
    WaitForSingleObject(attachEvent, 10000);
    Sleep(200);
    return nullptr;
}

int panicBesideLoader(const TestChildArgs &) {
    attachEvent = CreateEventA(nullptr, TRUE, FALSE, kAttachEvent);
    ProductExports dll = loadProduct();
    dll.init();
    openLogFile(dll);
    ImportHook_Replace(dll.module, "msvcrt.dll", "malloc",
                       reinterpret_cast<void *>(mallocAfterTheAttach));
    std::thread loader([] { loadDriver("init-on-attach"); });
    loader.detach();
    dll.init();
    printf("the panic returned\n");
    return 4;
}

// The thread whose formatting never returns, holding the log lock, as one stuck in a port call.
std::atomic<DWORD> stuckThread{0};
int __cdecl formatOrHang(char *buffer, size_t size, const char *format, va_list args) {
    if (GetCurrentThreadId() == stuckThread) {
        Sleep(INFINITE);
    }
    return _vsnprintf(buffer, size, format, args);
}

int panicLogLockHeld(const TestChildArgs &) {
    attachEvent = CreateEventA(nullptr, TRUE, FALSE, kAttachEvent);
    ProductExports dll = startWithFailingHeap();
    ImportHook_Replace(dll.module, "msvcrt.dll", "_vsnprintf",
                       reinterpret_cast<void *>(formatOrHang));
    std::thread stuck([&dll] {
        stuckThread = GetCurrentThreadId();
        dll.log("this line never ends\n");
    });
    stuck.detach();
    Sleep(100);
    std::thread loader([] { loadDriver("log-on-attach"); });
    loader.detach();
    WaitForSingleObject(attachEvent, 10000);
    Sleep(100);
    return panicInInit(dll);
}

int panicBusyLoggers(const TestChildArgs &) {
    ProductExports dll = loadProduct();
    FailingHeap_Install(dll.module);
    dll.init();
    Workers loggers(4,
                    [&dll](int i) { dll.log("busy logger %d with a line of some length\n", i); });
    Sleep(50);
    return panicInInit(dll);
}

int cleanupRacesLoggers(const TestChildArgs &) {
    ProductExports dll = loadProduct();
    for (int cycle = 0; cycle < 30; ++cycle) {
        dll.init();
        openLogFile(dll);
        Workers loggers(8, [&dll](int i) { dll.log("cycle logger %d\n", i); });
        Sleep(5);
        dll.cleanup();
        Sleep(2);
    }
    printf("completed\n");
    return 0;
}

int exitWhileLogging(const TestChildArgs &) {
    loadDriver("cleanup-on-detach");
    // Static: the loggers outlive this function, up to the exit.
    static ProductExports dll = loadedProduct();
    dll.init();
    openLogFile(dll);
    for (int i = 0; i < 4; ++i) {
        std::thread([i] {
            for (;;) {
                dll.log("render thread %d still logging\n", i);
            }
        }).detach();
    }
    Sleep(50);
    printf("completed\n");
    fflush(stdout);
    return 0;
}

ProductExports vectoredLogger;
LONG CALLBACK logEveryException(EXCEPTION_POINTERS *pointers) {
    vectoredLogger.log("vectored handler saw 0x%08lX\n", pointers->ExceptionRecord->ExceptionCode);
    return EXCEPTION_CONTINUE_SEARCH;
}

int vectoredHandlerLogs(const TestChildArgs &) {
    vectoredLogger = loadProduct();
    AddVectoredExceptionHandler(1, logEveryException);
    vectoredLogger.init();
    openLogFile(vectoredLogger);
    for (int line = 1; line <= 3; ++line) {
        vectoredLogger.log("driver line %d\n", line);
    }
    vectoredLogger.cleanup();
    printf("completed\n");
    return 0;
}

// A pointer that no string lives at: the runtime's %s faults on it.
const char *const kBadString = reinterpret_cast<const char *>(static_cast<uintptr_t>(8));

LONG takeAny(EXCEPTION_POINTERS *, void *) { return EXCEPTION_EXECUTE_HANDLER; }

bool logFaults(const ProductExports &dll) {
    auto logTheBadArgument = [](void *exports) {
        static_cast<const ProductExports *>(exports)->log("bad argument %s\n", kBadString);
    };
    return !Seh_TryCall(logTheBadArgument, const_cast<ProductExports *>(&dll), takeAny, nullptr);
}

DWORD WINAPI logAfterTheFault(void *exports) {
    static_cast<ProductExports *>(exports)->log("another thread after the fault\n");
    return 0;
}

int faultInLog(const TestChildArgs &) {
    ProductExports dll = loadProduct();
    dll.init();
    openLogFile(dll);
    dll.log("before the fault\n");
    bool faulted = logFaults(dll);
    HANDLE other = CreateThread(nullptr, 0, logAfterTheFault, &dll, 0, nullptr);
    bool returned = WaitForSingleObject(other, 10000) == WAIT_OBJECT_0;
    CloseHandle(other);
    if (!returned) {
        printf("another thread's log call never returned\n");
        return 4;
    }
    dll.cleanup();
    printf("%s\ncompleted\n", faulted ? "the application saw the fault" : "no fault was seen");
    return 0;
}

// At the close that precedes the writer's deletion, the folder moves away and a folder with
// someone else's file of the same name takes its place.
using FcloseFn = int(__cdecl *)(FILE *);
std::string victimPath;
int __cdecl swapFolderThenClose(FILE *file) {
    wchar_t path[MAX_PATH];
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    DWORD length = GetFinalPathNameByHandleW(handle, path, MAX_PATH, FILE_NAME_NORMALIZED);
    const wchar_t *name = length > 0 ? wcsrchr(path, L'\\') : nullptr;
    if (name != nullptr && MoveFileA(kLogFolder, kSwappedFolder) &&
        CreateDirectoryA(kLogFolder, nullptr)) {
        char narrow[MAX_PATH];
        WideCharToMultiByte(CP_ACP, 0, name, -1, narrow, sizeof narrow, nullptr, nullptr);
        victimPath = std::string(kLogFolder) + narrow;
        FILE *victim = fopen(victimPath.c_str(), "w");
        fputs("someone else's file\n", victim);
        fclose(victim);
    }
    return fclose(file);
}

void fillToTheCap() {
    for (int i = 0; i < 512; ++i) {
        std::string path = std::string(kLogFolder) + "\\plixum_old_" + std::to_string(i) + ".log";
        fclose(fopen(path.c_str(), "w"));
    }
}

int fcloseSwap(const TestChildArgs &args) {
    bool atCap = strcmp(args.at(0), "cap") == 0;
    ProductExports dll = loadProduct();
    ImportHook_Replace(dll.module, "msvcrt.dll", "fclose",
                       reinterpret_cast<void *>(swapFolderThenClose));
    if (atCap) {
        fillToTheCap();
    }
    dll.init();
    openLogFile(dll);
    dll.cleanup();
    if (victimPath.empty()) {
        printf("no swap happened\n");
        return 4;
    }
    printf("%s\ncompleted\n", GetFileAttributesA(victimPath.c_str()) != INVALID_FILE_ATTRIBUTES
                                  ? "the other file is still there"
                                  : "the other file was deleted");
    return 0;
}

const TestChildScenario kScenarios[] = {
    {"panic-beside-allocators", panicBesideAllocators},
    {"panic-unload-cleanup", panicUnloadCleanup},
    {"panic-beside-loader", panicBesideLoader},
    {"panic-log-lock-held", panicLogLockHeld},
    {"panic-busy-loggers", panicBusyLoggers},
    {"cleanup-races-loggers", cleanupRacesLoggers},
    {"exit-while-logging", exitWhileLogging},
    {"vectored-handler-logs", vectoredHandlerLogs},
    {"fault-in-log", faultInLog},
    {"fclose-swap", fcloseSwap},
};

}  // namespace

int main(int argc, char **argv) { return TestChild_Run(kScenarios, argc, argv); }
