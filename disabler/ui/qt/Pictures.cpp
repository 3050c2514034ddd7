#include "disabler/ui/qt/Pictures.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cmath>
#include <functional>
#include <map>
#include <numbers>

namespace Quorix {

namespace {

// Every picture is drawn on a 100 × 100 canvas.
constexpr qreal canvas = 100;

QLinearGradient vertical(const QColor& top, const QColor& bottom) {
    QLinearGradient gradient(0, 0, 0, canvas);
    gradient.setColorAt(0, top);
    gradient.setColorAt(1, bottom);
    return gradient;
}

QPolygonF octagon(qreal radius) {
    QPolygonF points;
    for (int corner = 0; corner < 8; ++corner) {
        const qreal angle = (22.5 + 45 * corner) * std::numbers::pi / 180;
        points << QPointF(50 + radius * std::cos(angle), 50 + radius * std::sin(angle));
    }
    return points;
}

QPainterPath roundedBar(qreal x, qreal y, qreal width, qreal height) {
    QPainterPath path;
    path.addRoundedRect(QRectF(x, y, width, height), width / 2, width / 2);
    return path;
}

void drawShadow(QPainter& painter, const QRectF& base) {
    QRadialGradient shadow(base.center(), base.width() / 2);
    shadow.setColorAt(0, QColor(0, 0, 0, 70));
    shadow.setColorAt(1, QColor(0, 0, 0, 0));
    painter.setPen(Qt::NoPen);
    painter.setBrush(shadow);
    painter.drawEllipse(base);
}

void drawStop(QPainter& painter) {
    drawShadow(painter, QRectF(14, 88, 72, 12));
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x7f, 0x12, 0x0e));
    painter.drawPolygon(octagon(49));
    painter.setBrush(Qt::white);
    painter.drawPolygon(octagon(46.5));
    painter.setBrush(vertical(QColor(0xec, 0x45, 0x3a), QColor(0xb3, 0x17, 0x12)));
    painter.drawPolygon(octagon(42));

    // A raised open hand: four fingers, the palm and the thumb.
    QPainterPath hand;
    hand.setFillRule(Qt::WindingFill);
    hand.addPath(roundedBar(35.5, 27, 8.5, 32));
    hand.addPath(roundedBar(45, 22, 8.5, 36));
    hand.addPath(roundedBar(54.5, 25, 8.5, 34));
    hand.addPath(roundedBar(64, 32, 8, 28));
    hand.addRoundedRect(QRectF(35.5, 48, 36.5, 30), 10, 10);
    QTransform thumb;
    thumb.translate(36, 66);
    thumb.rotate(-38);
    hand.addPath(thumb.map(roundedBar(-4.25, -26, 8.5, 28)));
    painter.setBrush(Qt::white);
    painter.drawPath(hand.simplified());
    // The gaps between the fingers.
    painter.setPen(QPen(QColor(0xc9, 0x24, 0x1d), 1.4));
    for (const qreal x : {44.25, 53.75, 63.25})
        painter.drawLine(QPointF(x, 36), QPointF(x, 54));
}

void drawTerm(QPainter& painter) {
    drawShadow(painter, QRectF(14, 88, 72, 12));
    painter.setPen(QPen(QColor(0x12, 0x14, 0x18), 2));
    painter.setBrush(vertical(QColor(0x55, 0x5c, 0x67), QColor(0x1c, 0x20, 0x26)));
    painter.drawEllipse(QPointF(50, 48), 45, 45);
    // The power mark: an open ring and a bar through its gap.
    QPen mark(Qt::white, 8.5, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(mark);
    painter.setBrush(Qt::NoBrush);
    painter.drawArc(QRectF(27, 27, 46, 46), (90 + 38) * 16, (360 - 2 * 38) * 16);
    painter.drawLine(QPointF(50, 20), QPointF(50, 48));
}

QPainterPath alertTriangle() {
    QPainterPath triangle;
    triangle.moveTo(50, 10);
    triangle.lineTo(93, 86);
    triangle.lineTo(7, 86);
    triangle.closeSubpath();
    return triangle;
}

void drawAlert(QPainter& painter) {
    drawShadow(painter, QRectF(8, 88, 84, 12));
    const QPainterPath triangle = alertTriangle();
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(0x9a, 0x61, 0x00), 14, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(triangle);
    const QLinearGradient amber = vertical(QColor(0xff, 0xd5, 0x4f), QColor(0xf5, 0x9a, 0x00));
    painter.setPen(QPen(QBrush(amber), 10, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(amber);
    painter.drawPath(triangle);
    // The exclamation mark.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x26, 0x22, 0x1c));
    painter.drawPath(roundedBar(45, 33, 10, 33));
    painter.drawEllipse(QPointF(50, 76), 5.8, 5.8);
}

void drawAlertWithBadge(QPainter& painter) {
    drawAlert(painter);
    const QPointF centre(77, 74);
    painter.setPen(QPen(Qt::white, 3.5));
    painter.setBrush(vertical(QColor(0xe5, 0x39, 0x35), QColor(0xa9, 0x13, 0x13)));
    painter.drawEllipse(centre, 17, 17);
    painter.setPen(QPen(Qt::white, 5, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(centre + QPointF(-6.5, -6.5), centre + QPointF(6.5, 6.5));
    painter.drawLine(centre + QPointF(-6.5, 6.5), centre + QPointF(6.5, -6.5));
}

void drawAbort(QPainter& painter) {
    drawShadow(painter, QRectF(14, 88, 72, 12));
    const QPointF centre(50, 48);
    painter.setPen(Qt::NoPen);
    painter.setBrush(vertical(QColor(0xee, 0xee, 0xee), QColor(0xb4, 0xb4, 0xb4)));
    painter.drawEllipse(centre, 45, 45);
    const QColor red(0xc6, 0x28, 0x28);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(red, 10));
    painter.drawEllipse(centre, 37, 37);
    painter.setPen(QPen(red, 10, Qt::SolidLine, Qt::FlatCap));
    const qreal reach = 37 * std::numbers::sqrt2 / 2;
    painter.drawLine(centre + QPointF(-reach, -reach), centre + QPointF(reach, reach));
    painter.setPen(QPen(QColor(0x70, 0x70, 0x70), 1.5));
    painter.drawEllipse(centre, 45, 45);
}

QPixmap blank(int width, int height, qreal dpr) {
    QPixmap pixmap(QSize(qRound(width * dpr), qRound(height * dpr)));
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

} // namespace

QPixmap picturePixmap(const std::string& name, int size, qreal dpr) {
    static const std::map<std::string, std::function<void(QPainter&)>> pictures = {
        {"Stop", drawStop},     {"Term", drawTerm},
        {"IrqStop", drawAlert}, {"IrqTerm", drawAlertWithBadge},
        {"Abort", drawAbort},
    };
    QPixmap pixmap = blank(size, size, dpr);
    const auto found = pictures.find(name);
    if (found == pictures.end())
        return pixmap;
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / canvas, size / canvas);
    found->second(painter);
    return pixmap;
}

QPixmap bannerPixmap(int width, int height, qreal dpr) {
    QPixmap pixmap = blank(width, height, dpr);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, width, 0);
    sky.setColorAt(0, QColor(0x0b, 0x32, 0x5a));
    sky.setColorAt(1, QColor(0x2a, 0x7f, 0x9e));
    painter.fillRect(QRectF(0, 0, width, height), sky);
    painter.fillRect(QRectF(0, height - 2, width, 2), QColor(0x9c, 0xd3, 0xe6));

    // An ice crystal at the right end.
    const QPointF centre(width - height * 0.9, height / 2.0);
    const qreal arm = height * 0.36;
    painter.setPen(QPen(QColor(255, 255, 255, 110), 2, Qt::SolidLine, Qt::RoundCap));
    for (int spoke = 0; spoke < 6; ++spoke) {
        painter.save();
        painter.translate(centre);
        painter.rotate(60 * spoke);
        painter.drawLine(QPointF(0, 0), QPointF(0, -arm));
        painter.drawLine(QPointF(0, -arm * 0.6), QPointF(arm * 0.22, -arm * 0.8));
        painter.drawLine(QPointF(0, -arm * 0.6), QPointF(-arm * 0.22, -arm * 0.8));
        painter.restore();
    }

    QFont font = painter.font();
    font.setPixelSize(qRound(height * 0.46));
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(14, 0, width - 28, height), Qt::AlignVCenter | Qt::AlignLeft, "Quorix");
    return pixmap;
}

} // namespace Quorix
