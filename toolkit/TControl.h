#pragma once
// The common part of every control placed on a form: position, Tag, alignment, anchors, hint.
//
// TControl<QtWidget> is the Qt widget with the toolkit's names added. Positions are in pixels
// within the parent's area (a form's client area, a group box's whole area). Align places the
// control along an edge of the parent's contents rectangle, or fills it (alClient); each aligned
// control is placed on its own, so two controls aligned to the same edge overlap. Anchors keep
// the distances to the anchored edges when the parent is resized. All members are for the UI
// thread.

#include <string>

#include <QEvent>
#include <QResizeEvent>
#include <QWidget>

enum TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };

/// Edges a control keeps its distance to, combined with |.
enum TAnchor : unsigned { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };

template <class QtWidget> class TControl : public QtWidget {
public:
    explicit TControl(QWidget* parent) : QtWidget(parent)
    {
        if (parent != nullptr)
            parent->installEventFilter(this);
    }

    int Left() const { return this->x(); }
    int Top() const { return this->y(); }
    int Width() const { return this->width(); }
    int Height() const { return this->height(); }
    void setLeft(int left) { this->move(left, this->y()); }
    void setTop(int top) { this->move(this->x(), top); }
    void setWidth(int width) { this->resize(width, this->height()); }
    void setHeight(int height) { this->resize(this->width(), height); }
    void setBounds(int left, int top, int width, int height) { this->setGeometry(left, top, width, height); }

    /// A number the program attaches to the control; the toolkit does not use it.
    int Tag() const { return tag_; }
    void setTag(int tag) { tag_ = tag; }

    TAlign Align() const { return align_; }
    void setAlign(TAlign align)
    {
        align_ = align;
        realign();
    }

    unsigned Anchors() const { return anchors_; }
    void setAnchors(unsigned anchors) { anchors_ = anchors; }

    /// Tooltip text, shown on hover when not empty.
    std::string Hint() const { return this->toolTip().toStdString(); }
    void setHint(const std::string& hint) { this->setToolTip(QString::fromStdString(hint)); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == this->parentWidget() && event->type() == QEvent::Resize)
            followParent(static_cast<QResizeEvent*>(event));
        return QtWidget::eventFilter(watched, event);
    }

private:
    void followParent(const QResizeEvent* event)
    {
        if (align_ != alNone) {
            realign();
            return;
        }
        const QSize before = event->oldSize();
        if (!before.isValid())
            return;
        const int dw = event->size().width() - before.width();
        const int dh = event->size().height() - before.height();
        QRect r = this->geometry();
        if (anchors_ & akRight) {
            if (anchors_ & akLeft)
                r.setWidth(r.width() + dw);
            else
                r.translate(dw, 0);
        }
        if (anchors_ & akBottom) {
            if (anchors_ & akTop)
                r.setHeight(r.height() + dh);
            else
                r.translate(0, dh);
        }
        this->setGeometry(r);
    }

    void realign()
    {
        QWidget* parent = this->parentWidget();
        if (parent == nullptr || align_ == alNone)
            return;
        const QRect area = parent->contentsRect();
        QRect r = this->geometry();
        switch (align_) {
        case alTop:
            r = QRect(area.left(), area.top(), area.width(), r.height());
            break;
        case alBottom:
            r = QRect(area.left(), area.bottom() + 1 - r.height(), area.width(), r.height());
            break;
        case alLeft:
            r = QRect(area.left(), area.top(), r.width(), area.height());
            break;
        case alRight:
            r = QRect(area.right() + 1 - r.width(), area.top(), r.width(), area.height());
            break;
        case alClient:
            r = area;
            break;
        case alNone:
            break;
        }
        this->setGeometry(r);
    }

    int tag_ = 0;
    TAlign align_ = alNone;
    unsigned anchors_ = akLeft | akTop;
};
