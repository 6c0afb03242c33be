/*
 * Raises OnClick when the checked state changes, and wraps the caption again from caption_ when
 * text, wrapping or width changes.
 */
#include "toolkit/TCheckBox.h"

#include "toolkit/CaptionWrap.h"
#include "toolkit/HandlerGuard.h"

#include <QStyle>

TCheckBox::TCheckBox(QWidget* parent) : TControl<QCheckBox>(parent)
{
    // toggled also fires when code changes the state, so OnClick is not limited to user clicks.
    connect(this, &QCheckBox::toggled, this, [this] { fireEvent(OnClick, this); });
}

void TCheckBox::setCaption(const std::string& caption)
{
    caption_ = caption;
    showCaption();
}

void TCheckBox::setWordWrap(bool on)
{
    wordWrap_ = on;
    showCaption();
}

void TCheckBox::showCaption()
{
    const QString text = QString::fromStdString(caption_);
    if (!wordWrap_) {
        setText(text);
        return;
    }
    // The box and its spacing share the width with the text, so both come off before wrapping.
    const int indicator = style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, this) +
                          style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, this);
    setText(wrapCaption(text, fontMetrics(), width() - indicator));
}

void TCheckBox::resizeEvent(QResizeEvent* event)
{
    QCheckBox::resizeEvent(event);
    if (wordWrap_)
        showCaption();
}
