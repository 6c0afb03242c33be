#pragma once
// Push button with a caption ("&" marks its accelerator), optionally bound to an action.
//
// A click runs OnClick when it is set, otherwise the bound action's Execute. While bound, the
// button is enabled exactly when the action is. With WordWrap the caption breaks between words
// to fit the button's width. UI thread only.

#include "toolkit/TAction.h"
#include "toolkit/TControl.h"
#include "toolkit/TEvents.h"

#include <string>

#include <QPointer>
#include <QPushButton>

class TButton : public TControl<QPushButton> {
public:
    explicit TButton(QWidget* parent);

    std::string Caption() const { return caption_; }
    void setCaption(const std::string& caption);

    bool WordWrap() const { return wordWrap_; }
    void setWordWrap(bool on);

    TAction* Action() const { return action_.data(); }
    /// Binds the button to action (null: unbinds); it takes the action's Enabled at once.
    void setAction(TAction* action);

    /// Acts as a click by the user.
    void Click() { click(); }

    TNotifyEvent OnClick;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void showCaption();
    void clicked();

    std::string caption_;
    bool wordWrap_ = false;
    QPointer<TAction> action_;
};
