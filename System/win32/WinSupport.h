#pragma once

// Windows only: what the Windows halves of the shared library have in common, so that each
// system error becomes a message in one place and each account number means the same
// everywhere.
#include <windows.h>

#include <sddl.h>

#include <memory>
#include <string>

namespace Quorix::Win {

struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle && handle != INVALID_HANDLE_VALUE)
            ::CloseHandle(handle);
    }
};
// Owns a kernel handle (null or INVALID_HANDLE_VALUE: none).
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The system's text for an error number, without the line end it comes with.
inline std::string errorText(DWORD error) {
    char* text = nullptr;
    const DWORD length = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string result =
        length && text ? std::string(text, length) : "Error " + std::to_string(error);
    if (text)
        ::LocalFree(text);
    while (!result.empty() && static_cast<unsigned char>(result.back()) <= ' ')
        result.pop_back();
    return result;
}

// The number by which the library names an account: 0 for the accounts that play root's part
// (SYSTEM and the Administrators group, which owns what administrators create), otherwise the
// account's relative id, the last part of its SID.
inline unsigned userIdOfSid(PSID sid) {
    if (!sid || !::IsValidSid(sid))
        return ~0U;
    if (::IsWellKnownSid(sid, WinLocalSystemSid) ||
        ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid))
        return 0;
    const UCHAR count = *::GetSidSubAuthorityCount(sid);
    return count ? static_cast<unsigned>(*::GetSidSubAuthority(sid, count - 1U)) : ~0U;
}

// The SID of the token's account, or empty.
inline std::string tokenUserSid(HANDLE token) {
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    if (!size || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        return {};
    return buffer;
}

// A SID as an SDDL text ("S-1-5-..."), or empty.
inline std::string sidText(PSID sid) {
    char* text = nullptr;
    if (!sid || !::ConvertSidToStringSidA(sid, &text))
        return {};
    std::string result = text;
    ::LocalFree(text);
    return result;
}

// The SID of a named account (the computer's own name gives the machine's SID), or empty.
inline std::string accountSid(const std::string& name) {
    std::string sid(SECURITY_MAX_SID_SIZE, '\0');
    DWORD sidSize = static_cast<DWORD>(sid.size());
    char domain[256] = {};
    DWORD domainSize = sizeof domain;
    SID_NAME_USE use{};
    if (!::LookupAccountNameA(nullptr, name.c_str(), sid.data(), &sidSize, domain, &domainSize,
                              &use))
        return {};
    return sid;
}

// The calling process's account as an SDDL SID text, or empty.
inline std::string ownSidText() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    const std::string user = tokenUserSid(token);
    ::CloseHandle(token);
    return user.empty() ? std::string()
                        : sidText(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid);
}

// Security attributes from an SDDL text (never an empty or null access list).
class SecurityAttributes {
public:
    SecurityAttributes(const std::string& sddl, bool inheritable) {
        attributes_.nLength = sizeof attributes_;
        attributes_.bInheritHandle = inheritable;
        ok_ = ::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                                     &descriptor_, nullptr);
        error_ = ok_ ? 0 : ::GetLastError();
        attributes_.lpSecurityDescriptor = descriptor_;
    }
    ~SecurityAttributes() {
        if (descriptor_)
            ::LocalFree(descriptor_);
    }
    SecurityAttributes(const SecurityAttributes&) = delete;
    SecurityAttributes& operator=(const SecurityAttributes&) = delete;

    bool ok() const { return ok_; }
    DWORD error() const { return error_; }
    SECURITY_ATTRIBUTES* get() { return ok_ ? &attributes_ : nullptr; }

private:
    SECURITY_ATTRIBUTES attributes_{};
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    bool ok_ = false;
    DWORD error_ = 0;
};

// An object that only SYSTEM and the Administrators may use.
constexpr const char* systemOnlyAccess = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";

// Quotes one argument so that the C run-time's parser gives it back unchanged.
inline std::string quotedArgument(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos)
        return argument;
    std::string result = "\"";
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < argument.size() && argument[i] == '\\') {
            ++backslashes;
            ++i;
        }
        if (i == argument.size()) {
            result.append(backslashes * 2, '\\');
            break;
        }
        if (argument[i] == '"')
            result.append(backslashes * 2 + 1, '\\');
        else
            result.append(backslashes, '\\');
        result += argument[i];
    }
    return result + "\"";
}

} // namespace Quorix::Win
