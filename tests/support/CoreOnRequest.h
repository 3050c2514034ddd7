#pragma once

#include "Time/DateTime.h"
#include "disabler/Disabler.h"
#include "support/DisablerFakes.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace QuorixTest {

// A request file in a folder of its own and the core loaded from it, with the stand-ins for
// process control and licences; the details' times in UTC.
class CoreOnRequest : public testing::Test {
protected:
    void SetUp() override { Quorix::DateTime::setDefaultOffset(0); }
    void TearDown() override {
        if (core_)
            core_->shutdown();
        Quorix::DateTime::setDefaultOffset(std::nullopt);
    }

    void loadCore(const std::string& request) {
        writeText(path_, request);
        core_ = std::make_unique<Quorix::Disabler>(path_, processes_, licenses_, licenses_, log_);
        ASSERT_TRUE(core_->load());
    }

    TempDir folder_;
    std::string path_ = folder_ / "disable-4711.request";
    FakeProcessControl processes_;
    ScriptedLicenses licenses_;
    Quorix::DebugLog log_;
    std::unique_ptr<Quorix::Disabler> core_;
};

} // namespace QuorixTest
