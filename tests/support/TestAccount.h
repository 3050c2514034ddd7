#pragma once

#include <cstdlib>
#include <pwd.h>
#include <string>

namespace QuorixTest {

// A local account made for one test and removed after it. made() is false where accounts
// cannot be added (not root, no useradd); tests then skip with that reason.
class TestAccount {
public:
    explicit TestAccount(const std::string& name) : name_(name) {
        // --badname: Debian's useradd refuses capitals otherwise, which are what is tested.
        const std::string add = "useradd --badname --system --no-create-home --no-user-group "
                                "--shell /usr/sbin/nologin '" +
                                name + "' >/dev/null 2>&1";
        made_ = std::system(add.c_str()) == 0;
        if (const passwd* entry = made_ ? ::getpwnam(name.c_str()) : nullptr) {
            uid_ = entry->pw_uid;
            gid_ = entry->pw_gid;
        } else {
            made_ = false;
        }
    }
    ~TestAccount() {
        if (made_)
            std::system(("userdel '" + name_ + "' >/dev/null 2>&1").c_str());
    }
    TestAccount(const TestAccount&) = delete;
    TestAccount& operator=(const TestAccount&) = delete;

    bool made() const { return made_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

private:
    std::string name_;
    bool made_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

} // namespace QuorixTest
