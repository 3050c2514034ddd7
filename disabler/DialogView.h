#pragma once

#include <string>
#include <vector>

namespace Quorix {

// Everything the Disabler's window shows; a host draws it as it is.
struct DialogView {
    std::string caption = "FROZEN - Quorix";
    std::string reference;
    std::string mainText; // lines end in a line feed
    std::string countdownText;
    std::string okLabel = "Enable";
    bool okVisible = true;
    std::string cancelLabel = "Terminate";
    bool cancelVisible = true;
    std::string picture = "Stop";     // Stop, Term, IrqStop, IrqTerm or Abort
    std::vector<std::string> details; // newest first
    bool detailsShown = false;
    std::string detailsButton = "Details >>";
    int height = 276; // pixels; the host keeps position and width
    // Above the other windows for the window's whole life: the one way back to a suspended
    // application must not be buried.
    bool keepOnTop = true;
    bool busy = false; // a step runs: the buttons do nothing

    bool operator==(const DialogView&) const = default;
};

// What the dialog model asks of a window toolkit.
class DialogHost {
public:
    virtual ~DialogHost() = default;
    // The whole view, after every change.
    virtual void show(const DialogView& view) = 0;
    // A page appeared: raise and activate the window, the OK button takes the focus.
    virtual void bringToFront() = 0;
    // Modal; an error icon with Yes and No. True for Yes.
    virtual bool askYesNo(const std::string& caption, const std::string& text) = 0;
    // Modal; an OK button.
    virtual void tell(const std::string& caption, const std::string& text) = 0;
    // Closes the window for good; ok for the OK button's ending.
    virtual void end(bool ok) = 0;
};

} // namespace Quorix
