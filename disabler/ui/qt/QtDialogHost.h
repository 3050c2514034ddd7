#pragma once

#include <chrono>

#include "disabler/DialogView.h"
#include "disabler/FrozenDialog.h"

#include <QDialog>
#include <QPointer>
#include <QSet>

class QEventLoop;
class QKeyEvent;
class QLabel;
class QListWidget;
class QMessageBox;
class QPushButton;
class QTimer;

namespace Quorix {

// The Disabler's window with Qt Widgets: draws the model's views and hands clicks, keys and timer
// ticks to it. Qt never closes it by itself; only the model (end) or endFromOutside does. The
// caption is the page's own: the program must not set an application display name, which Qt
// would append to every window title.
class QtDialogHost : public QDialog, public DialogHost {
    Q_OBJECT
public:
    explicit QtDialogHost(QWidget* parent = nullptr);

    // The window opens that many steps right and down from the screen's centre, so that the
    // windows of several Disablers never lie exactly on each other.
    void cascade(int place) { place_ = place; }
    // Shows the model's first view and from then on ticks it every tickMilliseconds.
    void attach(FrozenDialog& model);
    // Shows the window and runs its event loop until the model ends it or endFromOutside;
    // QDialog::Accepted for the OK button's ending, else QDialog::Rejected.
    int run();
    // Closes a box that is open and the window for good, without asking the model; for a signal
    // that ends the program. Call on the window's thread.
    void endFromOutside();

    using QDialog::show;
    void show(const DialogView& view) override;
    void bringToFront() override;
    bool askYesNo(const std::string& caption, const std::string& text) override;
    void tell(const std::string& caption, const std::string& text) override;
    void end(bool ok) override;

public slots:
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void finish(int result);
    void showPicture(const std::string& name);
    void setKeepOnTop(bool keepOnTop);
    void setBusy(bool busy);
    void focusOk();
    bool wholeKeyPress(const QKeyEvent& event);
    bool settled();

    FrozenDialog* model_ = nullptr;
    QTimer* timer_;
    QLabel* picture_;
    QLabel* reference_;
    QLabel* mainText_;
    QLabel* countdown_;
    QPushButton* ok_;
    QPushButton* cancel_;
    QPushButton* details_;
    QListWidget* detailsList_;
    QPointer<QMessageBox> box_;
    QEventLoop* loop_ = nullptr; // while run is in its loop
    std::string pictureName_;
    bool keepOnTop_ = false;
    bool busy_ = false;
    bool okHadFocus_ = false;
    int place_ = 0;
    QSet<int> keysDown_; // went down while the window was active
    // Keys count from then on: a moment after the window became active with no key pressed.
    std::chrono::steady_clock::time_point settledAfter_;
    bool ended_ = false;
};

} // namespace Quorix
