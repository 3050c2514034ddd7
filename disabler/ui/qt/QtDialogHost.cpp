#include "disabler/ui/qt/QtDialogHost.h"

#include "disabler/ui/qt/Pictures.h"

#include <QBoxLayout>
#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

namespace Quorix {

namespace {

constexpr int dialogWidth = 420;
constexpr int bannerHeight = 46;
constexpr int pictureSize = 104;
constexpr int cascadeStep = 32;

// The model's texts are UTF-8 with line feeds; its message texts may carry CR LF.
QString toQt(const std::string& text) {
    return QString::fromStdString(text).replace(QLatin1String("\r\n"), QLatin1String("\n"));
}

// Texts that come from the request file must never be read as markup.
QLabel* plainLabel(QWidget* parent, const QString& name) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QPushButton* button(QWidget* parent, const QString& name) {
    auto* pushButton = new QPushButton(parent);
    pushButton->setObjectName(name);
    pushButton->setMinimumWidth(108);
    // A hidden button keeps its place, as in a fixed dialog layout.
    QSizePolicy policy = pushButton->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    pushButton->setSizePolicy(policy);
    return pushButton;
}

QIcon applicationIcon() {
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64, 128})
        icon.addPixmap(picturePixmap("Stop", size, 1));
    return icon;
}

} // namespace

QtDialogHost::QtDialogHost(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint),
      timer_(new QTimer(this)), picture_(plainLabel(this, "picture")),
      reference_(plainLabel(this, "reference")), mainText_(plainLabel(this, "mainText")),
      countdown_(plainLabel(this, "countdown")), ok_(button(this, "ok")),
      cancel_(button(this, "cancel")), details_(button(this, "details")),
      detailsList_(new QListWidget(this)) {
    setWindowIcon(applicationIcon());
    // It appears while the user works elsewhere: keys meant for another window must stay there.
    setAttribute(Qt::WA_ShowWithoutActivating);

    auto* banner = new QLabel(this);
    banner->setPixmap(bannerPixmap(dialogWidth, bannerHeight, devicePixelRatioF()));
    banner->setFixedHeight(bannerHeight);

    picture_->setFixedSize(pictureSize, pictureSize);
    picture_->setAlignment(Qt::AlignCenter);
    for (QLabel* text : {reference_, mainText_, countdown_})
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* applicationLabel = plainLabel(this, "applicationLabel");
    applicationLabel->setText("Application:");
    QFont bold = reference_->font();
    bold.setBold(true);
    reference_->setFont(bold);
    // A long reference is cut at the window's edge instead of widening the layout.
    reference_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    mainText_->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    detailsList_->setObjectName("detailsList");
    detailsList_->setSelectionMode(QAbstractItemView::NoSelection);
    detailsList_->setFocusPolicy(Qt::NoFocus);
    detailsList_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    auto* applicationRow = new QHBoxLayout;
    applicationRow->setSpacing(6);
    applicationRow->addWidget(applicationLabel);
    applicationRow->addWidget(reference_, 1);
    auto* textColumn = new QVBoxLayout;
    textColumn->setSpacing(8);
    textColumn->addLayout(applicationRow);
    textColumn->addWidget(mainText_);
    textColumn->addStretch();
    auto* pageRow = new QHBoxLayout;
    pageRow->setSpacing(16);
    pageRow->addWidget(picture_, 0, Qt::AlignTop);
    pageRow->addLayout(textColumn, 1);
    auto* buttonRow = new QHBoxLayout;
    buttonRow->addWidget(ok_);
    buttonRow->addWidget(cancel_);
    buttonRow->addStretch();
    buttonRow->addWidget(details_);

    // The list fills exactly what the taller window adds, so the buttons never move.
    constexpr int margin = 14;
    constexpr int spacing = 10;
    detailsList_->setFixedHeight(FrozenDialog::heightWithDetails -
                                 FrozenDialog::heightWithoutDetails - spacing);
    auto* body = new QVBoxLayout;
    body->setContentsMargins(margin, margin, margin, margin);
    body->setSpacing(spacing);
    body->addStretch(1);
    body->addLayout(pageRow);
    body->addStretch(2);
    body->addWidget(countdown_);
    body->addLayout(buttonRow);
    body->addWidget(detailsList_);
    auto* root = new QVBoxLayout(this);
    root->setSizeConstraint(QLayout::SetNoConstraint);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->addWidget(banner);
    root->addLayout(body, 1);

    ok_->setDefault(true);
    for (QPushButton* pushButton : {ok_, cancel_, details_})
        pushButton->installEventFilter(this);
    // Keys the list takes for itself are typing too.
    detailsList_->installEventFilter(this);
    connect(ok_, &QPushButton::clicked, this, [this] {
        if (model_)
            model_->pressOk();
    });
    connect(cancel_, &QPushButton::clicked, this, [this] {
        if (model_)
            model_->pressCancel();
    });
    connect(details_, &QPushButton::clicked, this, [this] {
        if (model_)
            model_->toggleDetails();
    });
    timer_->setInterval(FrozenDialog::tickMilliseconds);
    connect(timer_, &QTimer::timeout, this, [this] {
        if (model_)
            model_->tick();
    });

    show(DialogView());
}

void QtDialogHost::attach(FrozenDialog& model) {
    model_ = &model;
    model.start();
    if (!ended_)
        timer_->start();
}

int QtDialogHost::run() {
    if (!ended_) {
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            const QPoint step(cascadeStep * place_, cascadeStep * place_);
            move(screen->availableGeometry().center() - rect().center() + step);
        }
        QDialog::show();
        // An event loop of our own: hiding the window to change its flags must not end it.
        QEventLoop loop;
        loop_ = &loop;
        loop.exec(QEventLoop::DialogExec);
        loop_ = nullptr;
    }
    return result();
}

void QtDialogHost::endFromOutside() {
    finish(Rejected);
}

void QtDialogHost::end(bool ok) {
    finish(ok ? Accepted : Rejected);
}

void QtDialogHost::finish(int result) {
    if (ended_)
        return;
    ended_ = true;
    timer_->stop();
    setResult(result);
    if (box_)
        box_->reject();
    hide();
    if (loop_)
        loop_->exit();
}

void QtDialogHost::show(const DialogView& view) {
    setWindowTitle(toQt(view.caption));
    reference_->setText(toQt(view.reference));
    mainText_->setText(toQt(view.mainText));
    countdown_->setText(toQt(view.countdownText));
    ok_->setText(toQt(view.okLabel));
    ok_->setVisible(view.okVisible);
    cancel_->setText(toQt(view.cancelLabel));
    cancel_->setVisible(view.cancelVisible);
    showPicture(view.picture);

    // A line's own line end would show as an empty second line.
    QStringList lines;
    for (const std::string& line : view.details) {
        QString text = toQt(line);
        while (text.endsWith('\n'))
            text.chop(1);
        lines << text;
    }
    QStringList listed;
    for (int row = 0; row < detailsList_->count(); ++row)
        listed << detailsList_->item(row)->text();
    if (lines != listed) {
        detailsList_->clear();
        detailsList_->addItems(lines);
    }
    detailsList_->setVisible(view.detailsShown);
    details_->setText(toQt(view.detailsButton));

    setFixedSize(dialogWidth, view.height);
    setBusy(view.busy);
    setKeepOnTop(view.keepOnTop);
}

void QtDialogHost::showPicture(const std::string& name) {
    if (name == pictureName_)
        return;
    pictureName_ = name;
    picture_->setPixmap(picturePixmap(name, pictureSize, devicePixelRatioF()));
}

void QtDialogHost::setBusy(bool busy) {
    if (busy == busy_)
        return;
    busy_ = busy;
    if (busy)
        okHadFocus_ = focusWidget() == ok_;
    ok_->setEnabled(!busy);
    cancel_->setEnabled(!busy);
    if (!busy && okHadFocus_)
        focusOk();
}

// Changing the window's flags hides it, so a visible window is shown again.
void QtDialogHost::setKeepOnTop(bool keepOnTop) {
    if (keepOnTop == keepOnTop_)
        return;
    keepOnTop_ = keepOnTop;
    const bool visible = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, keepOnTop);
    if (visible)
        QDialog::show();
}

void QtDialogHost::focusOk() {
    if (!ok_->isHidden() && ok_->isEnabled())
        ok_->setFocus(Qt::ActiveWindowFocusReason);
}

// Raised, never activated: the window must not take the keyboard from where the user types.
// The model asks before it shows the page's buttons, so the focus inside the window follows
// once it has.
void QtDialogHost::bringToFront() {
    raise();
    QTimer::singleShot(0, this, [this] { focusOk(); });
}

bool QtDialogHost::askYesNo(const std::string& caption, const std::string& text) {
    QMessageBox box(QMessageBox::Critical, toQt(caption), toQt(text),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::No);
    box.setWindowFlag(Qt::WindowStaysOnTopHint, keepOnTop_);
    box_ = &box;
    const int answer = box.exec();
    return answer == QMessageBox::Yes && !ended_;
}

void QtDialogHost::tell(const std::string& caption, const std::string& text) {
    QMessageBox box(QMessageBox::Information, toQt(caption), toQt(text), QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    // Else it would open below its own window.
    box.setWindowFlag(Qt::WindowStaysOnTopHint, keepOnTop_);
    box_ = &box;
    box.exec();
}

void QtDialogHost::reject() {
    if (model_ && !ended_)
        model_->pressEscape();
}

// The close box is answered after its event: a box opened while the window is being closed is
// closed with it.
void QtDialogHost::closeEvent(QCloseEvent* event) {
    if (ended_) {
        event->accept();
        return;
    }
    event->ignore();
    QTimer::singleShot(0, this, [this] { reject(); });
}

namespace {

bool isEnter(int key) {
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

bool choosesByKey(int key) {
    return isEnter(key) || key == Qt::Key_Escape || key == Qt::Key_Space || key == Qt::Key_Select;
}

bool withoutModifiers(const QKeyEvent& event) {
    return (event.modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

} // namespace

// A compositor that gives every new window the keyboard (sway) hands this one the keys of a user
// who types on in another window: a key counts only once the window has been active for a moment
// in which no key was pressed on it. Called once for each key press on the active window.
bool QtDialogHost::settled() {
    constexpr auto settleTime = std::chrono::seconds(1);
    const auto now = std::chrono::steady_clock::now();
    if (now >= settledAfter_)
        return true;
    settledAfter_ = now + settleTime;
    return false;
}

// A key chooses only when this window, active and settled, saw it go down and come up again: a
// key that went down while the user typed elsewhere, held or repeated when the window came up,
// is not for it. Both events pass through here once each.
bool QtDialogHost::wholeKeyPress(const QKeyEvent& event) {
    const int key = event.key();
    if (event.type() == QEvent::KeyPress) {
        const bool calm = isActiveWindow() && settled();
        if (calm && !event.isAutoRepeat())
            keysDown_.insert(key);
        return !event.isAutoRepeat() && keysDown_.contains(key);
    }
    return !event.isAutoRepeat() && keysDown_.remove(key);
}

// A focused button acts on Enter and on Space when they come up after a whole press.
bool QtDialogHost::eventFilter(QObject* watched, QEvent* event) {
    if (watched == detailsList_) {
        if (event->type() == QEvent::KeyPress && isActiveWindow())
            settled();
        return QDialog::eventFilter(watched, event);
    }
    auto* pushButton = qobject_cast<QPushButton*>(watched);
    const bool isKey = event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease;
    if (!pushButton || !isKey)
        return QDialog::eventFilter(watched, event);
    const auto& keyEvent = *static_cast<QKeyEvent*>(event);
    if (isEnter(keyEvent.key())) {
        if (wholeKeyPress(keyEvent) && event->type() == QEvent::KeyRelease &&
            withoutModifiers(keyEvent) && !ended_)
            pushButton->click();
        return true;
    }
    if (keyEvent.key() == Qt::Key_Space || keyEvent.key() == Qt::Key_Select)
        return !wholeKeyPress(keyEvent) && event->type() == QEvent::KeyPress;
    return QDialog::eventFilter(watched, event);
}

void QtDialogHost::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ActivationChange) {
        keysDown_.clear();
        settledAfter_ = std::chrono::steady_clock::time_point::max();
        if (isActiveWindow())
            settled();
    }
    QDialog::changeEvent(event);
}

void QtDialogHost::keyPressEvent(QKeyEvent* event) {
    if (!choosesByKey(event->key())) {
        // Any key typed on keeps the window unsettled.
        if (isActiveWindow())
            settled();
        QDialog::keyPressEvent(event);
        return;
    }
    wholeKeyPress(*event);
}

// Enter (OK) and Escape act when they come up again.
void QtDialogHost::keyReleaseEvent(QKeyEvent* event) {
    if (!choosesByKey(event->key())) {
        QDialog::keyReleaseEvent(event);
        return;
    }
    if (!wholeKeyPress(*event) || !withoutModifiers(*event) || !model_ || ended_)
        return;
    if (event->key() == Qt::Key_Escape)
        reject();
    else if (isEnter(event->key()))
        model_->pressOk();
}

} // namespace Quorix
