/*
 * Checks the life of a form from creation to destruction, along with its geometry, font and the
 * alignment of its controls. A logging form writes its events to a list owned by the test, and
 * comparing that list with an expected one proves both the order and the number of events. Closing
 * runs through a query that may refuse and then a close event whose answer hides, frees or keeps
 * the form. Freeing by that answer waits for the message loop, so those tests process events
 * before they look for the result.
 */
#include "gui_support.h"
#include "toolkit_support.h"

#include "toolkit/TApplication.h"
#include "toolkit/TForm.h"
#include "toolkit/TGroupBox.h"
#include "toolkit/TPaintBox.h"
#include "toolkit/TStatusBar.h"
#include "toolkit/ToolkitFont.h"

#include <QCoreApplication>
#include <QPointer>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A form that writes every event it sees into a shared log, under its name.
class LoggingForm : public TForm {
public:
    // The log must outlive the form, since the destroy handler still writes to it. The handlers
    // are assigned here so that they are in place before the create event runs.
    LoggingForm(TForm* owner, std::string name, std::vector<std::string>& log)
        : TForm(owner), name_(std::move(name)), log_(log)
    {
        setCaption("Kanal");
        setBorderStyle(bsSingle);
        setBorderIcons(biSystemMenu | biMinimize);
        setClientSize(213, 261);
        OnCreate = [this](QObject* sender) {
            EXPECT_EQ(sender, this);
            note("create");
        };
        OnShow = [this](QObject*) { note("show"); };
        OnCloseQuery = [this](QObject*, bool& canClose) {
            note("closeQuery");
            // A refusal ends the attempt at this point: no close event follows it in the log.
            canClose = allowClose;
        };
        OnClose = [this](QObject*, TCloseAction& action) {
            note("close");
            // The answer arrives preset to caHide, so a handler that leaves it alone hides the
            // form.
            EXPECT_EQ(action, caHide);
            action = closeAction;
        };
        OnDestroy = [this](QObject*) { note("destroy"); };
    }

    bool allowClose = true;
    TCloseAction closeAction = caHide;

private:
    void note(const std::string& what) { log_.push_back(name_ + ":" + what); }

    std::string name_;
    std::vector<std::string>& log_;
};

using Log = std::vector<std::string>;

} // namespace

TEST(TForm, EventsRunInTheirOrderAndARefusedCloseKeepsTheFormOpen)
{
    Log log;
    // A QPointer turns null when its object is destroyed, which lets the test ask whether the form
    // still exists without touching a dangling pointer.
    QPointer<LoggingForm> form = createForm<LoggingForm>(nullptr, "f", log);
    form->Show();
    form->allowClose = false;
    form->Close();
    EXPECT_TRUE(form->isVisible());
    form->allowClose = true;
    form->Close(); // caHide: hidden, still there
    EXPECT_FALSE(form->isVisible());
    form->Show();
    form->Free();
    EXPECT_TRUE(form.isNull());
    // The refused attempt logs a closeQuery alone and the accepted one logs closeQuery and close.
    // Free adds just destroy: it neither asks nor closes, although the form is showing.
    EXPECT_EQ(log, (Log{"f:create", "f:show", "f:closeQuery", "f:closeQuery", "f:close", "f:show", "f:destroy"}));
}

TEST(TForm, CloseWithCaFreeDestroysTheFormAfterTheHandlerReturns)
{
    Log log;
    QPointer<LoggingForm> form = createForm<LoggingForm>(nullptr, "f", log);
    form->closeAction = caFree;
    form->Show();
    form->Close();
    ASSERT_FALSE(form.isNull()); // the answer is processed by the message loop, not inside Close
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(log.back(), "f:close");
    QCoreApplication::processEvents();
    EXPECT_TRUE(form.isNull());
    EXPECT_EQ(log, (Log{"f:create", "f:show", "f:closeQuery", "f:close", "f:destroy"}));
}

TEST(TForm, TheSystemMenuCloseTakesTheSamePath)
{
    Log log;
    QPointer<LoggingForm> form = createForm<LoggingForm>(nullptr, "f", log);
    form->Show();
    form->allowClose = false;
    // Qt's close returns whether the window was closed, so a refusal in the query comes back as
    // false.
    EXPECT_FALSE(form->close()); // Qt's close, as the window manager's close button does
    EXPECT_TRUE(form->isVisible());
    form->allowClose = true;
    form->closeAction = caFree;
    form->close();
    QCoreApplication::processEvents();
    EXPECT_TRUE(form.isNull());
    EXPECT_EQ(log, (Log{"f:create", "f:show", "f:closeQuery", "f:closeQuery", "f:close", "f:destroy"}));
}

TEST(TForm, CaNoneKeepsTheFormOpen)
{
    Log log;
    LoggingForm* form = createForm<LoggingForm>(nullptr, "f", log);
    form->closeAction = caNone;
    form->Show();
    form->Close();
    EXPECT_TRUE(form->isVisible());
    // The form was created without an owner, so the test has to free it itself.
    form->Free();
}

TEST(TForm, TheOwnerDestroysItsFormsAfterItsOwnOnDestroy)
{
    Log log;
    LoggingForm* owner = createForm<LoggingForm>(nullptr, "main", log);
    QPointer<LoggingForm> a = createForm<LoggingForm>(owner, "a", log);
    QPointer<LoggingForm> b = createForm<LoggingForm>(owner, "b", log);
    EXPECT_EQ(a->Owner(), owner);
    EXPECT_TRUE(a->isWindow()); // a window of its own, not a child control
    b->closeAction = caFree;
    b->Show();
    b->Close(); // b's release is pending when the owner goes
    owner->Free();
    EXPECT_TRUE(a.isNull());
    EXPECT_TRUE(b.isNull());
    QCoreApplication::processEvents(); // the dropped release must not touch b again
    // The owner's destroy entry comes before those of its forms, which follow in creation order. b
    // has a single destroy entry although both its own release and its owner were due to remove
    // it.
    EXPECT_EQ(log, (Log{"main:create", "a:create", "b:create", "b:show", "b:closeQuery", "b:close", "main:destroy",
                        "a:destroy", "b:destroy"}));
}

TEST(TForm, OnDestroyCanFreeOwnedFormsItself)
{
    Log log;
    LoggingForm* owner = createForm<LoggingForm>(nullptr, "main", log);
    QPointer<LoggingForm> a = createForm<LoggingForm>(owner, "a", log);
    // Replaces the handler set in the constructor, so the entry for the owner has to be written
    // here by hand.
    owner->OnDestroy = [&](QObject*) {
        log.push_back("main:destroy");
        a->Free(); // as the main window frees its channel windows
    };
    owner->Free();
    // One destroy entry for a: a form freed inside the handler is not destroyed again by its
    // owner.
    EXPECT_EQ(log, (Log{"main:create", "a:create", "main:destroy", "a:destroy"}));
}

TEST(TForm, KeepsItsClientSizeAndPlace)
{
    Log log;
    LoggingForm* form = createForm<LoggingForm>(nullptr, "f", log);
    form->setLeft(100);
    form->setTop(50);
    form->Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form));
    EXPECT_EQ(form->ClientWidth(), 213);
    EXPECT_EQ(form->ClientHeight(), 261);
    EXPECT_EQ(form->Left(), 100);
    EXPECT_EQ(form->Top(), 50);
    // Height takes in the window frame and may equal the client height where the platform adds
    // none, so the comparison isn't strict.
    EXPECT_GE(form->Height(), form->ClientHeight());
    EXPECT_EQ(form->Caption(), "Kanal");
    // A fixed single border: the window cannot be resized.
    EXPECT_EQ(form->minimumSize(), form->maximumSize());
    // The constructor asked for the system menu and minimise icons but not for maximise, and the
    // window flags must reflect that.
    EXPECT_FALSE(form->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(form->windowFlags() & Qt::WindowMinimizeButtonHint);
    form->Free();
}

TEST(TForm, UsesTheToolkitFontAtEightPoints)
{
    Log log;
    LoggingForm* form = createForm<LoggingForm>(nullptr, "f", log);
    EXPECT_EQ(form->font().pointSize(), 8);
    EXPECT_EQ(form->font().family(), toolkitFont().family());
    form->Free();
}

TEST(TForm, IsCentredOnTheScreenWhenAskedTo)
{
    Log log;
    LoggingForm* form = createForm<LoggingForm>(nullptr, "f", log);
    form->setPosition(poScreenCenter);
    form->Show();
    // The frame's size is known only once shown, so allow for it.
    const QPoint screenCentre = form->screen()->availableGeometry().center();
    EXPECT_NEAR(form->frameGeometry().center().x(), screenCentre.x(), 16);
    EXPECT_NEAR(form->frameGeometry().center().y(), screenCentre.y(), 16);
    form->Free();
}

TEST(TForm, ClosingTheMainFormEndsTheMessageLoop)
{
    Log log;
    LoggingForm* form = createForm<LoggingForm>(nullptr, "main", log);
    QPointer<LoggingForm> owned = createForm<LoggingForm>(form, "a", log);
    // Queued before Run is entered, because Run doesn't return until the form closes. The close
    // therefore happens inside the message loop.
    QTimer::singleShot(0, form, [form] { form->Close(); });
    EXPECT_EQ(TApplication::Run(form), 0); // returns once the main form has closed
    EXPECT_TRUE(owned.isNull());           // and has freed it with what it owns
    EXPECT_EQ(TApplication::MainForm(), nullptr);
    // The test never calls Show, so the show entry comes from Run. The destroy entries appear even
    // though the close answer was caHide: for the main form, closing ends in release.
    EXPECT_EQ(log, (Log{"main:create", "a:create", "main:show", "main:closeQuery", "main:close", "main:destroy",
                        "a:destroy"}));
}

TEST(TForm, ControlsAlignWithinTheirParent)
{
    Log log;
    LoggingForm* form = createForm<LoggingForm>(nullptr, "f", log);
    form->setBorderStyle(bsSizeable);
    form->setClientSize(527, 231);
    auto* status = new TStatusBar(form);
    status->AddPanel(70);
    auto* group = new TGroupBox(form);
    group->setBounds(211, 51, 310, 118);
    group->setCaption("Wellenform ");
    auto* box = new TPaintBox(group);
    box->setAlign(alClient);
    // The group box keeps a margin of 2 at the left, right and bottom and 15 at the top, which
    // leaves 310 - 2 - 2 = 306 by 118 - 15 - 2 = 101.
    EXPECT_EQ(box->geometry(), QRect(2, 15, 306, 101));
    // Checked before Show, so alignment must already hold for a form that has not been displayed.
    EXPECT_EQ(status->geometry(), QRect(0, 231 - TStatusBar::defaultHeight, 527, TStatusBar::defaultHeight));
    form->Show();
    form->setClientSize(600, 300); // the status bar stays at the bottom edge
    EXPECT_EQ(status->geometry(), QRect(0, 300 - TStatusBar::defaultHeight, 600, TStatusBar::defaultHeight));
    form->Free();
}
