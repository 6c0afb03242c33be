// Renders the main window with one channel playing, and that channel's window, into PNG files
// (main-window.png, channel-window.png) in VELMORA_SCREENSHOT_DIR, or in the working folder.
// The pictures document the windows; the test checks only that they were written and that the
// waveform view shows the tone.

#include "app_support.h"

#include <QDir>
#include <QImage>
#include <QPixmap>

#include <cstdlib>
#include <string>

namespace {

using Screenshot = MainWindowFixture;

QString screenshotDir()
{
    const char* dir = std::getenv("VELMORA_SCREENSHOT_DIR");
    return dir != nullptr && *dir != 0 ? QString::fromLocal8Bit(dir) : QDir::currentPath();
}

} // namespace

TEST_F(Screenshot, MainWindowWithAChannelPlayingAndTheChannelWindow)
{
    ASSERT_TRUE(openOutput());
    Tc_form_pulse* pulse = addChannel();
    ASSERT_NE(pulse, nullptr);
    pulse->c_trackBar_dial->setPosition(40);        // 67 %
    pulse->c_trackBar_period_dial->setPosition(33); // 404 Hz: four periods across the view
    pulse->c_rb_sine->click();
    // Let the amplitude ramp up (21333 samples, about half a second) and the view follow.
    ASSERT_TRUE(waitUntil([&] { return pulse->f_volume.load() == pulse->f_newVolume.load(); }, 3000 * appTestSlowdown));
    runEventsFor(400);

    const QImage view = main->c_paintBox_osc->grab().toImage();
    int dotsAwayFromCentre = 0;
    for (int y = 0; y < view.height(); ++y)
        for (int x = 0; x < view.width(); ++x)
            dotsAwayFromCentre += (std::abs(y - 50) > 20 && view.pixelColor(x, y) == QColor(0, 128, 0)) ? 1 : 0;
    EXPECT_GT(dotsAwayFromCentre, 50) << "the view shows the tone";

    const QString dir = screenshotDir();
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString mainFile = dir + "/main-window.png";
    const QString channelFile = dir + "/channel-window.png";
    EXPECT_TRUE(main->grab().save(mainFile));
    EXPECT_TRUE(pulse->grab().save(channelFile));
    EXPECT_EQ(QImage(mainFile).size(), QSize(527, 231));
    EXPECT_EQ(QImage(channelFile).size(), QSize(213, 261));
    std::printf("screenshots: %s, %s\n", qPrintable(mainFile), qPrintable(channelFile));
}
