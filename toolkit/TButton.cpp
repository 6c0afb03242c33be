/*
 * Routes Qt's click to OnClick or the bound action and sets the shown text again when caption,
 * wrapping, width or font changes. caption_ keeps the text unwrapped, so new breaks never build on
 * old ones.
 */
#include "toolkit/TButton.h"

#include "toolkit/CaptionWrap.h"
#include "toolkit/HandlerGuard.h"
#include "toolkit/TAction.h"

TButton::TButton(QWidget* parent) : TControl<QPushButton>(parent)
{
    // In a dialog, Enter would otherwise press this button when it has the focus.
    setAutoDefault(false);
    connect(this, &QPushButton::clicked, this, [this] { clicked(); });
}

void TButton::setCaption(const std::string& caption)
{
    caption_ = caption;
    showCaption();
}

void TButton::setWordWrap(bool on)
{
    wordWrap_ = on;
    showCaption();
}

void TButton::setAction(TAction* action)
{
    // The old action must let go first, or it would keep changing this button's enabled state.
    if (action_ != nullptr)
        action_->removeClient(this);
    action_ = action;
    if (action != nullptr)
        action->addClient(this);
}

void TButton::clicked()
{
    if (OnClick)
        fireEvent(OnClick, this);
    else if (action_ != nullptr)
        action_->Execute();
}

void TButton::showCaption()
{
    const QString text = QString::fromStdString(caption_);
    // The frame and the push button's padding take a few pixels on each side.
    setText(wordWrap_ ? wrapCaption(text, fontMetrics(), width() - 8) : text);
}

void TButton::resizeEvent(QResizeEvent* event)
{
    QPushButton::resizeEvent(event);
    if (wordWrap_)
        showCaption();
}

void TButton::changeEvent(QEvent* event)
{
    QPushButton::changeEvent(event);
    // A new font changes the word widths and so the breaks.
    if (event->type() == QEvent::FontChange && wordWrap_)
        showCaption();
}
