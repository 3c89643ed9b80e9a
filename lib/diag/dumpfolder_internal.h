// What the dump folder's tests reach below DumpFolder_Prepare.
#pragma once

#include <windows.h>

#include "lib/diag/dumpfolder.h"

// The principals a dump folder may belong to, in this order: the process's user, SYSTEM and the
// Administrators group.
inline constexpr int kDumpFolderPrincipals = 3;

struct DumpFolderPrincipals {
    alignas(DWORD) BYTE sids[kDumpFolderPrincipals][SECURITY_MAX_SID_SIZE];
};

// An absolute descriptor for CreateDirectoryW: it points into its own record.
struct DumpFolderSecurity {
    SECURITY_DESCRIPTOR descriptor;
    DumpFolderPrincipals principals;
    alignas(DWORD) BYTE dacl[sizeof(ACL) + kDumpFolderPrincipals * (sizeof(ACCESS_ALLOWED_ACE) +
                                                                    SECURITY_MAX_SID_SIZE)];
};

// Fills the record: a protected DACL (nothing inherited from the parent) granting full control to
// each principal, inherited in turn by everything made below; no owner, so the token's default
// owner applies. False, with the reason in GetLastError, when the token cannot be read.
bool buildFolderSecurity(DumpFolderSecurity *security);

// Answers true when owner is one of the principals; otherwise logs that the folder is owned by
// another user and answers false. Wine ignores a new owner set from inside the prefix (it reports
// the Unix owner: its own user, or ANONYMOUS LOGON for another uid), so tests judge owners here.
bool checkFolderOwner(const wchar_t *folder, PSID owner);
