/*
 * Checks that an exception thrown in a handler ends that handler only and is shown as a message
 * box, while the caller goes on. The handlers are started in different ways: by mouse clicks, an
 * action, a property set from code, form creation and closing, and a call queued from another
 * thread. The fixture's recorder takes the place of the modal box, so each test can count the
 * boxes and read their texts. The last test runs without the recorder and closes a real box
 * through a timer.
 */
#include "gui_support.h"
#include "toolkit_support.h"

#include "toolkit/HandlerGuard.h"
#include "toolkit/TAction.h"
#include "toolkit/TApplication.h"
#include "toolkit/TButton.h"
#include "toolkit/TForm.h"
#include "toolkit/TJvDialButton.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <stdexcept>
#include <string>
#include <thread>

namespace {

const char* const appTitle = "Velmora - Vovor Evuriruvu demo";

// The title belongs to the whole program, so it is reset after each test. The recorder puts the
// previous hook back when the fixture is destroyed.
struct HandlerErrorFixture : ::testing::Test {
    MessageBoxRecorder boxes;
    void SetUp() override { TApplication::setTitle(appTitle); }
    void TearDown() override { TApplication::setTitle(""); }
};

} // namespace

TEST_F(HandlerErrorFixture, AnErrorEndsTheHandlerAndIsShownWithTheApplicationTitle)
{
    QWidget window;
    auto* failing = new TButton(&window);
    auto* other = new TButton(&window);
    bool reachedEnd = false;
    int otherClicks = 0;
    failing->OnClick = [&](QObject*) {
        // The line break inside the message must reach the box unchanged.
        throw std::runtime_error("Error while opening waveOut device: \r\nThe specified device is not ready.");
        reachedEnd = true;
    };
    other->OnClick = [&](QObject*) { ++otherClicks; };

    // That this call returns at all shows that the exception did not escape through Qt's event
    // delivery.
    QTest::mouseClick(failing, Qt::LeftButton);
    // A fatal check, because the lines below index the first box.
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, "Error while opening waveOut device: \r\nThe specified device is not ready.");
    EXPECT_EQ(boxes.boxes[0].caption, appTitle);
    EXPECT_EQ(boxes.boxes[0].icon, mbiError);
    EXPECT_FALSE(reachedEnd);

    // The program goes on: other handlers run, and the failing one can be tried again.
    QTest::mouseClick(other, Qt::LeftButton);
    QTest::mouseClick(failing, Qt::LeftButton);
    EXPECT_EQ(otherClicks, 1);
    EXPECT_EQ(boxes.boxes.size(), 2u);
}

// Nothing is rolled back or completed after an error: open stays enabled because the throw comes
// before its setEnabled, and close keeps the state it had before.
TEST_F(HandlerErrorFixture, AFailedActionLeavesItsStateAsTheHandlerLeftIt)
{
    QWidget window;
    TAction open(&window);
    TAction close(&window);
    close.setEnabled(false);
    open.OnExecute = [&](QObject*) {
        throw std::runtime_error("Error creating output WAVe file.");
        open.setEnabled(false); // not reached
    };
    // Execute returns false when its handler threw.
    EXPECT_FALSE(open.Execute());
    EXPECT_TRUE(open.Enabled());
    EXPECT_FALSE(close.Enabled());
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, "Error creating output WAVe file.");
}

// Each handler call has its own guard. The inner error is used up inside setPosition, so the outer
// handler reaches its end and Execute returns true, with one box in total.
TEST_F(HandlerErrorFixture, AnErrorInAHandlerRunByAnotherEndsOnlyTheInnerOne)
{
    // Setting a control from code runs its handler; that handler's error is shown there and
    // the code that set the control goes on.
    QWidget window;
    auto* dial = new TJvDialButton(&window);
    dial->OnChange = [](QObject*) { throw std::runtime_error("inner"); };
    TAction action(&window);
    bool outerFinished = false;
    action.OnExecute = [&](QObject*) {
        dial->setPosition(50);
        outerFinished = true;
    };
    EXPECT_TRUE(action.Execute());
    EXPECT_TRUE(outerFinished);
    // The dial keeps the new value although its handler failed.
    EXPECT_EQ(dial->Position(), 50);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, "inner");
}

TEST_F(HandlerErrorFixture, ErrorsOfAnyKindAreCaught)
{
    // An int carries no message, so the box shows a fixed text; anything derived from
    // std::exception shows its what(). guardCall returns true only if the call ended normally.
    EXPECT_FALSE(guardCall([] { throw 42; }));
    EXPECT_FALSE(guardCall([] { throw std::logic_error("logic"); }));
    EXPECT_TRUE(guardCall([] {}));
    ASSERT_EQ(boxes.boxes.size(), 2u);
    EXPECT_EQ(boxes.boxes[0].text, "Unknown error");
    EXPECT_EQ(boxes.boxes[1].text, "logic");
}

// A close needs both handlers to succeed. If the query throws, its answer does not count; if
// OnClose throws, the caFree it had already set is dropped.
TEST_F(HandlerErrorFixture, AFailingCloseQueryKeepsTheFormOpenAndAFailingCloseToo)
{
    // Qt clears a QPointer when its object is destroyed, so the check below can tell whether the
    // form still exists.
    QPointer<TForm> form = createForm<TForm>(nullptr);
    form->Show();
    form->OnCloseQuery = [](QObject*, bool&) { throw std::runtime_error("query failed"); };
    form->Close();
    EXPECT_TRUE(form->isVisible());
    form->OnCloseQuery = nullptr;
    form->OnClose = [](QObject*, TCloseAction& action) {
        action = caFree;
        throw std::runtime_error("close failed");
    };
    form->Close();
    // Runs posted events first, so that the checks do not look too early.
    QCoreApplication::processEvents();
    ASSERT_FALSE(form.isNull());
    EXPECT_TRUE(form->isVisible());
    ASSERT_EQ(boxes.boxes.size(), 2u);
    EXPECT_EQ(boxes.boxes[1].text, "close failed");
    form->Free();
}

// OnCreate is assigned in the constructor, so it can only run once that assignment is done. Its
// error is reported, yet createForm still returns the form, which the test must free.
TEST_F(HandlerErrorFixture, AnErrorInOnCreateStillGivesAFormThatCanBeFreed)
{
    struct FailingForm : TForm {
        FailingForm() : TForm(nullptr)
        {
            OnCreate = [](QObject*) { throw std::runtime_error("create failed"); };
        }
    };
    FailingForm* form = createForm<FailingForm>();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, "create failed");
    form->Free();
}

TEST_F(HandlerErrorFixture, AQueuedCallRunsOnTheUiThreadThroughTheGuard)
{
    // target and ran must outlive the queued call, which holds a reference to ran and runs only at
    // processEvents.
    QWidget target;
    int ran = 0;
    std::thread worker([&] {
        TApplication::queueCall(&target, [&] {
            ++ran;
            throw std::runtime_error("queued failed");
        });
    });
    worker.join();
    // The worker has finished, but the UI thread has handled no events yet, so the call is still
    // waiting. It later runs on this thread, which is why a plain int will do.
    EXPECT_EQ(ran, 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, 1);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, "queued failed");
}

// Uses no fixture, as a recorder would replace the very box under test.
TEST(MessageBox, WithoutAHookARealModalBoxIsShown)
{
    TApplication::setTitle(appTitle);
    std::string title;
    std::string text;
    // Must be set up before the report, which blocks in the box's own message loop; the timer
    // fires inside that loop and closes the box.
    answerModalWindow([&](QWidget* modal) {
        title = modal->windowTitle().toStdString();
        // If the modal window is not a message box, text stays empty and the check below fails.
        if (auto* box = qobject_cast<QMessageBox*>(modal))
            text = box->text().toStdString();
        modal->close();
    });
    reportHandlerError("shown for real");
    EXPECT_EQ(title, appTitle);
    EXPECT_EQ(text, "shown for real");
    // No TearDown resets the title here.
    TApplication::setTitle("");
}
