/*
 * Checks the drawing side of the toolkit: colour and rectangle conversion, what canvas calls leave
 * in the rendered pixels, and which events a control reports. Most tests put their drawing into
 * draw, and render() grabs the box, which runs OnPaint and through it draw on the box's canvas.
 * The resulting image is then read pixel by pixel. Other tests use the canvas outside a paint, ask
 * for a repaint from a worker thread, or derive a control of their own that overrides Paint.
 */
#include "gui_support.h"

#include "toolkit/TGraphicControl.h"
#include "toolkit/TPaintBox.h"

#include <QElapsedTimer>
#include <QImage>
#include <QTest>
#include <QThread>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace {

// A box of the oscilloscope's size whose paint runs a given drawing.
struct PaintFixture : ::testing::Test {
    QWidget window;
    // Owned by window as its Qt parent, so the fixture never deletes it.
    TPaintBox* box = new TPaintBox(&window);
    std::function<void(TCanvas&)> draw;
    int paints = 0;

    void SetUp() override
    {
        window.resize(320, 120);
        // Valid pixels run from 0 to 305 across and 0 to 100 down; the tests below rely on these
        // edges.
        box->setBounds(2, 15, 306, 101);
        box->OnPaint = [this](QObject* sender) {
            EXPECT_EQ(sender, box);
            ++paints;
            // An empty std::function throws when called, and a paint may come before a test has
            // set draw.
            if (draw)
                draw(box->Canvas());
        };
    }

    // grab() paints the widget at once, even while the window is hidden, so draw has run by the
    // time this returns and may capture a test's locals by reference.
    QImage render() { return box->grab().toImage(); }
};

QColor rgb(TColor c)
{
    return toQColor(c);
}

} // namespace

// Red sits in the lowest byte, then green, then blue: makeColor(0x12, 0x34, 0x56) gives 0x563412,
// and 35328 is 0x8A00, a pure green of 0x8A.
TEST(TGraphics, ColoursKeepRedInTheLowByte)
{
    EXPECT_EQ(makeColor(0, 128, 0), 0x008000u);
    EXPECT_EQ(makeColor(0x12, 0x34, 0x56), 0x563412u);
    EXPECT_EQ(toQColor(35328), QColor(0, 0x8A, 0));
    EXPECT_EQ(fromQColor(QColor(1, 2, 3)), makeColor(1, 2, 3));
    // Right and Bottom are exclusive: the width is 205 - 8 = 197 and the height 169 - 51 = 118.
    // QRect::bottom() would give 168 here, so the way back has to work from top plus height to
    // reach 169 again.
    const TRect r{8, 51, 205, 169};
    EXPECT_EQ(r.Width(), 197);
    EXPECT_EQ(r.toQRect(), QRect(8, 51, 197, 118));
    EXPECT_EQ(TRect::fromQRect(r.toQRect()).Bottom, 169);
}

TEST_F(PaintFixture, FillRectAndSinglePixelsReachTheScreen)
{
    draw = [](TCanvas& c) {
        c.setBrushColor(clBlack);
        c.FillRect({0, 0, 527, 231}); // larger than the box: clipped to it
        // The pixels come after the fill, which would otherwise cover them. They touch the first
        // and the last column, so an offset of one in either direction shows.
        c.setPixel(0, 50, clGreen);
        c.setPixel(305, 1, clGreen);
        c.setPixel(305, 99, clGreen);
    };
    const QImage image = render();
    ASSERT_EQ(image.size(), QSize(306, 101));
    EXPECT_EQ(image.pixelColor(0, 50), rgb(clGreen));
    EXPECT_EQ(image.pixelColor(305, 1), rgb(clGreen));
    EXPECT_EQ(image.pixelColor(305, 99), rgb(clGreen));
    EXPECT_EQ(image.pixelColor(1, 50), rgb(clBlack));
    EXPECT_EQ(image.pixelColor(0, 100), rgb(clBlack));
    // Qt decides how often it paints, so only a lower bound is checked.
    EXPECT_GE(paints, 1);
}

TEST_F(PaintFixture, LineToLeavesOutItsEndPointAndMovesThePen)
{
    struct LineCase {
        QPoint from;
        QPoint to;
    };
    // Covers both directions along each axis, a true diagonal, a flat slope running backwards and
    // a steep one, so that stepping along x and along y are both exercised.
    const LineCase cases[] = {
        {{0, 10}, {10, 10}}, {{10, 20}, {0, 20}}, {{5, 0}, {5, 8}},   {{6, 8}, {6, 0}},
        {{20, 0}, {25, 5}},  {{40, 10}, {30, 5}}, {{50, 0}, {52, 9}},
    };
    for (const LineCase& lc : cases) {
        SCOPED_TRACE(testing::Message() << lc.from.x() << "," << lc.from.y() << " -> " << lc.to.x() << ","
                                        << lc.to.y());
        QPoint penAfter;
        draw = [&](TCanvas& c) {
            // Each case starts from a black box, so white pixels can only come from its own line.
            c.setBrushColor(clBlack);
            c.FillRect({0, 0, 306, 101});
            c.setPenColor(clWhite);
            c.MoveTo(lc.from.x(), lc.from.y());
            c.LineTo(lc.to.x(), lc.to.y());
            penAfter = c.PenPos();
        };
        const QImage image = render();
        EXPECT_EQ(image.pixelColor(lc.from), rgb(clWhite));
        EXPECT_EQ(image.pixelColor(lc.to), rgb(clBlack));
        EXPECT_EQ(penAfter, lc.to);
        // Every pixel drawn lies within the line's bounding box, and there is one per step.
        int drawn = 0;
        // A QRect built from two corner points includes both, so sorting the coordinates gives the
        // right box for lines drawn leftwards or upwards too.
        const QRect bounds(QPoint(std::min(lc.from.x(), lc.to.x()), std::min(lc.from.y(), lc.to.y())),
                           QPoint(std::max(lc.from.x(), lc.to.x()), std::max(lc.from.y(), lc.to.y())));
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y) == rgb(clWhite)) {
                    ++drawn;
                    EXPECT_TRUE(bounds.contains(x, y)) << x << "," << y;
                }
        // The longer axis sets the number of steps. From (50,0) to (52,9) it is max(2, 9) = 9
        // pixels; drawing the end point as well would make 10.
        EXPECT_EQ(drawn, std::max(std::abs(lc.to.x() - lc.from.x()), std::abs(lc.to.y() - lc.from.y())));
    }
}

TEST_F(PaintFixture, TextOutWritesInTheFontColour)
{
    draw = [](TCanvas& c) {
        c.setBrushColor(clBlack);
        c.FillRect({0, 0, 306, 101});
        c.setFontColor(clWhite);
        c.TextOut(4, 4, "kHz");
    };
    const QImage image = render();
    // Counts every pixel that is not black, so smoothed glyph edges count too. The low threshold
    // keeps the test independent of the font installed.
    int lit = 0;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 60; ++x)
            lit += image.pixelColor(x, y) != rgb(clBlack) ? 1 : 0;
    EXPECT_GT(lit, 10);
    EXPECT_EQ(image.pixelColor(200, 80), rgb(clBlack)); // far from the text
}

// Without a paint in progress the drawing calls must return without harm, while the canvas state
// still changes: the pen colour is stored, and LineTo moves the pen to (5,5) although it draws
// nothing.
TEST_F(PaintFixture, DrawingOutsideAPaintIsIgnoredButColoursAreKept)
{
    TCanvas& canvas = box->Canvas();
    EXPECT_FALSE(canvas.isPainting());
    canvas.setPenColor(clRed);
    canvas.FillRect({0, 0, 10, 10});
    canvas.LineTo(5, 5);
    EXPECT_EQ(canvas.PenColor(), clRed);
    EXPECT_EQ(canvas.PenPos(), QPoint(5, 5));
}

TEST_F(PaintFixture, OpaqueAndTooltipAreKept)
{
    EXPECT_FALSE(box->Opaque());
    box->setOpaque(true);
    EXPECT_TRUE(box->Opaque());
    box->setHint("Sync. = 10 Hz");
    EXPECT_EQ(box->Hint(), "Sync. = 10 Hz");
    // The hint must also arrive in the tooltip property of QWidget, which is what Qt displays.
    EXPECT_EQ(box->toolTip(), QString("Sync. = 10 Hz"));
}

TEST_F(PaintFixture, InvalidateFromAnotherThreadLeadsToAPaintOnTheUiThread)
{
    // Qt delivers no update paints to a hidden widget, so the window has to be exposed first.
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Lets the paints caused by showing the window settle, so that they are not mistaken for the
    // one the worker asks for.
    QTest::qWait(20);
    // Atomic because a paint on the wrong thread would write it from there. It starts true and
    // stays so if nothing is painted, which is why the paint count is checked as well.
    std::atomic<bool> paintedOnUiThread{true};
    draw = [&](TCanvas&) {
        paintedOnUiThread = paintedOnUiThread && QThread::currentThread() == QCoreApplication::instance()->thread();
    };
    const int before = paints;
    std::thread worker([this] {
        for (int i = 0; i < 5; ++i)
            box->Invalidate();
    });
    // The UI thread blocks here and handles no events, so a paint requested by the worker has to
    // be delivered by the loop below.
    worker.join();
    QElapsedTimer clock;
    clock.start();
    while (paints == before && clock.elapsed() < 5000)
        QTest::qWait(5);
    // Five requests may be merged into one paint, so one more than before is enough.
    EXPECT_GT(paints, before);
    EXPECT_TRUE(paintedOnUiThread);
}

namespace {

// The smallest control with a paint of its own. It sets no brush before filling, so the test sees
// which colour the canvas starts with.
class Swatch : public TGraphicControl {
public:
    using TGraphicControl::TGraphicControl;
    int painted = 0;

protected:
    void Paint() override
    {
        ++painted;
        Canvas().FillRect({0, 0, Width(), Height()}); // in the background colour
    }
};

} // namespace

// Checks the order of the events, not just their presence: the left button gives down, up and
// click, the right button only down and up. Coordinates are relative to the control.
TEST(TGraphicControl, PaintsInItsColourAndReportsMouseAndResize)
{
    QWidget window;
    auto* swatch = new Swatch(&window);
    swatch->setBounds(0, 0, 193, 101);
    swatch->setColor(clBlack);
    EXPECT_EQ(swatch->grab().toImage().pixelColor(100, 50), rgb(clBlack));
    EXPECT_GE(swatch->painted, 1);

    std::vector<std::string> events;
    swatch->OnMouseDown = [&](QObject*, TMouseButton b, Qt::KeyboardModifiers, int x, int y) {
        // The button is written as its number, 0 for left and 1 for right in the expected list.
        events.push_back("down " + std::to_string(b) + " " + std::to_string(x) + "," + std::to_string(y));
    };
    swatch->OnMouseUp = [&](QObject*, TMouseButton, Qt::KeyboardModifiers, int, int) { events.push_back("up"); };
    swatch->OnClick = [&](QObject*) { events.push_back("click"); };
    // Assigned after setBounds, so the list holds only the later change of width.
    swatch->OnResize = [&](QObject*) { events.push_back("resize"); };
    QTest::mouseClick(swatch, Qt::LeftButton, Qt::NoModifier, QPoint(10, 20));
    QTest::mouseClick(swatch, Qt::RightButton, Qt::NoModifier, QPoint(3, 4));
    // Qt holds back resize events while a widget is hidden; showing the window first lets setWidth
    // be reported straight away.
    window.show();
    swatch->setWidth(150);
    EXPECT_EQ(events, (std::vector<std::string>{"down 0 10,20", "up", "click", "down 1 3,4", "up", "resize"}));
}
