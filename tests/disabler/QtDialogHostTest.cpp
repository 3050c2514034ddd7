#include "disabler/ui/qt/QtDialogHost.h"

#include "Time/DateTime.h"
#include "disabler/ui/qt/Pictures.h"
#include "support/CoreOnRequest.h"
#include "support/DisablerFakes.h"
#include "support/QtWait.h"
#include "support/TempDir.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

// Readable failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

using namespace Quorix;
using namespace QuorixTest;

namespace {

const std::string suspendRequest = "method=susp\nref=cad\nproc=120:/opt/cad\nlicense=f##rm\n";
const QString suspendedCaption = "FROZEN - Application has been suspended";

// What a message box showed before the test answered it.
struct SeenBox {
    bool seen = false;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

class QtHostTest : public CoreOnRequest {
protected:
    void open(const std::string& request) {
        ASSERT_NO_FATAL_FAILURE(loadCore(request));
        model_ = std::make_unique<FrozenDialog>(*core_, host_, [] { return 46862; });
        host_.attach(*model_);
        host_.show();
    }
    // The user turns to the window: keys count only from then on, once a calm second passed.
    void turnToTheWindow() {
        host_.activateWindow();
        ASSERT_TRUE(waitInEventLoop([&] { return host_.isActiveWindow(); }));
        waitInEventLoop([] { return false; }, settleTime);
    }
    static constexpr std::chrono::milliseconds settleTime{1200};

    bool waitForPage(const QString& caption) {
        return waitInEventLoop(
            [&] { return host_.windowTitle() == caption && !model_->view().busy; });
    }

    // Runs the window's own loop after the action; ends it from outside should the model not.
    int runAfter(const std::function<void()>& action) {
        QTimer::singleShot(0, &host_, action);
        QTimer::singleShot(20000, &host_, [this] {
            ADD_FAILURE() << "the model did not end the window";
            host_.endFromOutside();
        });
        return host_.run();
    }

    // When the next message box opens, records it and does what the test says.
    void whenBoxOpens(SeenBox& seen, const std::function<void(QMessageBox&)>& answer) {
        auto* poll = new QTimer(&host_);
        QObject::connect(poll, &QTimer::timeout, [poll, &seen, answer] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            poll->deleteLater();
            seen = {true, box->windowTitle(), box->text(), box->icon()};
            answer(*box);
        });
        poll->start(10);
    }
    void answerBox(SeenBox& seen, QMessageBox::StandardButton button) {
        whenBoxOpens(seen, [button](QMessageBox& box) { box.button(button)->click(); });
    }

    template <class Widget> Widget* child(const char* name) {
        auto* widget = host_.findChild<Widget*>(name);
        EXPECT_TRUE(widget) << name;
        return widget;
    }
    QPushButton* button(const char* name) { return child<QPushButton>(name); }
    QString text(const char* label) { return child<QLabel>(label)->text(); }

    void click(const char* name) { QTest::mouseClick(button(name), Qt::LeftButton); }
    // A key as the user types it: to the widget with the focus, passed up when unhandled.
    void press(Qt::Key key) {
        QWidget* focus = host_.focusWidget();
        QTest::keyClick(focus ? focus : &host_, key);
    }

    // The window shows the model's current view and nothing else.
    void expectShowsTheModel() {
        const DialogView& view = model_->view();
        const auto qt = [](const std::string& text) { return QString::fromStdString(text); };
        EXPECT_EQ(host_.windowTitle(), qt(view.caption));
        EXPECT_EQ(text("reference"), qt(view.reference));
        EXPECT_EQ(text("mainText"), qt(view.mainText));
        EXPECT_EQ(text("countdown"), qt(view.countdownText));
        EXPECT_EQ(button("ok")->text(), qt(view.okLabel));
        EXPECT_EQ(button("ok")->isHidden(), !view.okVisible);
        EXPECT_EQ(button("cancel")->text(), qt(view.cancelLabel));
        EXPECT_EQ(button("cancel")->isHidden(), !view.cancelVisible);
        EXPECT_EQ(button("details")->text(), qt(view.detailsButton));
        auto* list = child<QListWidget>("detailsList");
        EXPECT_EQ(list->isHidden(), !view.detailsShown);
        QStringList items;
        for (int row = 0; row < list->count(); ++row)
            items << list->item(row)->text();
        QStringList lines;
        for (const std::string& line : view.details)
            lines << qt(line).trimmed();
        EXPECT_EQ(items, lines);
        EXPECT_EQ(host_.height(), view.height);
        EXPECT_FALSE(host_.isHidden()) << "the window stays shown";
        EXPECT_EQ(host_.windowFlags().testFlag(Qt::WindowStaysOnTopHint), view.keepOnTop);
        auto* picture = child<QLabel>("picture");
        EXPECT_EQ(
            picture->pixmap().toImage(),
            picturePixmap(view.picture, picture->width(), picture->devicePixelRatioF()).toImage());
    }

    std::unique_ptr<FrozenDialog> model_;
    QtDialogHost host_;
};

TEST_F(QtHostTest, ResumeClickedOnTheSuspendPage) {
    open(suspendRequest);
    EXPECT_EQ(host_.windowTitle(), "FROZEN - Quorix");
    EXPECT_EQ(button("ok")->text(), "Enable");
    expectShowsTheModel();
    ASSERT_TRUE(waitForPage(suspendedCaption));
    expectShowsTheModel();
    EXPECT_EQ(text("reference"), "cad");
    EXPECT_EQ(button("ok")->text(), "Resume");
    EXPECT_EQ(button("cancel")->text(), "Terminate");
    EXPECT_TRUE(waitInEventLoop([&] { return host_.focusWidget() == button("ok"); }))
        << "a new page gives the OK button the focus";

    EXPECT_EQ(runAfter([&] { click("ok"); }), QDialog::Accepted);
    EXPECT_TRUE(model_->ended());
    EXPECT_FALSE(host_.isVisible());
    EXPECT_EQ(processes_.calls(), (std::vector<std::string>{"suspend 120", "resume 120"}));
    core_->shutdown();
    EXPECT_EQ(replyFiles(folder_.path()), (std::vector<std::string>{"cad;proc(120)=disabled:susp\n",
                                                                    "cad;proc(120)=running\n"}));
}

// A key that went down while the user typed in another window, held or repeated when this one
// came up, must not choose: a key counts only when it went down and came up again on the
// active window. (That the window does not take the keyboard needs a window manager: see the
// desktop tests.)
TEST_F(QtHostTest, KeysThatWentDownElsewhereChooseNothing) {
    open(suspendRequest);
    ASSERT_TRUE(waitForPage(suspendedCaption));
    turnToTheWindow();
    SeenBox question;
    answerBox(question, QMessageBox::No);
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space, Qt::Key_Escape}) {
        QKeyEvent repeated(QEvent::KeyPress, key, Qt::NoModifier, QString(), true);
        QApplication::sendEvent(button("ok"), &repeated);
        QTest::keyRelease(button("ok"), key);
    }
    waitInEventLoop([] { return false; }, std::chrono::milliseconds(600));
    EXPECT_FALSE(question.seen);
    EXPECT_EQ(host_.windowTitle(), suspendedCaption);
    EXPECT_EQ(processes_.calls(), std::vector<std::string>{"suspend 120"});

    EXPECT_EQ(runAfter([&] { QTest::keyClick(button("ok"), Qt::Key_Space); }), QDialog::Accepted);
    EXPECT_EQ(processes_.calls(), (std::vector<std::string>{"suspend 120", "resume 120"}));
}

// A compositor that gives every new window the keyboard hands it the keys of a user typing on:
// none of them chooses, until the user stopped typing on the window for a moment.
TEST_F(QtHostTest, KeysTypedOnWhileTheWindowBecameActiveChooseNothing) {
    open(suspendRequest);
    ASSERT_TRUE(waitForPage(suspendedCaption));
    host_.activateWindow();
    ASSERT_TRUE(waitInEventLoop([&] { return host_.isActiveWindow(); }));
    for (int word = 0; word < 6; ++word) {
        for (const Qt::Key letter : {Qt::Key_M, Qt::Key_A, Qt::Key_K, Qt::Key_E})
            press(letter);
        press(word % 2 ? Qt::Key_Space : Qt::Key_Return);
        waitInEventLoop([] { return false; }, std::chrono::milliseconds(300));
    }
    EXPECT_EQ(host_.windowTitle(), suspendedCaption);
    EXPECT_EQ(processes_.calls(), std::vector<std::string>{"suspend 120"});

    waitInEventLoop([] { return false; }, settleTime);
    EXPECT_EQ(runAfter([&] { press(Qt::Key_Space); }), QDialog::Accepted);
    EXPECT_EQ(processes_.calls(), (std::vector<std::string>{"suspend 120", "resume 120"}));
}

TEST_F(QtHostTest, TerminateQuestionAnsweredNoThenYes) {
    open(suspendRequest);
    ASSERT_TRUE(waitForPage(suspendedCaption));

    SeenBox question;
    answerBox(question, QMessageBox::No);
    click("cancel");
    ASSERT_TRUE(question.seen);
    EXPECT_EQ(question.title, "Are you sure you want to terminate?");
    EXPECT_EQ(question.text,
              "Warning: This will close all windows of the\napplication without saving data.");
    EXPECT_EQ(question.icon, QMessageBox::Critical);
    EXPECT_EQ(host_.windowTitle(), suspendedCaption);
    EXPECT_TRUE(host_.isVisible());

    // Escape and the close box ask the same question.
    turnToTheWindow();
    SeenBox again;
    answerBox(again, QMessageBox::No);
    EXPECT_FALSE(host_.close());
    EXPECT_TRUE(waitInEventLoop([&] { return again.seen; }));
    EXPECT_TRUE(host_.isVisible());
    EXPECT_EQ(processes_.calls(), std::vector<std::string>{"suspend 120"});

    SeenBox confirmed;
    answerBox(confirmed, QMessageBox::Yes);
    turnToTheWindow();
    EXPECT_EQ(runAfter([&] { press(Qt::Key_Escape); }), QDialog::Accepted);
    EXPECT_TRUE(confirmed.seen);
    EXPECT_EQ(processes_.calls(),
              (std::vector<std::string>{"suspend 120", "resume 120", "terminate 120 after 30"}));
}

TEST_F(QtHostTest, CountdownPageStaysOnTopAndOnlyItsButtonsChoose) {
    open("method=susp\nref=cad\nproc=120\nirq=30\n");
    ASSERT_TRUE(waitInEventLoop([&] { return text("countdown").startsWith("Will disable in 2"); }));
    EXPECT_EQ(host_.windowTitle(), "FREEZE-ALERT - Application is about to be suspended");
    EXPECT_EQ(button("ok")->text(), "Don't Suspend");
    EXPECT_TRUE(host_.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    expectShowsTheModel();

    turnToTheWindow();
    press(Qt::Key_Escape);
    EXPECT_FALSE(host_.close());
    EXPECT_TRUE(host_.isVisible());
    EXPECT_FALSE(model_->ended());

    // Enter is OK from anywhere but another button.
    child<QListWidget>("detailsList")->setFocus();
    press(Qt::Key_Return);
    EXPECT_TRUE(model_->ended());
    EXPECT_EQ(host_.run(), QDialog::Accepted);
    EXPECT_TRUE(processes_.calls().empty());
    core_->shutdown();
    EXPECT_EQ(replyFiles(folder_.path()), std::vector<std::string>{"cad;proc(120)=irq\n"});
}

TEST_F(QtHostTest, ErrorPageOpensTheDetails) {
    processes_.suspendWorks = false;
    open(suspendRequest);
    ASSERT_TRUE(waitInEventLoop([&] {
        return host_.windowTitle() == "FREEZE-ERROR - Application has disappeared" &&
               model_->view().detailsShown;
    }));
    expectShowsTheModel();
    EXPECT_TRUE(button("cancel")->isHidden());
    EXPECT_EQ(host_.height(), FrozenDialog::heightWithDetails);
    auto* list = child<QListWidget>("detailsList");
    ASSERT_GT(list->count(), 0);
    EXPECT_EQ(list->item(0)->text(), "13:01:02 Failed to suspend. Error: 3");

    const QPoint okPlace = button("ok")->pos();
    click("details");
    EXPECT_TRUE(list->isHidden());
    EXPECT_EQ(host_.height(), FrozenDialog::heightWithoutDetails);
    EXPECT_EQ(button("ok")->pos(), okPlace);
    expectShowsTheModel();
    click("details");
    expectShowsTheModel();

    EXPECT_EQ(runAfter([&] { click("ok"); }), QDialog::Accepted);
    core_->shutdown();
    EXPECT_EQ(replyFiles(folder_.path()), std::vector<std::string>{"cad;proc(120)=abort\n"});
}

TEST_F(QtHostTest, RefusedResumeListsItsLineWithoutTheLineEnd) {
    open(suspendRequest);
    ASSERT_TRUE(waitForPage(suspendedCaption));
    licenses_.available = false;
    click("ok");
    auto* list = child<QListWidget>("detailsList");
    const QString refusal = "13:01:02 Cannot enable because of missing license(s)";
    ASSERT_TRUE(
        waitInEventLoop([&] { return !list->findItems(refusal, Qt::MatchExactly).isEmpty(); }));
    expectShowsTheModel();
}

TEST_F(QtHostTest, PartialResumeIsToldBeforeTheEnd) {
    processes_.resumable = 1;
    SeenBox told;
    bool shownDuringBox = false;
    whenBoxOpens(told, [&](QMessageBox& box) {
        shownDuringBox = host_.isVisible();
        box.button(QMessageBox::Ok)->click();
    });
    open("method=resume\nref=cad\nproc=120\nproc=130\n");
    EXPECT_EQ(runAfter([] {}), QDialog::Accepted);
    EXPECT_TRUE(told.seen);
    EXPECT_EQ(told.title, "Possible process inconsistency");
    EXPECT_TRUE(told.text.startsWith("Not all processes could be resumed. The remaining\nset"));
    EXPECT_EQ(told.icon, QMessageBox::Information);
    EXPECT_TRUE(shownDuringBox);
}

// A signal that ends the program while the question is open or a step runs.
TEST_F(QtHostTest, EndFromOutsideClosesTheBoxAndLeavesTheModel) {
    open(suspendRequest);
    ASSERT_TRUE(waitForPage(suspendedCaption));
    SeenBox question;
    whenBoxOpens(question, [this](QMessageBox&) { host_.endFromOutside(); });
    EXPECT_EQ(runAfter([&] { click("cancel"); }), QDialog::Rejected);
    EXPECT_TRUE(question.seen);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_FALSE(host_.isVisible());
    EXPECT_FALSE(model_->ended());
    EXPECT_EQ(processes_.calls(), std::vector<std::string>{"suspend 120"});
}

TEST_F(QtHostTest, BusyStepDisablesTheButtonsUntilEndedFromOutside) {
    processes_.terminateWaitsForStop = true;
    open("method=term\nref=cad\nproc=120:/opt/cad\n");
    ASSERT_TRUE(waitInEventLoop([&] { return model_->view().busy; }));
    expectShowsTheModel();
    EXPECT_EQ(text("countdown"), "Please wait...");
    EXPECT_FALSE(button("ok")->isEnabled());
    EXPECT_FALSE(button("cancel")->isEnabled());
    EXPECT_EQ(runAfter([&] { host_.endFromOutside(); }), QDialog::Rejected);
    EXPECT_FALSE(model_->ended());
}

TEST(Pictures, EachIsDrawnForTheScreensPixelRatio) {
    const std::vector<std::string> names{"Stop", "Term", "IrqStop", "IrqTerm", "Abort"};
    for (const qreal dpr : {1.0, 2.0}) {
        std::vector<QImage> images;
        for (const std::string& name : names) {
            const QPixmap pixmap = picturePixmap(name, 48, dpr);
            EXPECT_EQ(pixmap.size(), QSize(48, 48) * dpr) << name;
            EXPECT_EQ(pixmap.devicePixelRatio(), dpr) << name;
            const QImage image = pixmap.toImage();
            EXPECT_EQ(qAlpha(image.pixel(image.width() / 2, image.height() / 3)), 255) << name;
            EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << name;
            for (const QImage& other : images)
                EXPECT_NE(image, other) << name;
            images.push_back(image);
        }
        const QImage unknown = picturePixmap("Banner", 48, dpr).toImage();
        EXPECT_EQ(qAlpha(unknown.pixel(24 * dpr, 24 * dpr)), 0);
    }
}

} // namespace
