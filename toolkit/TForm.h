#pragma once
// A top-level window with an owner and the life events of a form.
//
// Life: make a form with createForm<T>(owner, ...), which constructs it and then runs
// AfterConstruction (OnCreate) on the complete object. Destroy it with Free (or freeForm), which
// runs BeforeDestruction first: OnDestroy, then every form it owns is freed, then the object is
// deleted. Release frees it later, after the running handler has returned; use it (or the caFree
// answer of OnClose) from inside the form's own handlers, never Free.
//
// Closing (Close, the system menu, QWidget::close): OnCloseQuery may refuse; then OnClose gets
// the action caHide and may change it (caNone stays open, caFree releases the form). Closing the
// application's main form ends the message loop instead.
//
// Left, Top, Width and Height are the outer frame; ClientWidth and ClientHeight the area inside
// it, where the controls are placed. All members are for the UI thread.

#include "toolkit/TEvents.h"

#include <string>
#include <utility>

#include <QWidget>

enum TFormBorderStyle {
    bsNone,     // no frame, no title
    bsSingle,   // fixed size, title bar
    bsSizeable, // resizable, title bar
};

/// Title bar buttons, combined with |.
enum TBorderIcon : unsigned { biSystemMenu = 1, biMinimize = 2, biMaximize = 4 };

enum TPosition {
    poDesigned,     // where Left and Top say
    poScreenCenter, // centred on the screen when first shown
};

class TForm : public QWidget {
public:
    /// owner (may be null) destroys this form when it is destroyed; the form is a window of its
    /// own either way.
    explicit TForm(TForm* owner = nullptr);
    ~TForm() override;

    TForm(const TForm&) = delete;
    TForm& operator=(const TForm&) = delete;

    /// Runs OnCreate; createForm calls it right after construction.
    virtual void AfterConstruction();
    /// Runs OnDestroy, then frees every form this one owns; Free calls it before deleting.
    virtual void BeforeDestruction();

    /// Destroys the form now (see the header comment for when not to).
    void Free();
    /// Destroys the form at the next turn of the message loop; safe from its own handlers.
    void Release();

    /// Shows the window, not modal, and brings it to the front.
    void Show();
    void Hide() { hide(); }
    /// Asks the form to close (OnCloseQuery, then OnClose).
    void Close();

    TForm* Owner() const { return owner_; }

    int Left() const { return x(); }
    int Top() const { return y(); }
    int Width() const { return frameGeometry().width(); }
    int Height() const { return frameGeometry().height(); }
    void setLeft(int left) { move(left, y()); }
    void setTop(int top) { move(x(), top); }
    void setWidth(int width);
    void setHeight(int height);

    int ClientWidth() const { return width(); }
    int ClientHeight() const { return height(); }
    void setClientWidth(int width);
    void setClientHeight(int height);
    void setClientSize(int width, int height);

    std::string Caption() const { return windowTitle().toStdString(); }
    void setCaption(const std::string& caption) { setWindowTitle(QString::fromStdString(caption)); }

    TFormBorderStyle BorderStyle() const { return borderStyle_; }
    void setBorderStyle(TFormBorderStyle style);
    unsigned BorderIcons() const { return borderIcons_; }
    void setBorderIcons(unsigned icons);

    TPosition Position() const { return position_; }
    void setPosition(TPosition position) { position_ = position; }

    /// Kept for the windows that ask for it; Qt draws every window double-buffered anyway.
    bool DoubleBuffered() const { return doubleBuffered_; }
    void setDoubleBuffered(bool on) { doubleBuffered_ = on; }

    TNotifyEvent OnCreate;
    TNotifyEvent OnShow;
    TCloseQueryEvent OnCloseQuery;
    TCloseEvent OnClose;
    TNotifyEvent OnDestroy;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void applyWindowFlags();
    void applySizeLimits();
    void freeOwnedForms();

    TForm* owner_;
    TFormBorderStyle borderStyle_ = bsSizeable;
    unsigned borderIcons_ = biSystemMenu | biMinimize | biMaximize;
    TPosition position_ = poDesigned;
    bool doubleBuffered_ = false;
    bool placed_ = false;     // the first Show has applied Position
    bool closing_ = false;    // inside Close
    bool releasing_ = false;  // Release is pending
    bool destroying_ = false; // BeforeDestruction has begun
};

/// Constructs T(args...) and runs its AfterConstruction (OnCreate).
template <class T, class... Args> T* createForm(Args&&... args)
{
    T* form = new T(std::forward<Args>(args)...);
    form->AfterConstruction();
    return form;
}

/// Frees form when it is not null.
void freeForm(TForm* form);
