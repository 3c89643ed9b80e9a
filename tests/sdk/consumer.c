// A driver in miniature, built against the SDK alone: it starts the library, opens a log file,
// goes through every log export and stops, then exits with the device constant. run_consumer.sh
// checks the lines it leaves.
#include <plixglhelper.h>

// Static, so that not even a zero fill calls the C runtime's memset.
static const LogSettings kSettings = {
    .componentThreshold = {[3] = 2}, .levelFilterOn = 1, .openLogFile = 1};

static int32_t useTheLibrary(void) {
    if (PLIXGLHelperInit() != 0) {
        return 1;
    }
    PLIXGLHelperSetLogLevels(&kSettings);
    PLIXGLHelperLog("logged by %s through the import library\n", "the consumer");
    PLIXGLHelperRLog(2, "level %u passes threshold %d\n", 2u, 2);
    PLIXGLHelperRLog(3, "level 3 is filtered out\n");
    PLIXGLHelperDevLog(0, "never logged\n");
    PLIXGLHelperCleanup();
    return PLIXGLHelperGetDevCapMaxCount();
}

#ifdef CONSUMER_WITHOUT_CRT
// No C runtime: the entry point is this program's own and the exit code goes to kernel32.
__declspec(dllimport) void __stdcall ExitProcess(unsigned int exitCode);

// Named __cdecl: the entry point keeps its name whatever default convention the build sets.
void __cdecl consumerStart(void) { ExitProcess((unsigned int)useTheLibrary()); }
#else
int main(void) { return useTheLibrary(); }
#endif
