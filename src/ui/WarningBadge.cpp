#include "ui/WarningBadge.h"

#include <QPainter>
#include <QPixmap>

namespace {

void drawBadge(QPixmap& pixmap)
{
    const int side = qMin(pixmap.width(), pixmap.height());
    // Half the icon, but never under 10 pixels: at 16 pixels the mark must still read.
    const int badge = qMax(10, side / 2);
    // An even stroke in an even badge (and odd in odd) keeps the "!" on the centre line.
    int stroke = qMax(2, qRound(badge / 5.0));
    if ((badge - stroke) % 2 != 0)
        ++stroke;
    const QRect area(pixmap.width() - badge, 0, badge, badge);

    QPainter painter(&pixmap);
    painter.setPen(Qt::NoPen);
    painter.setRenderHint(QPainter::Antialiasing);
    // A white rim parts the badge from the blue database drawing where there is room for it.
    if (badge >= 16) {
        painter.setBrush(Qt::white);
        painter.drawEllipse(area);
    }
    const int rim = badge >= 16 ? qMax(1, badge / 16) : 0;
    painter.setBrush(QColor(255, 0, 0));
    painter.drawEllipse(area.adjusted(rim, rim, -rim, -rim));

    // Whole pixels for the "!": a font glyph would blur into a smudge at the small sizes.
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setBrush(Qt::white);
    const int left = area.left() + (badge - stroke) / 2;
    const int barHeight = qRound(badge * 0.4);
    const int gap = qMax(1, qRound(badge * 0.1));
    const int barTop = area.top() + (badge - barHeight - gap - stroke + 1) / 2;
    const int dotTop = barTop + barHeight + gap;
    painter.drawRect(QRect(left, barTop, stroke, barHeight));
    painter.drawRect(QRect(left, dotTop, stroke, stroke));
}

} // namespace

QIcon withWarningBadge(const QIcon& icon)
{
    QIcon badged;
    for (const QSize& size : icon.availableSizes()) {
        QPixmap pixmap = icon.pixmap(size, 1.0);
        drawBadge(pixmap);
        badged.addPixmap(pixmap);
    }
    return badged;
}
