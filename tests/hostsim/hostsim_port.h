// Front ends of the host simulator. Under Windows a vectored exception handler takes the real
// port instructions (they fault with EXCEPTION_PRIV_INSTRUCTION in user mode) and answers them in
// the CONTEXT; natively this module defines the HostPortCall_* routines themselves.
#pragma once

// Process-wide; idempotent. Until installed (or after uninstall) the native routines answer every
// call with status 0, and under Windows the instructions fault as they would without a hypervisor.
bool HostSimPort_Install();
void HostSimPort_Uninstall();
