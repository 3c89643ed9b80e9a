// A display driver in miniature for the lifecycle suites: it imports the product as a driver does,
// and its DllMain does what the environment variable PLIX_TEST_DRIVER lists:
//   init-on-attach     PLIXGLHelperInit when the process attaches
//   log-on-attach      ten lines when the process attaches
//   cleanup-on-detach  PLIXGLHelperCleanup when the process detaches (the usual place)
// Before either attach step it sets the event "plix_test_driver_attach" when a child made one, so
// that the child knows this thread is inside the loader lock.
#include <windows.h>

#include <string.h>

#include "glhelper/plixglhelper.h"

namespace {

bool wants(const char *step) {
    char steps[256] = "";
    GetEnvironmentVariableA("PLIX_TEST_DRIVER", steps, sizeof steps);
    return strstr(steps, step) != nullptr;
}

void signalAttach() {
    HANDLE attached = OpenEventA(EVENT_MODIFY_STATE, FALSE, "plix_test_driver_attach");
    if (attached != nullptr) {
        SetEvent(attached);
        CloseHandle(attached);
    }
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        signalAttach();
        if (wants("init-on-attach")) {
            PLIXGLHelperInit();
        }
        for (int line = 0; wants("log-on-attach") && line < 10; ++line) {
            PLIXGLHelperLog("driver attach line %d\n", line);
        }
    } else if (reason == DLL_PROCESS_DETACH && wants("cleanup-on-detach")) {
        PLIXGLHelperCleanup();
    }
    return TRUE;
}
