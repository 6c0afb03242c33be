#pragma once
// Drop-down list without free text: items are texts, each with an attached integer.
//
// ItemIndex is the selected item, -1 for none; adding items does not select one. OnChange runs when the user picks an
// item (not when code sets ItemIndex). UI thread only.

#include "toolkit/TControl.h"
#include "toolkit/TEvents.h"

#include <string>

#include <QComboBox>

class TComboBox : public TControl<QComboBox> {
public:
    explicit TComboBox(QWidget* parent);

    /// Appends an item; returns its index.
    int AddItem(const std::string& text, int value);
    void Clear() { clear(); }
    int Count() const { return count(); }
    /// The text of item index, empty outside 0..Count-1.
    std::string ItemText(int index) const;
    /// The integer attached to item index, 0 outside 0..Count-1.
    int ItemValue(int index) const;

    int ItemIndex() const { return currentIndex(); }
    /// Selects item index; -1 or an index outside the list selects nothing.
    void setItemIndex(int index);

    TNotifyEvent OnChange;
};
