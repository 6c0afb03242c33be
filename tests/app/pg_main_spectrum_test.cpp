// The spectrum display in the running main window, on the silent output device: its stored
// settings, its pipe switched with the output, and the spectrum of a played channel.

#include "app_support.h"
#include "dsp_fft_control_support.h"

#include "spectrum/TunadspFFTPipe.h"
#include "spectrum/ui/TunadspFFTControl.h"
#include "spectrum/unaDspFFT.h"

#include <QImage>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using SpectrumMainWindow = MainWindowFixture;

} // namespace

TEST_F(SpectrumMainWindow, DisplayFillsTheFftBoxWithItsStoredSettings)
{
    TunadspFFTControl* fft = main->c_fft_main;
    ASSERT_NE(fft, nullptr);
    EXPECT_EQ(fft->parentWidget(), main->GroupBox1);
    EXPECT_EQ(fft->size(), QSize(193, 101));
    EXPECT_EQ(fft->steps(), 9u);
    EXPECT_EQ(fft->fft()->fft()->windowSize(), 512u);
    EXPECT_EQ(fft->bandColorLow(), 35328u);
    EXPECT_EQ(fft->bandColorMed(), 43520u);
    EXPECT_EQ(fft->bandColorTop(), 48896u);
    EXPECT_EQ(fft->bandColorGrid(), 16777215u);
    EXPECT_FALSE(fft->drawGrid());
    EXPECT_EQ(fft->drawStyle(), unaFFTDraw_Line);
    EXPECT_EQ(fft->interval(), 100u);
    EXPECT_EQ(fft->channel(), 0u);
    EXPECT_EQ(fft->Color(), clBlack);
    EXPECT_EQ(fft->bandWidth(), 1u);
    EXPECT_EQ(fft->bandGap(), 0u);
    // Set when the window was shown.
    EXPECT_EQ(fft->fallback(), 0);
    EXPECT_EQ(fft->fft()->fft()->sampleRate(), 44100);
    EXPECT_EQ(fft->fft()->fft()->bits(), 16);
    EXPECT_EQ(fft->fft()->fft()->channels(), 1);
    EXPECT_FALSE(fft->active());
}

TEST_F(SpectrumMainWindow, DisplayRunsWhileTheOutputIsOpen)
{
    EXPECT_FALSE(main->c_fft_main->active());
    ASSERT_TRUE(openOutput());
    EXPECT_TRUE(main->c_fft_main->active());
    main->a_closeDev->Execute();
    EXPECT_FALSE(main->isOutputOpen());
    EXPECT_FALSE(main->c_fft_main->active());
    ASSERT_TRUE(openOutput());
    EXPECT_TRUE(main->c_fft_main->active());
    // Closing the window closes the output, and with it the display.
    TunadspFFTControl* fft = main->c_fft_main;
    bool canClose = false;
    main->formCloseQuery(main, canClose);
    EXPECT_TRUE(canClose);
    EXPECT_FALSE(fft->active());
}

TEST_F(SpectrumMainWindow, PlayedChannelShowsAtTheBinOfItsFrequency)
{
    ASSERT_TRUE(openOutput());
    Tc_form_pulse* pulse = addChannel();
    ASSERT_NE(pulse, nullptr);
    pulse->c_rb_sine->click();
    pulse->c_trackBar_dial->setPosition(40);
    pulse->c_trackBar_period_dial->setPosition(82); // 82 x 12.25 Hz = 1004.5 Hz
    const double frequencyHz = 44100.0 * pulse->f_step.load() / 360.0;
    ASSERT_NEAR(frequencyHz, 1004.5, 0.01);
    // Bins are 44100 / 512 = 86.13 Hz apart: 1004.5 Hz is bin 11.66, nearest 12.
    const auto expectedBin = static_cast<uint32_t>(std::lround(frequencyHz * 512.0 / 44100.0));
    ASSERT_EQ(expectedBin, 12u);

    // The pipe transforms every 100 ms and each result repaints the display.
    TunadspFFTControl* fft = main->c_fft_main;
    EXPECT_TRUE(
        waitUntil([&] { return fft->ampMax() > 0.001 && loudestBin(*fft) == expectedBin; }, 5000 * appTestSlowdown))
        << "loudest bin " << loudestBin(*fft);

    // The picture: the line peaks in the bin's column at about 5/6 of the height.
    const QImage image = fft->grab().toImage();
    int peakRow = image.height();
    int peakColumn = -1;
    for (int x = 0; x < image.width(); ++x)
        for (int y = 0; y < peakRow; ++y)
            if (image.pixelColor(x, y) == toQColor(fft->bandColorTop())) {
                peakRow = y;
                peakColumn = x;
            }
    EXPECT_EQ(peakColumn, int(expectedBin) - 1);
    EXPECT_NEAR(double(image.height() - peakRow) / image.height(), 0.83, 0.03);
}

TEST_F(SpectrumMainWindow, ClosedOutputLeavesTheLastSpectrumStanding)
{
    ASSERT_TRUE(openOutput());
    Tc_form_pulse* pulse = addChannel();
    ASSERT_NE(pulse, nullptr);
    pulse->c_trackBar_dial->setPosition(40);
    TunadspFFTControl* fft = main->c_fft_main;
    ASSERT_TRUE(waitUntil([&] { return fft->ampMax() > 0.001; }, 5000 * appTestSlowdown));
    main->a_closeDev->Execute();
    ASSERT_FALSE(fft->active());
    // No more transforms: every paint draws the last result again, the same picture.
    const QImage before = fft->grab().toImage();
    runEventsFor(300);
    const QImage after = fft->grab().toImage();
    EXPECT_EQ(before, after);
    int drawn = 0;
    for (int y = 0; y < after.height(); ++y)
        for (int x = 0; x < after.width(); ++x)
            drawn += after.pixelColor(x, y) != QColor(Qt::black) ? 1 : 0;
    EXPECT_GT(drawn, 0) << "the last spectrum stays";
}
