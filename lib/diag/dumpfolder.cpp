/*
 * Makes the dump folder with its own access list, or vets the one already there.
 * DumpFolder_Prepare builds the descriptor and tries to create the folder; only when the name is
 * already taken does control pass to checkExistingFolder, which looks at the name, opens it and
 * hands the handle to checkOpenFolder and then checkFolderOwner. One list of SIDs serves both
 * paths: it is granted access on a new folder and matched against the owner of an old one. Helpers
 * report failure as false with the reason in GetLastError or already logged.
 */
#include "lib/diag/dumpfolder_internal.h"

#include <aclapi.h>

#include "lib/umlib/log.h"

namespace {

// Fills slots 1 and 2 of the principals, slot 0 being the process user, so it must keep exactly
// kDumpFolderPrincipals - 1 entries.
constexpr WELL_KNOWN_SID_TYPE kWellKnownPrincipals[] = {WinLocalSystemSid,
                                                        WinBuiltinAdministratorsSid};

// The error is a parameter because GetSecurityInfo returns its status instead of setting the last
// error.
void logUncheckable(const wchar_t *folder, DWORD error) {
    LogWriter_Printf("WDDMCoreDump: cannot check %S (error %u); no dump written.\n", folder,
                     static_cast<unsigned int>(error));
}

bool rejectReparsePoint(const wchar_t *folder) {
    LogWriter_Printf("WDDMCoreDump: %S is a reparse point; no dump written.\n", folder);
    return false;
}

// The user of the process token, not of a thread's impersonation: the dump is the process's.
bool readProcessUser(BYTE *sid) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return false;
    }
    // TokenUser data is a TOKEN_USER whose Sid pointer leads to bytes behind it in the same
    // buffer, hence the extra room and the copy before the buffer goes out of scope.
    alignas(TOKEN_USER) BYTE user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD length = 0;
    bool read = GetTokenInformation(token, TokenUser, user, sizeof user, &length) &&
                CopySid(SECURITY_MAX_SID_SIZE, sid, reinterpret_cast<TOKEN_USER *>(user)->User.Sid);
    // CloseHandle may overwrite the last error, which the callers log, so it is carried across the
    // call.
    DWORD error = GetLastError();
    CloseHandle(token);
    SetLastError(error);
    return read;
}

bool readPrincipals(DumpFolderPrincipals *principals) {
    if (!readProcessUser(principals->sids[0])) {
        return false;
    }
    for (int i = 1; i < kDumpFolderPrincipals; i++) {
        // In and out: the call overwrites it with the length used. Without the reset, the 12 bytes
        // of the SYSTEM SID would be too small for the 16 of Administrators.
        DWORD size = SECURITY_MAX_SID_SIZE;
        if (!CreateWellKnownSid(kWellKnownPrincipals[i - 1], nullptr, principals->sids[i], &size)) {
            return false;
        }
    }
    return true;
}

bool buildDacl(DumpFolderSecurity *security) {
    ACL *dacl = reinterpret_cast<ACL *>(security->dacl);
    if (!InitializeAcl(dacl, sizeof security->dacl, ACL_REVISION)) {
        return false;
    }
    // A process running as SYSTEM gets two equal entries, which grant nothing extra.
    for (BYTE *sid : security->principals.sids) {
        if (!AddAccessAllowedAceEx(dacl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                   FILE_ALL_ACCESS, sid)) {
            return false;
        }
    }
    return true;
}

// Judged on the opened object: the name may have been swapped since it was first looked at.
bool checkOpenFolder(const wchar_t *folder, HANDLE handle) {
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
        logUncheckable(folder, GetLastError());
        return false;
    }
    if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        return rejectReparsePoint(folder);
    }
    // Points into descriptor, so the owner must be judged before LocalFree.
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD status = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                   nullptr, nullptr, nullptr, &descriptor);
    if (status != ERROR_SUCCESS) {
        logUncheckable(folder, status);
        return false;
    }
    bool trusted = checkFolderOwner(folder, owner);
    LocalFree(descriptor);
    return trusted;
}

// The name itself (not what it leads to) is a junction, a symbolic link or another reparse point;
// false when nothing has that name.
bool isReparsePoint(const wchar_t *path) {
    // INVALID_FILE_ATTRIBUTES has every bit set; without the comparison a missing name would pass
    // for a reparse point.
    DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Wine opens through a symbolic link of its file system even with FILE_FLAG_OPEN_REPARSE_POINT
// and reports the target on the handle; only the name's own attributes show the link
// (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT). So the name is looked at first.
bool checkExistingFolder(const wchar_t *folder) {
    if (isReparsePoint(folder)) {
        return rejectReparsePoint(folder);
    }
    // READ_CONTROL is needed to read the owner and FILE_READ_ATTRIBUTES for the tag; a directory
    // opens only with FILE_FLAG_BACKUP_SEMANTICS.
    HANDLE handle =
        CreateFileW(folder, READ_CONTROL | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        logUncheckable(folder, GetLastError());
        return false;
    }
    bool usable = checkOpenFolder(folder, handle);
    CloseHandle(handle);
    return usable;
}

}  // namespace

bool buildFolderSecurity(DumpFolderSecurity *security) {
    // The SIDs must come first, since buildDacl copies them into the entries. The descriptor keeps
    // only a pointer to the list, so the record must not be copied or moved afterwards.
    return readPrincipals(&security->principals) && buildDacl(security) &&
           InitializeSecurityDescriptor(&security->descriptor, SECURITY_DESCRIPTOR_REVISION) &&
           SetSecurityDescriptorDacl(&security->descriptor, TRUE,
                                     reinterpret_cast<ACL *>(security->dacl), FALSE) &&
           SetSecurityDescriptorControl(&security->descriptor, SE_DACL_PROTECTED,
                                        SE_DACL_PROTECTED);
}

bool checkFolderOwner(const wchar_t *folder, PSID owner) {
    DumpFolderPrincipals principals;
    if (!readPrincipals(&principals)) {
        logUncheckable(folder, GetLastError());
        return false;
    }
    // EqualSid needs valid SIDs; a null or malformed owner counts as another user.
    if (owner != nullptr && IsValidSid(owner)) {
        for (BYTE *sid : principals.sids) {
            if (EqualSid(owner, sid)) {
                return true;
            }
        }
    }
    LogWriter_Printf("WDDMCoreDump: %S is owned by another user; no dump written.\n", folder);
    return false;
}

bool DumpFolder_Prepare(const wchar_t *folder) {
    DumpFolderSecurity security;
    if (!buildFolderSecurity(&security)) {
        LogWriter_Printf("WDDMCoreDump: cannot secure %S (error %u); no dump written.\n", folder,
                         static_cast<unsigned int>(GetLastError()));
        return false;
    }
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, &security.descriptor, FALSE};
    // Creating first and checking only on failure leaves no gap between a test for the name and
    // its creation.
    if (CreateDirectoryW(folder, &attributes)) {
        return true;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
        LogWriter_Printf("WDDMCoreDump: CreateDirectory() for %S failed.\n", folder);
        return false;
    }
    return checkExistingFolder(folder);
}
