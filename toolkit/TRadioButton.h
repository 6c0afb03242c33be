#pragma once
// Radio button with a caption; of the radio buttons with the same parent exactly one is checked.
//
// OnClick runs for the button that becomes checked, by the user or by setChecked(true) from code;
// the button that is unchecked in turn runs nothing. Tag tells the buttons of a group apart in a
// shared handler. UI thread only.

#include "toolkit/TControl.h"
#include "toolkit/TEvents.h"

#include <string>

#include <QRadioButton>

class TRadioButton : public TControl<QRadioButton> {
public:
    explicit TRadioButton(QWidget* parent);

    bool Checked() const { return isChecked(); }
    // setChecked(bool) is QRadioButton's own.

    std::string Caption() const { return text().toStdString(); }
    void setCaption(const std::string& caption) { setText(QString::fromStdString(caption)); }

    TNotifyEvent OnClick;
};
