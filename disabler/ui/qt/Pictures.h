#pragma once

#include <QPixmap>

#include <string>

namespace Quorix {

// The dialog's pictures, drawn as vectors: Stop, Term, IrqStop, IrqTerm and Abort. A square of
// size logical pixels rendered for the device pixel ratio; an unknown name gives a transparent
// square.
QPixmap picturePixmap(const std::string& name, int size, qreal dpr);

// The strip along the top of the dialog.
QPixmap bannerPixmap(int width, int height, qreal dpr);

} // namespace Quorix
