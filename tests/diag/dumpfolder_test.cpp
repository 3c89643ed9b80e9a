// The dump folder's security: the descriptor built for a new folder, what Wine keeps of it, and the
// judgement of an existing folder's owner. Links and folders of other users are planted from the
// Unix side by dump_folder_check.sh.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/diag/coredump.h"
#include "lib/diag/dumpfolder_internal.h"
#include "tests/support/diagfixture.h"

using diagtest::DumpDirectory;
using diagtest::narrow;

namespace {

using testsupport::PrintTo;  // NOLINT(misc-unused-using-decls): GoogleTest finds it by its name

std::wstring sidText(PSID sid) {
    wchar_t *text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) {
        return L"(invalid)";
    }
    std::wstring copy = text;
    LocalFree(text);
    return copy;
}

std::wstring processUser() {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    alignas(TOKEN_USER) BYTE user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD length = 0;
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &length));
    CloseHandle(token);
    return sidText(reinterpret_cast<TOKEN_USER *>(user)->User.Sid);
}

std::wstring descriptorText(PSECURITY_DESCRIPTOR descriptor, SECURITY_INFORMATION parts) {
    wchar_t *text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, parts,
                                                              &text, nullptr)) {
        return L"(unconvertible)";
    }
    std::wstring copy = text;
    LocalFree(text);
    return copy;
}

TEST(DumpFolderSecurity, ProtectedDaclGivesFullControlToUserSystemAndAdministratorsOnly) {
    DumpFolderSecurity security;
    ASSERT_TRUE(buildFolderSecurity(&security));
    ASSERT_TRUE(IsValidSecurityDescriptor(&security.descriptor));
    // P: nothing inherited from the parent. OICI: files and folders below get the same entries.
    std::wstring expected =
        L"D:P(A;OICI;FA;;;" + processUser() + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    EXPECT_EQ(narrow(descriptorText(&security.descriptor, DACL_SECURITY_INFORMATION)),
              narrow(expected));
    // No owner or group of its own: the creator's token supplies them.
    EXPECT_EQ(narrow(descriptorText(&security.descriptor,
                                    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)),
              "");
}

// The SIDs of every entry of a folder's DACL as Wine reads it back.
std::vector<std::wstring> daclPrincipals(const std::wstring &folder) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    EXPECT_EQ(GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    std::vector<std::wstring> principals;
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; i++) {
        ACCESS_ALLOWED_ACE *entry = nullptr;
        if (GetAce(dacl, i, reinterpret_cast<void **>(&entry))) {
            principals.push_back(sidText(&entry->SidStart));
        }
    }
    LocalFree(descriptor);
    return principals;
}

class DumpFolderTest : public DiagLogTest {
protected:
    DumpDirectory dumps;
};

// Wine keeps of a DACL only what the Unix mode can hold: the user and SYSTEM come back, and a
// folder made with default security would also grant Everyone read access (mode 755).
TEST_F(DumpFolderTest, FreshFolderGrantsNothingToEveryoneElse) {
    HANDLE file = WDDMCoreDump();
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    std::vector<std::wstring> principals = daclPrincipals(dumps.dump());
    EXPECT_FALSE(principals.empty());
    for (const std::wstring &principal : principals) {
        EXPECT_TRUE(principal == processUser() || principal == L"S-1-5-18" ||
                    principal == L"S-1-5-32-544")
            << narrow(principal);
    }
    EXPECT_TRUE(loggedMessages().empty());
}

struct OwnerCase {
    const char *name;
    const wchar_t *sid;  // null: the process's user
    bool trusted;
};

class DumpFolderOwnerTest : public DumpFolderTest,
                            public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(DumpFolderOwnerTest, OnlyUserSystemOrAdministratorsMayOwnTheFolder) {
    const OwnerCase &owner = GetParam();
    std::wstring text = owner.sid == nullptr ? processUser() : owner.sid;
    PSID sid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(text.c_str(), &sid)) << narrow(text);
    EXPECT_EQ(checkFolderOwner(dumps.dump().c_str(), sid), owner.trusted);
    LocalFree(sid);
    std::vector<std::string> expected;
    if (!owner.trusted) {
        expected.push_back("WDDMCoreDump: " + narrow(dumps.dump()) +
                           " is owned by another user; no dump written.\r\n");
    }
    EXPECT_EQ(loggedMessages(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Owner, DumpFolderOwnerTest,
    ::testing::Values(
        OwnerCase{"ProcessUser", nullptr, true}, OwnerCase{"System", L"S-1-5-18", true},
        OwnerCase{"Administrators", L"S-1-5-32-544", true},
        OwnerCase{"AnotherUserOfTheMachine", L"S-1-5-21-0-0-0-1001", false},
        OwnerCase{"AnotherDomainUser", L"S-1-5-21-1-2-3-1000", false},
        // What Wine reports for a folder of another Unix user.
        OwnerCase{"AnonymousLogon", L"S-1-5-7", false},
        OwnerCase{"LocalService", L"S-1-5-19", false}, OwnerCase{"Users", L"S-1-5-32-545", false},
        OwnerCase{"Everyone", L"S-1-1-0", false}, OwnerCase{"CreatorOwner", L"S-1-3-0", false}),
    testsupport::CaseName());

TEST_F(DumpFolderTest, FolderWithoutOwnerIsAnotherUsers) {
    EXPECT_FALSE(checkFolderOwner(dumps.dump().c_str(), nullptr));
    EXPECT_EQ(loggedMessages(),
              std::vector<std::string>{"WDDMCoreDump: " + narrow(dumps.dump()) +
                                       " is owned by another user; no dump written.\r\n"});
}

}  // namespace
