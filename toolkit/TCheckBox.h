#pragma once
// Check box with a caption ("&" marks its accelerator).
//
// OnClick runs whenever Checked changes: by the user's click or key, or by setChecked from code.
// Setting the value it already has runs nothing. With WordWrap the caption breaks between words
// to fit the width. UI thread only.

#include "toolkit/TControl.h"
#include "toolkit/TEvents.h"

#include <string>

#include <QCheckBox>

class TCheckBox : public TControl<QCheckBox> {
public:
    explicit TCheckBox(QWidget* parent);

    bool Checked() const { return isChecked(); }
    // setChecked(bool) is QCheckBox's own.

    std::string Caption() const { return caption_; }
    void setCaption(const std::string& caption);

    bool WordWrap() const { return wordWrap_; }
    void setWordWrap(bool on);

    TNotifyEvent OnClick;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void showCaption();

    std::string caption_;
    bool wordWrap_ = false;
};
