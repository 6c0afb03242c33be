/*
 * Draws a caption with an optional mnemonic and keeps the widget's size and its shortcut in step
 * with it. The raw caption, marks included, is what gets measured, painted and parsed for the key,
 * so Qt interprets "&" in all three. Changes to the caption, wrapping, auto-size or font lead to
 * adjustToText, while changes to the caption or focus target rebuild the shortcut.
 */
#include "toolkit/TLabel.h"

#include <algorithm>

#include <QKeySequence>
#include <QPainter>
#include <QShortcut>
#include <QStyle>

TLabel::TLabel(QWidget* parent) : TControl<QWidget>(parent) {}

void TLabel::setCaption(const std::string& caption)
{
    caption_ = caption;
    updateShortcut();
    adjustToText();
    update();
}

std::string TLabel::DisplayText() const
{
    // "&Save && Exit" gives "Save & Exit"; a lone "&" at the end is dropped.
    std::string out;
    for (size_t i = 0; i < caption_.size(); ++i) {
        if (caption_[i] == '&') {
            if (i + 1 < caption_.size() && caption_[i + 1] == '&') {
                out += '&';
                ++i;
            }
            continue;
        }
        out += caption_[i];
    }
    return out;
}

void TLabel::setFocusControl(QWidget* control)
{
    focusControl_ = control;
    updateShortcut();
}

void TLabel::setAutoSize(bool on)
{
    autoSize_ = on;
    adjustToText();
}

void TLabel::setWordWrap(bool on)
{
    wordWrap_ = on;
    adjustToText();
    update();
}

int TLabel::textFlags() const
{
    return Qt::AlignLeft | Qt::AlignTop | Qt::TextShowMnemonic | (wordWrap_ ? Qt::TextWordWrap : 0);
}

QSize TLabel::sizeHint() const
{
    const QString text = QString::fromStdString(caption_);
    if (wordWrap_)
        return fontMetrics().boundingRect(QRect(0, 0, width(), 100000), textFlags(), text).size();
    QSize size = fontMetrics().size(Qt::TextShowMnemonic, text);
    // An empty caption still gets the height of one line.
    size.setHeight(std::max(size.height(), fontMetrics().height()));
    return size;
}

void TLabel::adjustToText()
{
    if (!autoSize_)
        return;
    const QSize size = sizeHint();
    // Wrapped text keeps its width because sizeHint measured the height for exactly that width.
    resize(wordWrap_ ? width() : size.width(), size.height());
}

void TLabel::updateShortcut()
{
    // The old shortcut goes first, so a caption without a mnemonic or a cleared focus control
    // leaves none behind.
    delete shortcut_;
    shortcut_ = nullptr;
    const QKeySequence key = QKeySequence::mnemonic(QString::fromStdString(caption_));
    if (key.isEmpty() || focusControl_.isNull())
        return;
    shortcut_ = new QShortcut(key, this);
    QObject::connect(shortcut_, &QShortcut::activated, this, [this] {
        // The control may have been destroyed since the shortcut was made; the QPointer is null
        // then.
        if (focusControl_ != nullptr)
            focusControl_->setFocus(Qt::ShortcutFocusReason);
    });
}

void TLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    style()->drawItemText(&painter, rect(), textFlags(), palette(), isEnabled(), QString::fromStdString(caption_),
                          QPalette::WindowText);
}

void TLabel::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        adjustToText();
}
