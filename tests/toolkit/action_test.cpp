/*
 * Checks how a button follows the action bound to it, through its enabled state, its clicks and
 * its caption. The fixture binds one button to one action in a shared window, and the action's
 * handler raises a counter that tells the tests whether a run took place. Both objects are
 * children of that window, so a test that deletes one early relies on Qt taking it off its parent.
 */
#include "gui_support.h"

#include "toolkit/TAction.h"
#include "toolkit/TButton.h"

#include <QTest>
#include <QWidget>

namespace {

struct ActionFixture : ::testing::Test {
    QWidget window;
    TAction* action = new TAction(&window);
    TButton* button = new TButton(&window);
    int executed = 0;

    void SetUp() override
    {
        window.resize(200, 100);
        button->setBounds(8, 8, 73, 34);
        button->setCaption("Ausgang öffnen");
        action->OnExecute = [this](QObject* sender) {
            EXPECT_EQ(sender, action);
            ++executed;
        };
        button->setAction(action);
        window.show();
    }
};

} // namespace

TEST_F(ActionFixture, TheBoundButtonMirrorsEnabled)
{
    EXPECT_TRUE(button->isEnabled());
    action->setEnabled(false);
    EXPECT_FALSE(button->isEnabled());
    action->setEnabled(true);
    EXPECT_TRUE(button->isEnabled());

    // A button bound to a disabled action starts disabled; unbinding leaves it alone.
    auto* second = new TButton(&window);
    action->setEnabled(false);
    second->setAction(action);
    EXPECT_FALSE(second->isEnabled());
    // Unbound while the action is disabled, so that enabling the action next shows the link is
    // cut: second stays disabled while the still bound button comes back.
    second->setAction(nullptr);
    action->setEnabled(true);
    EXPECT_FALSE(second->isEnabled());
    EXPECT_TRUE(button->isEnabled());
}

TEST_F(ActionFixture, ExecuteRunsOnlyWhileEnabled)
{
    EXPECT_TRUE(action->Execute());
    EXPECT_EQ(executed, 1);
    action->setEnabled(false);
    EXPECT_FALSE(action->Execute());
    EXPECT_EQ(executed, 1);
    action->setEnabled(true);
    EXPECT_TRUE(action->Execute());
    EXPECT_EQ(executed, 2);

    TAction noHandler(nullptr);
    EXPECT_FALSE(noHandler.Execute()); // enabled, but nothing to run
}

TEST_F(ActionFixture, ClickingTheButtonExecutesTheActionUnlessDisabled)
{
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(executed, 1);
    action->setEnabled(false);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(executed, 1);
}

TEST_F(ActionFixture, TheButtonShowsItsOwnCaptionWrappedToItsWidth)
{
    action->setCaption("&Open");
    EXPECT_EQ(button->Caption(), "Ausgang öffnen");
    button->setWordWrap(true);
    // Caption() gives the text as it was set, whereas text() carries the line break put in by
    // wrapping.
    EXPECT_EQ(button->text().toStdString(), "Ausgang\nöffnen");
}

TEST_F(ActionFixture, AnActionOutlivedByItsButtonLeavesTheButtonWorking)
{
    delete action;
    action = nullptr;
    EXPECT_EQ(button->Action(), nullptr);
    int clicks = 0;
    // Set once the action is gone, so the click has to reach the button's own handler.
    button->OnClick = [&](QObject*) { ++clicks; };
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(clicks, 1);
}
