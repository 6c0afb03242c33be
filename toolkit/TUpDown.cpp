/*
 * Steps a number held in an associated edit by arrow buttons, wheel or Up/Down keys. Every such
 * input ends in Step, which reads the edit, computes the new value and passes it to setPosition,
 * the one place that writes the edit's text. min_ <= max_ holds throughout, because the setters
 * throw before changing anything, and clamp depends on it.
 */
#include "toolkit/TUpDown.h"

#include "toolkit/TEdit.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include <QKeyEvent>
#include <QToolButton>
#include <QWheelEvent>

namespace {

// A whole decimal number with blanks around it and an optional sign; false for anything else.
bool parseWholeNumber(const QString& text, int& value)
{
    bool ok = false;
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return false;
    for (int i = 0; i < trimmed.size(); ++i) {
        const QChar c = trimmed[i];
        if (!(c.isDigit() && c.unicode() < 128) && !(i == 0 && (c == QLatin1Char('+') || c == QLatin1Char('-'))))
            return false;
    }
    const long long parsed = trimmed.toLongLong(&ok);
    if (!ok)
        return false;
    value = static_cast<int>(
        std::clamp<long long>(parsed, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    return true;
}

} // namespace

TUpDown::TUpDown(QWidget* parent) : TControl<QWidget>(parent), up_(new QToolButton(this)), down_(new QToolButton(this))
{
    for (QToolButton* button : {up_, down_}) {
        // Holding a button down repeats its clicked signal, and so the step.
        button->setAutoRepeat(true);
        button->setFocusPolicy(Qt::NoFocus);
    }
    up_->setArrowType(Qt::UpArrow);
    down_->setArrowType(Qt::DownArrow);
    connect(up_, &QToolButton::clicked, this, [this] { Step(1); });
    connect(down_, &QToolButton::clicked, this, [this] { Step(-1); });
    layoutButtons();
}

void TUpDown::setAssociate(TEdit* edit)
{
    // Associate() is null once the old edit has been destroyed, so the raw pointer is not touched
    // then.
    if (Associate() != nullptr)
        associate_->removeEventFilter(this);
    associate_ = edit;
    associateObject_ = edit;
    if (edit != nullptr)
        edit->installEventFilter(this);
}

void TUpDown::setMin(int min)
{
    // Moving to a range wholly above the current one needs setMax first, and one wholly below
    // needs setMin first.
    if (min > max_)
        throw std::invalid_argument("TUpDown: Min " + std::to_string(min) + " above Max " + std::to_string(max_));
    min_ = min;
    // The position is clamped without writing the edit; its text changes at the next setPosition
    // or Step.
    position_ = clamp(position_);
}

void TUpDown::setMax(int max)
{
    if (max < min_)
        throw std::invalid_argument("TUpDown: Max " + std::to_string(max) + " below Min " + std::to_string(min_));
    max_ = max;
    position_ = clamp(position_);
}

int TUpDown::clamp(int value) const
{
    return std::clamp(value, min_, max_);
}

void TUpDown::setPosition(int position)
{
    position_ = clamp(position);
    if (Associate() == nullptr)
        return;
    const QString text = QString::number(position_);
    // Text that already matches is not set again.
    if (associate_->text() != text)
        associate_->setText(text);
}

void TUpDown::Step(int count)
{
    int base = position_;
    if (Associate() != nullptr)
        parseWholeNumber(associate_->text(), base);
    // Computed in long long so that a large count or increment cannot overflow int before the
    // clamp. With Max 100 and Increment 10, 95 steps up to 105 and ends at 100; a typed 250 steps
    // down to 240 and also ends at 100.
    const long long next = static_cast<long long>(base) + static_cast<long long>(count) * increment_;
    setPosition(static_cast<int>(std::clamp<long long>(next, min_, max_)));
}

bool TUpDown::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == associateObject_.data() && event->type() == QEvent::KeyPress && isEnabled()) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Up || key == Qt::Key_Down) {
            Step(key == Qt::Key_Up ? 1 : -1);
            // Returning true consumes the key, so the edit does not handle it as well.
            return true;
        }
    }
    return TControl<QWidget>::eventFilter(watched, event);
}

void TUpDown::wheelEvent(QWheelEvent* event)
{
    // A wheel notch is 120 units; smaller movements give 0 and are not added up.
    const int notches = event->angleDelta().y() / 120;
    if (notches != 0)
        Step(notches);
    event->accept();
}

void TUpDown::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutButtons();
}

void TUpDown::layoutButtons()
{
    const int upHeight = height() / 2;
    up_->setGeometry(0, 0, width(), upHeight);
    // The lower button takes the odd pixel: a height of 17 splits into 8 and 9.
    down_->setGeometry(0, upHeight, width(), height() - upHeight);
}
