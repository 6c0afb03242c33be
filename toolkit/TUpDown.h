#pragma once
// A pair of arrow buttons that steps the whole number in an associated edit.
//
// A step reads the edit's number (blanks around it ignored, a leading sign allowed), adds or
// subtracts Increment, keeps the result within Min..Max and writes it back as the edit's text,
// which runs the edit's OnChange. When the edit's text is not a whole number the step starts
// from Position, the value last written. Text typed into the edit is left as it is, also out of
// range. The Up and Down keys in the edit step as well. Associating does not change the edit's
// text. UI thread only.

#include "toolkit/TControl.h"

#include <QPointer>
#include <QWidget>

class QToolButton;
class TEdit;

class TUpDown : public TControl<QWidget> {
public:
    explicit TUpDown(QWidget* parent);

    TEdit* Associate() const { return associateObject_.isNull() ? nullptr : associate_; }
    void setAssociate(TEdit* edit);

    int Min() const { return min_; }
    int Max() const { return max_; }
    /// Sets the range; a Min above Max is an error (std::invalid_argument), nothing changes then.
    void setMin(int min);
    void setMax(int max);
    int Increment() const { return increment_; }
    void setIncrement(int increment) { increment_ = increment; }

    int Position() const { return position_; }
    /// Sets the position, kept within Min..Max, and writes it into the associated edit.
    void setPosition(int position);

    /// Steps by count increments (negative: down), as the arrow buttons do.
    void Step(int count);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    int clamp(int value) const;
    void layoutButtons();

    QToolButton* up_;
    QToolButton* down_;
    // The edit as an object, to notice its destruction (events keep arriving while it is being
    // destroyed, when it is no longer a TEdit), and as the edit itself.
    QPointer<QObject> associateObject_;
    TEdit* associate_ = nullptr;
    int min_ = 0;
    int max_ = 100;
    int increment_ = 1;
    int position_ = 0;
};
