/*
 * Checks the toolkit's input controls and labels: which changes raise their events, how captions
 * are wrapped or stripped of accelerator marks, and how selections and stepped numbers stay in
 * range. Handlers append to a local list, and comparing the whole list shows missing and surplus
 * events alike. The up-down tests share a fixture that ties an edit to an up-down, so text typed
 * into the edit and steps from the up-down act on the same string.
 */
#include "gui_support.h"

#include "toolkit/TCheckBox.h"
#include "toolkit/TComboBox.h"
#include "toolkit/TEdit.h"
#include "toolkit/TLabel.h"
#include "toolkit/TRadioButton.h"
#include "toolkit/TSpeedButton.h"
#include "toolkit/TUpDown.h"

#include <QTest>
#include <QWidget>

#include <stdexcept>
#include <string>
#include <vector>

TEST(TEdit, OnChangeRunsForTextSetByCodeAndForTyping)
{
    QWidget window;
    auto* edit = new TEdit(&window);
    std::vector<std::string> seen;
    edit->OnChange = [&](QObject* sender) {
        EXPECT_EQ(sender, edit);
        seen.push_back(edit->Text());
    };
    edit->setText("90");
    edit->setText("90"); // the text it already has: no change, no event
    edit->setText("Grüße");
    EXPECT_EQ(edit->Text(), "Grüße");
    // Clearing counts as a change and logs the empty string. Each key then logs the text so far,
    // hence "1" followed by "12".
    edit->clear();
    QTest::keyClicks(edit, "12");
    EXPECT_EQ(seen, (std::vector<std::string>{"90", "Grüße", "", "1", "12"}));
}

TEST(TCheckBox, OnClickRunsWhenCheckedChangesByCodeOrByClick)
{
    QWidget window;
    auto* box = new TCheckBox(&window);
    box->setBounds(0, 0, 97, 37);
    std::vector<bool> seen;
    box->OnClick = [&](QObject* sender) {
        EXPECT_EQ(sender, box);
        seen.push_back(box->Checked());
    };
    box->setChecked(true);
    box->setChecked(true); // no change, no event
    box->setChecked(false);
    // The box is unchecked by now, so this click checks it and adds the last true.
    box->click(); // the user's click
    EXPECT_EQ(seen, (std::vector<bool>{true, false, true}));
}

TEST(TCheckBox, AWrappingCaptionBreaksBetweenWords)
{
    QWidget window;
    auto* box = new TCheckBox(&window);
    box->setBounds(0, 0, 97, 37);
    box->setWordWrap(true);
    box->setCaption("Automatische Änderung");
    EXPECT_EQ(box->Caption(), "Automatische Änderung");
    EXPECT_EQ(box->text().toStdString(), "Automatische\nÄnderung");
}

TEST(TRadioButton, OneIsCheckedPerParentAndOnClickTellsItsTag)
{
    QWidget window;
    std::vector<int> tags;
    std::vector<TRadioButton*> buttons;
    for (int tag = 1; tag <= 4; ++tag) {
        auto* b = new TRadioButton(&window);
        b->setTag(tag);
        // The tag comes from the sender, so one handler body serves all four buttons. A button
        // that loses its check reports nothing: clicking button 3 unchecks button 1, yet the log
        // gains just the 3.
        b->OnClick = [&](QObject* sender) { tags.push_back(dynamic_cast<TRadioButton*>(sender)->Tag()); };
        buttons.push_back(b);
    }
    buttons[0]->setChecked(true);
    buttons[2]->click();
    buttons[2]->click(); // already checked: nothing changes
    buttons[3]->setChecked(true);
    EXPECT_EQ(tags, (std::vector<int>{1, 3, 4}));
    int checked = 0;
    for (TRadioButton* b : buttons)
        checked += b->Checked() ? 1 : 0;
    EXPECT_EQ(checked, 1);
    EXPECT_TRUE(buttons[3]->Checked());
}

TEST(TComboBox, ItemsCarryTheirAttachedIntegers)
{
    QWidget window;
    auto* combo = new TComboBox(&window);
    EXPECT_EQ(combo->ItemIndex(), -1);
    EXPECT_EQ(combo->AddItem("Microsoft Soundmapper", 9), 0);
    EXPECT_EQ(combo->AddItem("Lautsprecher", 10), 1);
    EXPECT_EQ(combo->AddItem("Kopfhörer", 11), 2);
    EXPECT_FALSE(combo->isEditable());
    EXPECT_EQ(combo->Count(), 3);
    EXPECT_EQ(combo->currentText(), "");
    EXPECT_EQ(combo->ItemIndex(), -1); // adding selects nothing
    combo->setItemIndex(0);
    EXPECT_EQ(combo->ItemIndex(), 0);
    combo->AddItem("Line out", 12);
    EXPECT_EQ(combo->ItemIndex(), 0); // nor does it move the selection
    combo->setItemIndex(2);
    EXPECT_EQ(combo->ItemText(combo->ItemIndex()), "Kopfhörer");
    EXPECT_EQ(combo->ItemValue(combo->ItemIndex()), 11);
    EXPECT_EQ(combo->ItemValue(0), 9);
    EXPECT_EQ(combo->ItemValue(3), 12);
    // Four items sit at indexes 0 to 3. An index outside them yields 0 and no error, so a caller
    // can't tell it from an item that carries 0.
    EXPECT_EQ(combo->ItemValue(4), 0);
    EXPECT_EQ(combo->ItemValue(-1), 0);
    // Item 2 is selected up to here, so the -1 that follows shows that an index past the end drops
    // the selection instead of keeping the old one.
    combo->setItemIndex(7);
    EXPECT_EQ(combo->ItemIndex(), -1);
    combo->Clear();
    EXPECT_EQ(combo->Count(), 0);
    EXPECT_EQ(combo->ItemIndex(), -1);
}

namespace {

// The phase edit with its up-down, 0..360, as on a channel window.
struct UpDownFixture : ::testing::Test {
    // Declared ahead of the two controls because their initialisers take its address as parent.
    QWidget window;
    TEdit* edit = new TEdit(&window);
    TUpDown* upDown = new TUpDown(&window);
    std::vector<std::string> changes;

    void SetUp() override
    {
        edit->setText("0");
        upDown->setMin(0);
        upDown->setMax(360);
        upDown->setAssociate(edit);
        // Hooked up last, so that text written during set-up doesn't end up in changes.
        edit->OnChange = [this](QObject*) { changes.push_back(edit->Text()); };
    }
};

} // namespace

TEST_F(UpDownFixture, StepsTheEditsNumberWithinItsRange)
{
    struct StepCase {
        std::string text;
        int steps;
        std::string expected;
    };
    // The step is applied first and the result is then limited to 0..360. "500" stepped down is
    // 499 and becomes 360, not 359, and "-7" stepped up is -6 and becomes 0, not 1. Surrounding
    // blanks and a plus sign are accepted.
    const StepCase cases[] = {
        {"0", 1, "1"},   {"0", -1, "0"}, {"359", 1, "360"}, {"360", 1, "360"},  {" 90 ", 1, "91"},
        {"+5", -1, "4"}, {"-7", 1, "0"}, {"500", 1, "360"}, {"500", -1, "360"}, {"42", 3, "45"},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.text + " stepped " + std::to_string(c.steps));
        // Each case writes its own text, so the position left by the case before has no effect on
        // the result.
        edit->setText(c.text);
        upDown->Step(c.steps);
        EXPECT_EQ(edit->Text(), c.expected);
        EXPECT_EQ(upDown->Position(), std::stoi(c.expected));
    }
}

TEST_F(UpDownFixture, TextThatIsNoNumberStepsFromTheLastPosition)
{
    upDown->setPosition(20);
    edit->setText("abc");
    upDown->Step(1);
    EXPECT_EQ(edit->Text(), "21");
    // Not read as 1, which would have stepped down to 0. The step starts from the stored position
    // instead, 21 after the step above, and gives 20.
    edit->setText("1.5");
    upDown->Step(-1);
    EXPECT_EQ(edit->Text(), "20");
}

TEST_F(UpDownFixture, TypedTextIsLeftAsItIsAndEachStepRunsTheEditsOnChange)
{
    // SetUp left "0" in the edit, which would otherwise become part of the typed number.
    edit->clear();
    changes.clear();
    QTest::keyClicks(edit, "999");
    EXPECT_EQ(edit->Text(), "999"); // beyond Max, but typed: unchanged
    changes.clear();
    QTest::keyClick(edit, Qt::Key_Down); // the arrow keys in the edit step too
    // 999 less 1 is 998, which is limited to 360. The first press therefore lands on the maximum
    // and the second one is the first to go below it.
    EXPECT_EQ(changes, (std::vector<std::string>{"360"}));
    QTest::keyClick(edit, Qt::Key_Down);
    EXPECT_EQ(changes, (std::vector<std::string>{"360", "359"}));
    // The maximum is 360, so this minimum would leave an empty range and is refused.
    EXPECT_THROW(upDown->setMin(361), std::invalid_argument);
}

TEST(TLabel, TheAmpersandMarksTheAcceleratorAndIsNotDrawn)
{
    QWidget window;
    auto* label = new TLabel(&window);
    const std::pair<std::string, std::string> cases[] = {
        {"&Amplitude", "Amplitude"},
        {"&Amplitude = 2%", "Amplitude = 2%"},
        {"Save && load", "Save & load"},
        {"Phase", "Phase"},
    };
    for (const auto& [caption, shown] : cases) {
        label->setCaption(caption);
        // The caption is kept with its marks; they are dropped in the displayed text alone, where
        // a doubled ampersand comes out as a single one.
        EXPECT_EQ(label->Caption(), caption);
        EXPECT_EQ(label->DisplayText(), shown);
    }
}

TEST(TLabel, AutoSizeFollowsTheTextAndKeepsThePlace)
{
    QWidget window;
    auto* label = new TLabel(&window);
    label->setBounds(8, 8, 47, 13);
    label->setCaption("&Amplitude");
    // Measured after the first caption, not taken from the 47 set above, so the comparison is
    // between two widths that both follow the text.
    const int shortWidth = label->Width();
    label->setCaption("&Amplitude = 100%");
    EXPECT_GT(label->Width(), shortWidth);
    EXPECT_EQ(label->Left(), 8);
    EXPECT_EQ(label->Top(), 8);
}

TEST(TLabel, ItsAcceleratorMovesTheFocusToItsControl)
{
    QWidget window;
    auto* label = new TLabel(&window);
    auto* edit = new TEdit(&window);
    auto* other = new TEdit(&window);
    label->setCaption("&Ausgang wählen");
    label->setFocusControl(edit);
    window.show();
    QApplication::setActiveWindow(&window);
    // Qt gives keyboard focus to a widget only in the active window, so without this the focus
    // check below would fail for a reason unrelated to the label.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // Puts the focus elsewhere first, so that edit can't already hold it when the key is sent.
    other->setFocus();
    QTest::keyClick(&window, Qt::Key_A, Qt::AltModifier);
    EXPECT_TRUE(edit->hasFocus());
}

TEST(TSpeedButton, IsFlatTakesNoFocusAndReportsClicks)
{
    QWidget window;
    auto* button = new TSpeedButton(&window);
    button->setArrow(Qt::LeftArrow);
    int clicks = 0;
    button->OnClick = [&](QObject* sender) {
        EXPECT_EQ(sender, button);
        ++clicks;
    };
    button->Click();
    QTest::mouseClick(button, Qt::LeftButton);
    // One click came from code and one from the mouse; both run the same handler.
    EXPECT_EQ(clicks, 2);
    EXPECT_TRUE(button->Flat());
    EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(button->Arrow(), Qt::LeftArrow);
}
