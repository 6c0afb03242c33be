#pragma once
// Single-line text field.
//
// OnChange runs whenever the text changes, by typing or by setText from code; setting the text
// it already has is no change and runs nothing. UI thread only.

#include "toolkit/TControl.h"
#include "toolkit/TEvents.h"

#include <string>

#include <QLineEdit>

class TEdit : public TControl<QLineEdit> {
public:
    explicit TEdit(QWidget* parent);

    /// The text in UTF-8.
    std::string Text() const { return text().toStdString(); }
    void setText(const std::string& text) { QLineEdit::setText(QString::fromStdString(text)); }
    void setText(const char* text) { QLineEdit::setText(QString::fromUtf8(text)); }
    using QLineEdit::setText;

    TNotifyEvent OnChange;
};
