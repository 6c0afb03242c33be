#include "toolkit/TForm.h"

#include "toolkit/HandlerGuard.h"
#include "toolkit/TApplication.h"
#include "toolkit/ToolkitFont.h"

#include <QCloseEvent>
#include <QMetaObject>
#include <QScreen>
#include <QShowEvent>

TForm::TForm(TForm* owner) : QWidget(owner, Qt::Window), owner_(owner)
{
    setFont(toolkitFont());
    applyWindowFlags();
}

TForm::~TForm()
{
    // A plain delete reaches here with the derived part already gone, so OnDestroy cannot run;
    // the owned forms are still whole and are freed properly.
    if (!destroying_) {
        destroying_ = true;
        freeOwnedForms();
    }
}

void TForm::AfterConstruction()
{
    fireEvent(OnCreate, this);
}

void TForm::BeforeDestruction()
{
    fireEvent(OnDestroy, this);
    freeOwnedForms();
}

void TForm::freeOwnedForms()
{
    // Each Free removes one child, so look again after every one.
    for (;;) {
        TForm* owned = nullptr;
        for (QObject* child : children()) {
            auto* form = dynamic_cast<TForm*>(child);
            if (form != nullptr && !form->destroying_) {
                owned = form;
                break;
            }
        }
        if (owned == nullptr)
            break;
        owned->Free();
    }
}

void TForm::Free()
{
    if (destroying_)
        return;
    destroying_ = true;
    BeforeDestruction();
    delete this;
}

void freeForm(TForm* form)
{
    if (form != nullptr)
        form->Free();
}

void TForm::Release()
{
    if (releasing_ || destroying_)
        return;
    releasing_ = true;
    // The call is dropped if the form is destroyed before it runs (its owner went first).
    QMetaObject::invokeMethod(
        this, [this] { Free(); }, Qt::QueuedConnection);
}

void TForm::Show()
{
    if (!placed_) {
        placed_ = true;
        if (position_ == poScreenCenter) {
            QScreen* screen = this->screen();
            if (screen != nullptr) {
                QRect frame = frameGeometry();
                frame.moveCenter(screen->availableGeometry().center());
                move(frame.topLeft());
            }
        }
    }
    show();
    raise();
    activateWindow();
}

void TForm::Close()
{
    if (closing_ || releasing_ || destroying_)
        return;
    closing_ = true;
    // A query handler that fails has not agreed, so the form stays open; a close handler that
    // fails leaves the form as it is.
    bool canClose = true;
    bool closes = fireEvent(OnCloseQuery, this, canClose) || !OnCloseQuery;
    TCloseAction action = caHide;
    if (closes && canClose)
        closes = fireEvent(OnClose, this, action) || !OnClose;
    closing_ = false;
    if (!closes || !canClose || action == caNone)
        return;
    if (this == TApplication::MainForm()) {
        hide();
        TApplication::Terminate();
        return;
    }
    switch (action) {
    case caHide:
        hide();
        break;
    case caMinimize:
        showMinimized();
        break;
    case caFree:
        hide();
        Release();
        break;
    case caNone:
        break;
    }
}

void TForm::closeEvent(QCloseEvent* event)
{
    // Close hides or frees the window itself; Qt must not hide it behind a refusal.
    event->ignore();
    Close();
}

void TForm::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Spontaneous show events come from restoring a minimized window, not from showing it.
    if (!event->spontaneous())
        fireEvent(OnShow, this);
}

void TForm::setWidth(int width)
{
    setClientWidth(width - (frameGeometry().width() - QWidget::width()));
}

void TForm::setHeight(int height)
{
    setClientHeight(height - (frameGeometry().height() - QWidget::height()));
}

void TForm::setClientWidth(int width)
{
    setClientSize(width, QWidget::height());
}

void TForm::setClientHeight(int height)
{
    setClientSize(QWidget::width(), height);
}

void TForm::setClientSize(int width, int height)
{
    if (borderStyle_ == bsSingle || borderStyle_ == bsNone)
        setFixedSize(width, height);
    else
        resize(width, height);
}

void TForm::setBorderStyle(TFormBorderStyle style)
{
    borderStyle_ = style;
    applyWindowFlags();
    applySizeLimits();
}

void TForm::setBorderIcons(unsigned icons)
{
    borderIcons_ = icons;
    applyWindowFlags();
}

void TForm::applySizeLimits()
{
    if (borderStyle_ == bsSizeable) {
        setMinimumSize(0, 0);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    } else {
        setFixedSize(size());
    }
}

void TForm::applyWindowFlags()
{
    Qt::WindowFlags flags = Qt::Window;
    if (borderStyle_ == bsNone) {
        flags |= Qt::FramelessWindowHint;
    } else {
        flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint;
        if (borderIcons_ & biSystemMenu)
            flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
        if (borderIcons_ & biMinimize)
            flags |= Qt::WindowMinimizeButtonHint;
        if ((borderIcons_ & biMaximize) && borderStyle_ == bsSizeable)
            flags |= Qt::WindowMaximizeButtonHint;
    }
    const bool wasVisible = isVisible();
    setWindowFlags(flags);
    // Changing the flags hides a shown window.
    if (wasVisible)
        show();
}
