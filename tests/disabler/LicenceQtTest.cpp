// The Disabler's whole licence path in its Qt window: the real exec helper runs a stand-in
// licence tool for the release after a suspend and for the check before a resume.
#include "disabler/Disabler.h"
#include "disabler/ExecToolRunner.h"
#include "disabler/FrozenDialog.h"
#include "disabler/LicenseChecker.h"
#include "disabler/LicenseRemover.h"
#include "disabler/ServerJobSender.h"
#include "disabler/ui/qt/QtDialogHost.h"
#include "support/DisablerFakes.h"
#include "support/ExecInstallation.h"
#include "support/QtWait.h"
#include "support/TempDir.h"

#include <QApplication>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace Quorix;
using namespace QuorixTest;

namespace {

// 4 licences are issued, so inUse 4 leaves none free and inUse 3 frees one.
std::string report(int inUse) {
    return "Users of CAD_BASE:  (Total of 4 licenses issued;  Total of " + std::to_string(inUse) +
           " licenses in use)\n\n"
           "  \"CAD_BASE\" v10.500, vendor: cadd\n"
           "  floating license\n\n"
           "    alice ws12 :0 (v10.5) (lic1/27000 101), start Mon 3/8 9:00\n\n";
}

class LicenceQtTest : public testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("XDG_RUNTIME_DIR");
        ::setenv("TMPDIR", (install / "tmp").c_str(), 1);
        // TMPDIR must point at an existing folder, so it is created inside the installation.
        std::filesystem::create_directories(install.path() / "tmp");
        writeText(reportPath, report(4));
        // The licence field carries a tab-separated check line (type, tool, report path, feature
        // with version) after the first '#', and the removal command after the second. The report
        // path stands where a server would.
        const std::string request =
            "method=susp\nref=cad\nproc=120:/opt/cad\nlicense=CAD_BASE\\10.5#flex\t" +
            std::string(STANDIN_LMUTIL) + "\t" + reportPath + "\tCAD_BASE\\10.5#\"" +
            STANDIN_LMUTIL + "\" lmremove -c \"" + reportPath + "\" CAD_BASE alice ws12 :0\n";
        writeText(requestPath, request);
        log.open(5, install.path().string(), "t");
        core = std::make_unique<Disabler>(requestPath, processes, check, release, log);
        ASSERT_TRUE(core->load());
        // A fixed clock: these tests check texts and calls, not times.
        model = std::make_unique<FrozenDialog>(*core, host, [] { return 46862; });
        host.attach(*model);
        host.show();
    }
    void TearDown() override {
        core->shutdown();
        ::unsetenv("TMPDIR");
    }

    // Matches the end of each row because rows carry a time prefix. A missing list gives false.
    bool detailShown(const QString& text) {
        auto* list = host.findChild<QListWidget*>("detailsList");
        for (int row = 0; list && row < list->count(); ++row)
            if (list->item(row)->text().endsWith(text))
                return true;
        return false;
    }
    void click(const char* name) {
        QTest::mouseClick(host.findChild<QPushButton*>(name), Qt::LeftButton);
    }
    // Reads the file the tool leaves beside the report, with one line of arguments per removal.
    std::string removals() { return readText(reportPath + ".removed"); }

    ExecInstallation install;
    std::string reportPath = install / "cad-report.txt";
    std::string requestPath = install / "disable-4711.request";
    DebugLog log;
    // Two runners with different helper names, one for removal and one for status queries.
    ExecToolRunner removeTool{"lmremove", log};
    ExecToolRunner statusTool{"QuorixInterface", log};
    ServerJobSender server;
    LicenseRemover release{removeTool, server, log};
    LicenseChecker check{statusTool, log};
    FakeProcessControl processes;
    std::unique_ptr<Disabler> core;
    std::unique_ptr<FrozenDialog> model;
    QtDialogHost host;
};

TEST_F(LicenceQtTest, SuspendReleasesAndResumeWaitsForAFreeLicence) {
    ASSERT_TRUE(waitInEventLoop([&] { return detailShown("Removed: 1 of 1 license(s)"); }));
    EXPECT_EQ(removals(), "-c " + reportPath + " CAD_BASE alice ws12 :0\n");

    click("ok");
    ASSERT_TRUE(waitInEventLoop(
        [&] { return detailShown("Cannot enable because of missing license(s)"); }));
    // The check queries only CAD_BASE, and the report still shows 4 of 4 in use, so the resume is
    // refused and only the suspend has run.
    EXPECT_EQ(readText(reportPath + ".queries"), "-c " + reportPath + " -f CAD_BASE\n");
    EXPECT_EQ(processes.calls(), std::vector<std::string>{"suspend 120"});
    EXPECT_EQ(host.windowTitle(), "FROZEN - Application has been suspended");

    // Waits for the suspend page to come back and for the worker to go idle before freeing a
    // licence.
    ASSERT_TRUE(waitInEventLoop([&] {
        return host.windowTitle() == "FROZEN - Application has been suspended" &&
               !model->view().busy;
    })) << host.windowTitle().toStdString();
    // With 3 in use one licence is free, so the next OK passes the check.
    writeText(reportPath, report(3));
    QTimer::singleShot(0, &host, [this] { click("ok"); });
    // Ends the dialog from outside after 30 s, so run() returns instead of hanging if the resume
    // never completes.
    QTimer::singleShot(30000, &host, [this] { host.endFromOutside(); });
    EXPECT_EQ(host.run(), QDialog::Accepted);
    EXPECT_EQ(processes.calls(), (std::vector<std::string>{"suspend 120", "resume 120"}));
}

TEST_F(LicenceQtTest, TerminateAfterASuspendReleasesNothingTwice) {
    ASSERT_TRUE(waitInEventLoop([&] { return detailShown("Removed: 1 of 1 license(s)"); }));
    // Polls every 10 ms for the modal confirmation box, answers Yes and stops itself.
    auto* answer = new QTimer(&host);
    QObject::connect(answer, &QTimer::timeout, [answer] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            answer->stop();
            box->button(QMessageBox::Yes)->click();
        }
    });
    answer->start(10);
    QTimer::singleShot(0, &host, [this] { click("cancel"); });
    QTimer::singleShot(30000, &host, [this] { host.endFromOutside(); });
    EXPECT_EQ(host.run(), QDialog::Accepted) << readText(log.path());
    EXPECT_EQ(processes.calls(),
              (std::vector<std::string>{"suspend 120", "resume 120", "terminate 120 after 30"}));
    // Still a single removal: the resume and terminate that follow the suspend release nothing
    // again.
    EXPECT_EQ(removals(), "-c " + reportPath + " CAD_BASE alice ws12 :0\n");
}

} // namespace
