#pragma once
// The bar along the bottom edge of a form, divided into panels of fixed width.
//
// It aligns itself to the bottom of its parent (19 pixels high) on construction. The last panel
// takes whatever room is left. UI thread only.

#include "toolkit/TControl.h"

#include <string>
#include <vector>

#include <QWidget>

class TStatusBar : public TControl<QWidget> {
public:
    static constexpr int defaultHeight = 19;

    explicit TStatusBar(QWidget* parent);

    /// Appends a panel width pixels wide; returns its index.
    int AddPanel(int width);
    int PanelCount() const { return static_cast<int>(panels_.size()); }
    int PanelWidth(int index) const;
    std::string PanelText(int index) const;
    /// Sets the text of an existing panel; other indexes are ignored.
    void setPanelText(int index, const std::string& text);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Panel {
        int width;
        std::string text;
    };
    bool validIndex(int index) const { return index >= 0 && index < PanelCount(); }

    std::vector<Panel> panels_;
};
