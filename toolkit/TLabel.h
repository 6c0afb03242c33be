#pragma once
// Static text. An "&" in the caption marks the accelerator: the next character is drawn
// underlined, the "&" itself is not drawn ("&&" draws one "&"). When FocusControl is set,
// Alt with that character moves the focus to it.
//
// With AutoSize (the default) the label takes the size of its text whenever the caption
// changes, keeping its left and top; with WordWrap as well it keeps its width and takes the
// height of the wrapped text. The background is left to the parent. UI thread only.

#include "toolkit/TControl.h"

#include <string>

#include <QPointer>
#include <QWidget>

class QShortcut;

class TLabel : public TControl<QWidget> {
public:
    explicit TLabel(QWidget* parent);

    std::string Caption() const { return caption_; }
    void setCaption(const std::string& caption);

    /// The caption as drawn: without the accelerator marks.
    std::string DisplayText() const;

    QWidget* FocusControl() const { return focusControl_.data(); }
    void setFocusControl(QWidget* control);

    bool AutoSize() const { return autoSize_; }
    void setAutoSize(bool on);
    bool WordWrap() const { return wordWrap_; }
    void setWordWrap(bool on);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    int textFlags() const;
    void adjustToText();
    void updateShortcut();

    std::string caption_;
    QPointer<QWidget> focusControl_;
    QShortcut* shortcut_ = nullptr;
    bool autoSize_ = true;
    bool wordWrap_ = false;
};
