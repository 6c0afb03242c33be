#include "toolkit/TComboBox.h"

#include "toolkit/HandlerGuard.h"

TComboBox::TComboBox(QWidget* parent) : TControl<QComboBox>(parent)
{
    setEditable(false);
    connect(this, &QComboBox::activated, this, [this] { fireEvent(OnChange, this); });
}

int TComboBox::AddItem(const std::string& text, int value)
{
    // Qt selects the first item added; here the selection stays as it was until code sets it.
    const int selected = currentIndex();
    addItem(QString::fromStdString(text), value);
    setCurrentIndex(selected);
    return count() - 1;
}

std::string TComboBox::ItemText(int index) const
{
    return index >= 0 && index < count() ? itemText(index).toStdString() : std::string();
}

int TComboBox::ItemValue(int index) const
{
    return index >= 0 && index < count() ? itemData(index).toInt() : 0;
}

void TComboBox::setItemIndex(int index)
{
    setCurrentIndex(index >= 0 && index < count() ? index : -1);
}
