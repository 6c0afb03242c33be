/*
 * Draws an etched frame with the caption set into its top line. The constructor's contents margins
 * define the client area that ClientRect returns and that aligned children fill.
 */
#include "toolkit/TGroupBox.h"

#include <QPainter>
#include <QStyle>

TGroupBox::TGroupBox(QWidget* parent) : TControl<QWidget>(parent)
{
    setContentsMargins(clientMarginSide, clientMarginTop, clientMarginSide, clientMarginSide);
}

void TGroupBox::setCaption(const std::string& caption)
{
    caption_ = caption;
    update();
}

void TGroupBox::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QString text = QString::fromStdString(caption_);
    const int textHeight = fontMetrics().height();

    // An etched frame (a dark line with a light one beside it) through the middle of the caption.
    const QRect frame = rect().adjusted(0, textHeight / 2, -2, -2);
    painter.setPen(palette().color(QPalette::Mid));
    painter.drawRect(frame);
    painter.setPen(palette().color(QPalette::Light));
    // An outline reaches one pixel past its rectangle's width: in a box 310 wide the frame is 308,
    // so the dark line ends at x = 308 and this one at 309, the last pixel.
    painter.drawRect(frame.translated(1, 1));

    if (text.isEmpty())
        return;
    const QSize size = fontMetrics().size(Qt::TextShowMnemonic, text);
    const QRect textRect(8, 0, size.width() + 2, textHeight);
    // Blanks the frame lines behind the caption, so it must come after them and before the text.
    painter.fillRect(textRect, palette().window());
    style()->drawItemText(&painter, textRect.adjusted(1, 0, 0, 0), Qt::AlignLeft | Qt::AlignTop | Qt::TextShowMnemonic,
                          palette(), isEnabled(), text, QPalette::WindowText);
}
