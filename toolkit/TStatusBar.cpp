/*
 * Keeps a list of panels and paints them from left to right as sunken frames with text. Panels are
 * addressed by the index AddPanel returns; the getters answer an unknown index with 0 or an empty
 * string. Changes only schedule a repaint, and paintEvent works out the positions afresh each
 * time.
 */
#include "toolkit/TStatusBar.h"

#include <algorithm>

#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

TStatusBar::TStatusBar(QWidget* parent) : TControl<QWidget>(parent)
{
    resize(width(), defaultHeight);
    setAlign(alBottom);
}

int TStatusBar::AddPanel(int width)
{
    panels_.push_back({width, {}});
    update();
    return PanelCount() - 1;
}

int TStatusBar::PanelWidth(int index) const
{
    return validIndex(index) ? panels_[static_cast<size_t>(index)].width : 0;
}

std::string TStatusBar::PanelText(int index) const
{
    return validIndex(index) ? panels_[static_cast<size_t>(index)].text : std::string();
}

void TStatusBar::setPanelText(int index, const std::string& text)
{
    if (!validIndex(index))
        return;
    panels_[static_cast<size_t>(index)].text = text;
    update();
}

void TStatusBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    int left = 0;
    for (size_t i = 0; i < panels_.size(); ++i) {
        const bool last = i + 1 == panels_.size();
        // In a bar 300 wide with panels of 100 and 50, the last gets max(50, 200) = 200. If the
        // room left is smaller than its own width, it keeps that width and is cut off at the edge.
        const int w = last ? std::max(panels_[i].width, width() - left) : panels_[i].width;
        // The 2 pixels taken off the width form the gap before the next panel.
        const QRect r(left, 2, w - 2, height() - 2);
        QStyleOptionFrame frame;
        frame.initFrom(this);
        frame.rect = r;
        frame.lineWidth = 1;
        frame.state |= QStyle::State_Sunken;
        style()->drawPrimitive(QStyle::PE_Frame, &frame, &painter, this);
        style()->drawItemText(&painter, r.adjusted(3, 0, -2, 0), Qt::AlignLeft | Qt::AlignVCenter, palette(),
                              isEnabled(), QString::fromStdString(panels_[i].text), QPalette::WindowText);
        left += w;
    }
}
