/*
 * Draws a captioned frame on a plain widget, whose contents margins keep a layout's children clear
 * of it. A new caption is only stored and a repaint scheduled; painting lays down the frame first,
 * then the caption over it.
 */
#include "app/toolkit/TGroupBox.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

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

    // The frame runs through the middle of the caption line.
    QStyleOptionFrame frame;
    frame.initFrom(this);
    // A text height of 16 puts the top edge at y = 8.
    frame.rect = rect().adjusted(0, textHeight / 2, 0, 0);
    frame.lineWidth = 1;
    frame.midLineWidth = 0;
    frame.features = QStyleOptionFrame::None;
    style()->drawPrimitive(QStyle::PE_FrameGroupBox, &frame, &painter, this);

    if (text.isEmpty())
        return;
    const QSize size = fontMetrics().size(Qt::TextShowMnemonic, text);
    const QRect textRect(8, 0, size.width() + 2, textHeight);
    // Blanks the frame line behind the caption, so it must run after the frame and before the
    // text.
    painter.fillRect(textRect, palette().window());
    style()->drawItemText(&painter, textRect.adjusted(1, 0, 0, 0), Qt::AlignLeft | Qt::AlignTop | Qt::TextShowMnemonic,
                          palette(), isEnabled(), text, QPalette::WindowText);
}
