/*
 * Checks how a dial's position changes and when OnChange reports it. Positions are set from code,
 * by narrowing the range, and by keys, mouse and wheel; in each case the result must lie within
 * Min and Max, and only a real change may be reported. The fixture's handler counts the calls and
 * notes the position each one saw, so tests clear the counter after bringing the dial to its
 * starting position. Mouse tests get their coordinates from the dial's own angles through
 * pointFor. The last tests cover a failing handler and the drawn pointer.
 */
#include "gui_support.h"
#include "toolkit_support.h"

#include "toolkit/TJvDialButton.h"

#include <QApplication>
#include <QTest>
#include <QWheelEvent>
#include <QWidget>

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace {

// A dial 1..60 at 1 inside a window, counting its OnChange calls and the positions they saw.
struct DialFixture : ::testing::Test {
    // Parent and owner of the dial, which is therefore never deleted here.
    QWidget window;
    TJvDialButton* dial = new TJvDialButton(&window);
    int changes = 0;
    std::vector<int> seen;

    void SetUp() override
    {
        window.resize(120, 120);
        dial->setBounds(8, 8, 89, 89);
        dial->setRadius(33);
        dial->setButtonEdge(5);
        dial->setMin(1);
        dial->setMax(60);
        dial->setPosition(1);
        // Assigned last, so that setting up the range and position is not counted.
        dial->OnChange = [this](QObject* sender) {
            EXPECT_EQ(sender, dial);
            ++changes;
            seen.push_back(dial->Position());
        };
    }

    // The point on the knob's rim in the direction of position.
    QPoint pointFor(int position) const
    {
        // angleOf gives degrees, while cos and sin take radians.
        const double a = dial->angleOf(position) * std::numbers::pi / 180.0;
        // Stays a fifth inside the knob's radius, so rounding to whole pixels cannot push the
        // point off the knob.
        const double r = dial->knobRadius() * 0.8;
        // Angles run counterclockwise but screen y grows downwards, hence the minus for y: at 90
        // degrees the point lies straight above the centre.
        return QPoint(static_cast<int>(std::lround(dial->width() / 2.0 + r * std::cos(a))),
                      static_cast<int>(std::lround(dial->height() / 2.0 - r * std::sin(a))));
    }
};

// One step from a starting position: {30, 61, 60, 1} starts at 30, sets 61, and expects 60 with
// one report.
struct ClampCase {
    int from;
    int set;
    int expected;
    int changes;
};

} // namespace

TEST_F(DialFixture, SettingPositionByCodeClampsAndReportsOnlyRealChanges)
{
    // The number of reports depends on the clamped value, not the requested one: 61 is a change
    // when coming from 30, but none when the dial already stands at 60.
    const ClampCase cases[] = {
        {1, 30, 30, 1},   // inside the range
        {1, 1, 1, 0},     // the same value: nothing happens
        {1, 0, 1, 0},     // below Min at Min: clamped to the same value
        {1, -1000, 1, 0}, //
        {30, 0, 1, 1},    // below Min: clamped to Min
        {30, 61, 60, 1},  // above Max: clamped to Max
        {60, 61, 60, 0},  // above Max at Max: no change
        {60, 60, 60, 0},  //
        {2, 1, 1, 1},     // one step down to Min
    };
    for (const ClampCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "from " << c.from << " set " << c.set);
        dial->setPosition(c.from);
        // Moving to the starting position may itself have been reported, so the counters are
        // cleared only after it.
        changes = 0;
        seen.clear();
        dial->setPosition(c.set);
        EXPECT_EQ(dial->Position(), c.expected);
        EXPECT_EQ(changes, c.changes);
        // The handler raises changes and fills seen together, so one change means front() exists.
        if (c.changes == 1) {
            EXPECT_EQ(seen.front(), c.expected); // the handler already sees the new value
        }
    }
}

// A range that would put Min above Max is refused with an exception that reaches the caller,
// before Min, Max or the position is touched.
TEST_F(DialFixture, MinAboveMaxIsAnErrorAndChangesNothing)
{
    dial->setPosition(20);
    changes = 0;
    EXPECT_THROW(dial->setMin(61), std::invalid_argument);
    EXPECT_THROW(dial->setMax(0), std::invalid_argument);
    EXPECT_THROW(dial->setRange(10, 9), std::invalid_argument);
    EXPECT_EQ(dial->Min(), 1);
    EXPECT_EQ(dial->Max(), 60);
    EXPECT_EQ(dial->Position(), 20);
    EXPECT_EQ(changes, 0);

    // The position 20 now lies below the range and is clamped up to 60, with one report.
    dial->setMin(60); // Min equal to Max is a valid one-value range
    EXPECT_EQ(dial->Position(), 60);
    EXPECT_EQ(changes, 1);
}

TEST_F(DialFixture, NarrowingTheRangeClampsThePositionAndReportsIt)
{
    dial->setPosition(50);
    changes = 0;
    dial->setMax(40);
    EXPECT_EQ(dial->Position(), 40);
    EXPECT_EQ(changes, 1);
    dial->setMax(45); // widening does not move it
    EXPECT_EQ(dial->Position(), 40);
    EXPECT_EQ(changes, 1);
    // 40 lies within 3..1600, so nothing is reported. The next range starts at 100 and moves the
    // position up to it, which brings the total to 2.
    dial->setRange(3, 1600);
    EXPECT_EQ(dial->Position(), 40);
    dial->setRange(100, 1600);
    EXPECT_EQ(dial->Position(), 100);
    EXPECT_EQ(changes, 2);
}

// Arrow keys move by 1, page keys by 5, and Home and End go to the limits. Steps past a limit are
// cut off: 58 + 5 = 63 becomes 60, and 3 - 5 = -2 becomes 1.
TEST_F(DialFixture, KeysTurnTheDialWithinItsRange)
{
    struct KeyCase {
        int from;
        Qt::Key key;
        int expected;
    };
    const KeyCase cases[] = {
        {30, Qt::Key_Up, 31},     {30, Qt::Key_Right, 31},    {30, Qt::Key_Down, 29},   {30, Qt::Key_Left, 29},
        {30, Qt::Key_PageUp, 35}, {30, Qt::Key_PageDown, 25}, {30, Qt::Key_Home, 1},    {30, Qt::Key_End, 60},
        {60, Qt::Key_Up, 60},     {1, Qt::Key_Down, 1},       {58, Qt::Key_PageUp, 60}, {3, Qt::Key_PageDown, 1},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "from " << c.from << " key " << c.key);
        dial->setPosition(c.from);
        changes = 0;
        QTest::keyClick(dial, c.key);
        EXPECT_EQ(dial->Position(), c.expected);
        // A page step of five positions is still a single report, and a key pressed at the limit
        // gives none.
        EXPECT_EQ(changes, c.expected != c.from ? 1 : 0);
    }
}

TEST_F(DialFixture, PressingTheMouseTurnsThePointerTowardsIt)
{
    for (int target : {1, 60, 30, 15, 45}) {
        SCOPED_TRACE(target);
        QTest::mouseClick(dial, Qt::LeftButton, Qt::NoModifier, pointFor(target));
        // pointFor rounds to whole pixels, which can shift the angle enough to give the
        // neighbouring position.
        EXPECT_NEAR(dial->Position(), target, 1);
    }
    // Straight below the centre lies the gap between the ends; a press there picks the nearer end.
    const QPoint centre(dial->width() / 2, dial->height() / 2);
    // Three pixels left of the vertical and 30 below the centre: the end of the scale on the lower
    // left is Min, and the one on the lower right is Max.
    QTest::mouseClick(dial, Qt::LeftButton, Qt::NoModifier, centre + QPoint(-3, 30));
    EXPECT_EQ(dial->Position(), 1);
    QTest::mouseClick(dial, Qt::LeftButton, Qt::NoModifier, centre + QPoint(3, 30));
    EXPECT_EQ(dial->Position(), 60);
}

TEST_F(DialFixture, DraggingFollowsTheMouseAndARepeatedPositionIsNotReported)
{
    dial->setPosition(1);
    changes = 0;
    QTest::mousePress(dial, Qt::LeftButton, Qt::NoModifier, pointFor(10));
    // Taken after the press, because the press already turns the dial and may report it.
    const int afterPress = changes;
    QTest::mouseMove(dial, pointFor(10));
    EXPECT_EQ(changes, afterPress); // same place, same position
    QTest::mouseMove(dial, pointFor(50));
    QTest::mouseRelease(dial, Qt::LeftButton, Qt::NoModifier, pointFor(50));
    EXPECT_NEAR(dial->Position(), 50, 1);
    // The move from about 10 to about 50 is one report, with no positions in between, and
    // releasing at the same point adds none.
    EXPECT_EQ(changes, afterPress + 1);
}

// Qt reports 120 units for one notch of an ordinary wheel, so 240 is two steps, 30 to 32, and -120
// is one step back to 31.
TEST_F(DialFixture, TheWheelStepsOnePositionPerNotch)
{
    dial->setPosition(30);
    const QPointF at(dial->width() / 2.0, dial->height() / 2.0);
    QWheelEvent up(at, dial->mapToGlobal(at), QPoint(), QPoint(0, 240), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                   false);
    // sendEvent delivers the event before it returns, so the event can live on the stack and the
    // position can be read at once.
    QApplication::sendEvent(dial, &up);
    EXPECT_EQ(dial->Position(), 32);
    QWheelEvent down(at, dial->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                     Qt::NoScrollPhase, false);
    QApplication::sendEvent(dial, &down);
    EXPECT_EQ(dial->Position(), 31);
}

// The position is stored before the handler runs, so an error there is shown but does not undo it.
TEST_F(DialFixture, AnErrorInOnChangeIsShownAndTheNewPositionStays)
{
    MessageBoxRecorder boxes;
    // Replaces the fixture's handler, so changes and seen stay as they are here.
    dial->OnChange = [](QObject*) { throw std::runtime_error("dial handler failed"); };
    dial->setPosition(10);
    EXPECT_EQ(dial->Position(), 10);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, "dial handler failed");
}

TEST_F(DialFixture, ThePointerIsDrawnTowardsThePosition)
{
    window.show();
    // Halfway from the centre to the rim in the direction of Max: the pointer is expected to cover
    // this pixel at 60 and to be elsewhere at 1, so the two images must differ there.
    const QPoint halfwayToMax = (pointFor(60) + QPoint(dial->width() / 2, dial->height() / 2)) / 2;
    dial->setPosition(1);
    const QImage atMin = dial->grab().toImage();
    dial->setPosition(60);
    const QImage atMax = dial->grab().toImage();
    EXPECT_NE(atMin.pixelColor(halfwayToMax), atMax.pixelColor(halfwayToMax));
    // Outside the knob and its ticks the parent's background is left alone.
    EXPECT_EQ(atMin.pixelColor(0, 0), atMax.pixelColor(0, 0));
}
