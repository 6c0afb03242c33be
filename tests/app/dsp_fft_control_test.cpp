// The spectrum display: its properties, and what one paint draws for a given FFT result. The
// result comes straight from the control's own FFT object; each paint is drawn into an image of
// the control's size, which is never shown, so no paint of the toolkit comes in between.

#include "app_support.h"
#include "dsp_fft_control_support.h"

#include "platform/process_threads_support.h"
#include "spectrum/TunadspFFTPipe.h"
#include "spectrum/ui/TunadspFFTControl.h"
#include "spectrum/unaDspFFT.h"

#include <QImage>
#include <QPainter>
#include <QWidget>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

constexpr int displayWidth = 193;
constexpr int displayHeight = 101;
constexpr uint32_t windowSize = 512;
constexpr uint32_t sineBin = 12;
// The column where bin 12 is drawn with bandWidth 1 and no gap.
constexpr int sineColumn = int(sineBin) - 1;
// Marks pixels that the paint did not touch.
const QColor untouched(255, 0, 255);

constexpr TColor low = 35328;
constexpr TColor med = 43520;
constexpr TColor top = 48896;

/// One window of 16-bit mono samples: a sine with a whole number of periods (amplitude as a
/// share of full scale), or silence for amplitude 0.
std::vector<int16_t> sineBlock(uint32_t bin, double amplitude)
{
    std::vector<int16_t> block(windowSize);
    for (uint32_t n = 0; n < windowSize; ++n)
        block[n] = static_cast<int16_t>(std::lround(32767.0 * amplitude * std::sin(2.0 * M_PI * bin * n / windowSize)));
    return block;
}

class SpectrumControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        control = std::make_unique<TunadspFFTControl>(nullptr);
        control->resize(displayWidth, displayHeight);
        control->setSteps(9);
        control->setBandColorLow(low);
        control->setBandColorMed(med);
        control->setBandColorTop(top);
        control->fft()->fft()->setFormat(44100, 16, 1);
    }

    /// Runs one transform of block on the control's FFT, as the pipe's timer would.
    void transform(const std::vector<int16_t>& block) { control->fft()->fft()->fft_complex_forward(block.data(), 0); }

    /// One paint into a fresh image (of the control's usual size).
    QImage paint(QSize size = QSize(displayWidth, displayHeight))
    {
        QImage image(size, QImage::Format_RGB32);
        image.fill(untouched);
        QPainter painter(&image);
        control->drawSpectrum(painter);
        return image;
    }

    std::unique_ptr<TunadspFFTControl> control;
};

bool onlyColour(const QImage& image, const QColor& colour)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y) != colour)
                return false;
    return true;
}

/// The topmost row of column x that is not the background, or -1.
int topRow(const QImage& image, int x)
{
    for (int y = 0; y < image.height(); ++y)
        if (image.pixelColor(x, y) != QColor(Qt::black))
            return y;
    return -1;
}

/// y of a level a (relative to the gain) at one, two or three thirds of the bar, as drawn.
int barRow(double a, int thirds)
{
    return static_cast<int>(displayHeight - thirds * (displayHeight / 3.01) * a);
}

} // namespace

TEST_F(SpectrumControl, StartsWithItsInitialProperties)
{
    TunadspFFTControl fresh(nullptr);
    EXPECT_FALSE(fresh.active());
    EXPECT_EQ(fresh.steps(), 8u);
    EXPECT_EQ(fresh.fft()->fft()->windowSize(), 256u);
    EXPECT_EQ(fresh.levels().size(), 256u);
    EXPECT_EQ(fresh.interval(), 100u);
    EXPECT_EQ(fresh.channel(), 0u);
    EXPECT_EQ(fresh.Color(), clBlack);
    EXPECT_EQ(fresh.bandColorLow(), 8421504u);
    EXPECT_EQ(fresh.bandColorMed(), 10526880u);
    EXPECT_EQ(fresh.bandColorTop(), 12632256u);
    EXPECT_EQ(fresh.bandColorGrid(), 16777215u);
    EXPECT_EQ(fresh.bandWidth(), 1u);
    EXPECT_EQ(fresh.bandGap(), 0u);
    EXPECT_TRUE(fresh.drawGrid());
    EXPECT_EQ(fresh.drawStyle(), unaFFTDraw_Solid);
    EXPECT_EQ(fresh.fallback(), 80);
    EXPECT_DOUBLE_EQ(fresh.fallbackDivisor(), 1.8);
    EXPECT_EQ(fresh.size(), QSize(100, 200));
    EXPECT_TRUE(fresh.Opaque());
    EXPECT_EQ(fresh.ampMax(), 0.0);
}

TEST_F(SpectrumControl, PropertiesPassToThePipe)
{
    control->setInterval(40);
    control->setChannel(1);
    EXPECT_EQ(control->fft()->updateInterval(), 40u);
    EXPECT_EQ(control->interval(), 40u);
    EXPECT_EQ(control->fft()->channel(), 1u);
    EXPECT_EQ(control->channel(), 1u);
}

TEST_F(SpectrumControl, FallbackOutsideItsRangeIsIgnored)
{
    struct Case {
        int32_t value;
        int32_t stored;
        double divisor;
    };
    // Each case starts from the previous one's state.
    const Case cases[] = {{50, 50, 1.5}, {100, 50, 1.5}, {-1, 50, 1.5}, {0, 0, 0.0}, {99, 99, 1.99}, {1000, 99, 1.99}};
    for (const Case& c : cases) {
        control->setFallback(c.value);
        EXPECT_EQ(control->fallback(), c.stored) << c.value;
        EXPECT_DOUBLE_EQ(control->fallbackDivisor(), c.divisor) << c.value;
    }
}

TEST_F(SpectrumControl, ShowsOnlyTheBackgroundWithoutAResultToDraw)
{
    // Before any transform: the result is not ready.
    EXPECT_TRUE(onlyColour(paint(), Qt::black));

    // Silence with fallback 0: every level is 0, the line runs along y = h, below the picture.
    for (TunadspFFTDrawStype style : {unaFFTDraw_Solid, unaFFTDraw_Line, unaFFTDraw_Dots}) {
        control->setDrawStyle(style);
        control->setDrawGrid(false);
        control->setFallback(0);
        transform(sineBlock(sineBin, 0.0));
        EXPECT_TRUE(onlyColour(paint(), Qt::black)) << "style " << style;
    }

    // A loud result, but no bin width: nothing is copied or drawn, the gain stays.
    transform(sineBlock(sineBin, 1.0));
    control->setBandWidth(0);
    const double gain = control->ampMax();
    EXPECT_TRUE(onlyColour(paint(), Qt::black));
    EXPECT_EQ(control->ampMax(), gain);
    control->setBandWidth(1);

    // No height: not even the background has a pixel to fill.
    control->resize(displayWidth, 0);
    EXPECT_TRUE(onlyColour(paint(), untouched));
    EXPECT_EQ(control->ampMax(), gain);
}

TEST_F(SpectrumControl, BackgroundFollowsTheColour)
{
    control->setColor(makeColor(0, 0, 80));
    EXPECT_TRUE(onlyColour(paint(), QColor(0, 0, 80)));
}

TEST_F(SpectrumControl, LoudSineStandsAtFiveSixthsOfTheHeightInItsColumn)
{
    control->setDrawStyle(unaFFTDraw_Line);
    control->setDrawGrid(false);
    control->setFallback(0);
    transform(sineBlock(sineBin, 1.0));
    const QImage image = paint();

    EXPECT_EQ(loudestBin(*control), sineBin);
    EXPECT_NEAR(control->levels()[sineBin], 1.0 / 1.2, 1e-6);
    // A full-scale sine has magnitude 1: level log2(6) - 1, and the gain 1.2 times that.
    EXPECT_NEAR(control->ampMax(), 1.2 * (std::log2(6.0) - 1.0), 1e-4);

    const int peakRow = topRow(image, sineColumn);
    EXPECT_EQ(peakRow, barRow(1.0 / 1.2, 3));
    EXPECT_NEAR(double(displayHeight - peakRow) / displayHeight, 0.83, 0.01);
    EXPECT_EQ(image.pixelColor(sineColumn, peakRow), toQColor(top));
    for (int x = 0; x < displayWidth; ++x) {
        // The line climbs to the peak from the left column and falls into the right one.
        if (std::abs(x - sineColumn) > 1) {
            const int row = topRow(image, x);
            EXPECT_TRUE(row == -1 || row >= displayHeight - 2) << "column " << x << " row " << row;
        }
    }
}

TEST_F(SpectrumControl, SilentBinsFallByTheFallbackDivisorAndTheGainDecays)
{
    struct Case {
        int32_t fallback;
        double keep; // share of the level left after one silent paint
    };
    for (const Case& c : {Case{0, 0.0}, Case{50, 1.0 / 1.5}, Case{80, 1.0 / 1.8}}) {
        SetUp();
        control->setFallback(c.fallback);
        transform(sineBlock(sineBin, 1.0));
        paint();
        const double level = control->levels()[sineBin];
        const double gain = control->ampMax();
        transform(sineBlock(sineBin, 0.0));
        paint();
        EXPECT_NEAR(control->levels()[sineBin], level * c.keep, 1e-6) << "fallback " << c.fallback;
        EXPECT_NEAR(control->ampMax(), gain * 0.97, 1e-9) << "fallback " << c.fallback;
    }
}

TEST_F(SpectrumControl, QuieterSineRisesToFullGainAgainOnceTheGainHasDecayed)
{
    control->setFallback(0);
    transform(sineBlock(sineBin, 1.0));
    paint();
    transform(sineBlock(sineBin, 0.25));
    paint();
    const double quietLevel = std::log2(4.0 * 0.25 + 2.0) - 1.0;
    EXPECT_LT(control->levels()[sineBin], 1.0 / 1.2);
    // 0.97 per paint until the loudest bin lifts the gain again.
    for (int i = 0; i < 40; ++i)
        paint();
    EXPECT_NEAR(control->ampMax(), 1.2 * quietLevel, 1e-4);
    EXPECT_NEAR(control->levels()[sineBin], 1.0 / 1.2, 1e-5);
}

TEST_F(SpectrumControl, SolidBarsSplitIntoThreeColoursAndDotsMarkTheSplits)
{
    control->setDrawGrid(false);
    control->setFallback(0);
    transform(sineBlock(sineBin, 0.5));

    control->setDrawStyle(unaFFTDraw_Solid);
    QImage image = paint();
    const double a = control->levels()[sineBin];
    const int yLow = barRow(a, 1);
    const int yMed = barRow(a, 2);
    const int yTop = barRow(a, 3);
    ASSERT_LT(yTop, yMed);
    ASSERT_LT(yMed, yLow);
    for (int y = 0; y < displayHeight; ++y) {
        QColor expected = Qt::black;
        if (y > yTop)
            expected = toQColor(top);
        if (y > yMed)
            expected = toQColor(med);
        if (y > yLow)
            expected = toQColor(low);
        EXPECT_EQ(image.pixelColor(sineColumn, y), expected) << "row " << y;
    }

    control->setDrawStyle(unaFFTDraw_Dots);
    image = paint();
    ASSERT_NEAR(control->levels()[sineBin], a, 1e-6);
    for (int y = 0; y < displayHeight; ++y) {
        QColor expected = Qt::black;
        if (y == yTop)
            expected = toQColor(top);
        if (y == yMed)
            expected = toQColor(med);
        if (y == yLow)
            expected = toQColor(low);
        EXPECT_EQ(image.pixelColor(sineColumn, y), expected) << "row " << y;
    }
}

TEST_F(SpectrumControl, BandWidthAndGapPlaceEveryBin)
{
    control->setDrawStyle(unaFFTDraw_Solid);
    control->setDrawGrid(false);
    control->setFallback(0);
    control->setBandWidth(3);
    control->setBandGap(2);
    transform(sineBlock(5, 1.0));
    const QImage image = paint();
    // Bin 5 covers columns 20..22, the gap 23..24.
    const int peakRow = barRow(1.0 / 1.2, 3) + 1;
    for (int x = 18; x < 26; ++x)
        EXPECT_EQ(topRow(image, x) == peakRow, x >= 20 && x <= 22) << "column " << x;
}

TEST_F(SpectrumControl, LineClimbsTowardABinRightOfTheControl)
{
    control->setDrawStyle(unaFFTDraw_Line);
    control->setDrawGrid(false);
    control->setFallback(0);
    transform(sineBlock(sineBin, 1.0));
    // Bin 12 is drawn in column 11, just right of a control 11 pixels wide.
    control->resize(sineColumn, displayHeight);
    const QImage image = paint(control->size());
    // The segment toward it fills the last column about half way up (Bresenham splits it).
    EXPECT_LT(topRow(image, sineColumn - 1), displayHeight * 2 / 3);
}

TEST_F(SpectrumControl, GridDrawsFrequencyAndLevelLines)
{
    control->setDrawStyle(unaFFTDraw_Line);
    control->setDrawGrid(true);
    control->setFallback(0);
    transform(sineBlock(sineBin, 0.0));
    const QImage image = paint();
    const QColor grid = toQColor(control->bandColorGrid());
    // Horizontal lines at every tenth of the height, the full width.
    for (int i = 0; i < 10; ++i) {
        const int y = i * displayHeight / 10;
        for (int x = 0; x < displayWidth; ++x)
            ASSERT_EQ(image.pixelColor(x, y), grid) << x << "," << y;
    }
    // Vertical lines at every 2 kHz: 2000 Hz lies at 23.2 bins of 86.13 Hz.
    for (int x : {0, 23, 46, 69, 92, 116, 139, 162, 185}) {
        for (int y = 0; y < displayHeight; ++y)
            ASSERT_EQ(image.pixelColor(x, y), grid) << x << "," << y;
    }
    EXPECT_NE(image.pixelColor(24, displayHeight - 2), grid);
}

TEST_F(SpectrumControl, DecibelScaleFollowsThePeakOnlyEverySeventhPaint)
{
    control->setDrawGrid(true);
    control->setFallback(0);
    // Magnitude 0.1: 10 log10 0.1 = -10 dB, which the scale approaches by a third per update.
    transform(sineBlock(sineBin, 0.1));
    QImage previous = paint();
    double shown = control->dbPeak();
    EXPECT_EQ(shown, 0.0);
    for (int n = 2; n <= 21; ++n) {
        const QImage image = paint();
        const bool update = n % 7 == 0;
        if (update) {
            EXPECT_NEAR(control->dbPeak(), shown + (-10.0 - shown) / 3.0, 0.01) << "paint " << n;
            EXPECT_NE(image, previous) << "labels change at paint " << n;
        } else {
            EXPECT_EQ(control->dbPeak(), shown) << "paint " << n;
            EXPECT_EQ(image, previous) << "labels stay at paint " << n;
        }
        shown = control->dbPeak();
        previous = image;
    }
}

// An infinite float sample gives bins whose power is infinite (or not a number). Such a bin
// counts neither for the levels nor for the dB peak: the scale stays finite and follows the
// next finite signal.
TEST_F(SpectrumControl, DecibelScaleIgnoresBinsThatAreNotFinite)
{
    control->setDrawGrid(true);
    control->setFallback(0);
    control->fft()->fft()->setFormat(44100, 32, 1);
    std::vector<float> block(windowSize, 0.0f);
    block[0] = INFINITY;
    control->fft()->fft()->fft_complex_forward(block.data(), 0);
    bool someBinInfinite = false;
    for (uint32_t i = 1; i < windowSize / 2; ++i) {
        const tComplexFloat c = control->fft()->fft()->dataC()[i];
        someBinInfinite = someBinInfinite || std::isinf(double(c.re) * c.re + double(c.im) * c.im);
    }
    ASSERT_TRUE(someBinInfinite);
    for (int n = 1; n <= 14; ++n) {
        paint();
        ASSERT_TRUE(std::isfinite(control->dbPeak())) << "paint " << n;
    }

    control->fft()->fft()->setFormat(44100, 16, 1);
    transform(sineBlock(sineBin, 0.1));
    for (int n = 1; n <= 140; ++n) // 20 updates of the scale
        paint();
    EXPECT_NEAR(control->dbPeak(), -10.0, 0.1) << "the scale follows a -10 dB sine again";
}

TEST_F(SpectrumControl, ChangingStepsRestartsLevelsAndGain)
{
    control->setFallback(80);
    transform(sineBlock(sineBin, 1.0));
    paint();
    ASSERT_GT(control->ampMax(), 0.0);

    control->setSteps(10);
    EXPECT_EQ(control->steps(), 10u);
    EXPECT_EQ(control->fft()->fft()->windowSize(), 1024u);
    EXPECT_EQ(control->levels().size(), 1024u);
    EXPECT_EQ(control->ampMax(), 0.0);
    for (float level : control->levels())
        ASSERT_EQ(level, 0.0f);

    // Back at 512 the old level does not come back by the fallback either.
    control->setSteps(9);
    transform(sineBlock(sineBin, 0.0));
    paint();
    for (float level : control->levels())
        ASSERT_EQ(level, 0.0f);
}

TEST_F(SpectrumControl, ColourSettersStoreTheColour)
{
    control->setBandColorLow(1);
    control->setBandColorMed(2);
    control->setBandColorTop(3);
    control->setBandColorGrid(4);
    EXPECT_EQ(control->bandColorLow(), 1u);
    EXPECT_EQ(control->bandColorMed(), 2u);
    EXPECT_EQ(control->bandColorTop(), 3u);
    EXPECT_EQ(control->bandColorGrid(), 4u);
}

TEST_F(SpectrumControl, ActivePipeRepaintsTheShownControlWithEveryTransform)
{
    QWidget parent;
    parent.resize(300, 200);
    control->setParent(&parent);
    control->show();
    control->setDrawGrid(false);
    control->setFallback(0);
    control->setInterval(20);
    parent.show();

    control->setActive(true);
    EXPECT_TRUE(control->active());
    const std::vector<int16_t> block = sineBlock(sineBin, 1.0);
    // The pipe keeps the latest block; its timer transforms it and the paint shows it.
    EXPECT_TRUE(waitUntil(
        [&] {
            control->fft()->write(block.data(), uint32_t(block.size() * sizeof(int16_t)), nullptr);
            return control->ampMax() > 0.0 && loudestBin(*control) == sineBin;
        },
        5000 * appTestSlowdown));
    control->setActive(false);
    EXPECT_FALSE(control->active());
    control->setParent(nullptr);
}

TEST_F(SpectrumControl, DestroyingAnActiveControlStopsItsPipeFirst)
{
    // Counts the transforms that reached the control, outside it.
    struct CountingControl : TunadspFFTControl {
        CountingControl(QWidget* parent, std::atomic<int>& done) : TunadspFFTControl(parent), done_(done) {}
        void fftDone(TunadspFFTPipe* sender) override
        {
            ++done_;
            TunadspFFTControl::fftDone(sender);
        }
        std::atomic<int>& done_;
    };
    QWidget parent;
    parent.resize(300, 200);
    parent.show();
    const std::vector<int16_t> block = sineBlock(sineBin, 1.0);
    const int threadsBefore = baselineThreadCount("Thread (pooled)");
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::atomic<int> done{0};
        auto* shown = new CountingControl(&parent, done);
        shown->setInterval(1);
        shown->fft()->fft()->setFormat(44100, 16, 1);
        shown->setActive(true);
        shown->fft()->write(block.data(), uint32_t(block.size() * sizeof(int16_t)), nullptr);
        ASSERT_TRUE(waitUntil([&] { return done.load() >= 1 + round % 5; }, 5000 * appTestSlowdown));
        delete shown; // while its pipe's timer runs and repaints are queued
        // The pipe's timer thread has ended: no transform reaches the freed control any more.
        EXPECT_TRUE(
            waitUntil([&] { return processThreadCount("Thread (pooled)") <= threadsBefore; }, 2000 * appTestSlowdown))
            << processThreadCount("Thread (pooled)") << " threads, " << threadsBefore << " before";
    }
    // Repaints still queued for the destroyed controls are dropped.
    runEventsFor(50);
}
