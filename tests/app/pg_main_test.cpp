// The main window: its controls, the device list, open and close of the output, channels and
// the waveform view, on the silent output device.

#include "app_support.h"

#include "audio/unaWaveMixerDevice.h"
#include "audio/unaWaveOutDevice.h"
#include "platform/MMSystem.h"
#include "platform/process_threads_support.h"

#include <QImage>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using MainWindow = MainWindowFixture;

// One row of the expected layout table. The name serves only as the failure message, so that a
// mismatch inside the loop can be told apart; bounds are in the coordinates of the control's
// parent, as QWidget::geometry() reports them.
struct Placement {
    const char* name;
    QWidget* control;
    QRect bounds;
};

/// Threads of the process apart from the workers of Qt's own thread pool.
int engineThreadCount()
{
    // The string is the name Qt gives its pool threads. It must stay the same as the one passed to
    // baselineThreadCount, or the counts before and after would cover different sets of threads.
    return processThreadCount("Thread (pooled)");
}

// Scans one whole chunk, 882 samples, and returns whether a sample differs from zero. withinLimit
// starts afresh at true on each call, so after polling it speaks only for the last scan. With
// limit 533, the samples 0, 533, -534 give true and withinLimit false.
bool anySampleSet(Tc_pg_main& main, int16_t limit, bool& withinLimit)
{
    bool any = false;
    withinLimit = true;
    for (uint32_t i = 0; i < 882; ++i) {
        // Loaded once, so that both checks below judge the same value even if the mixer's thread
        // stores a new one in between. The scan as a whole is no snapshot: it may mix samples of
        // two chunks.
        const int16_t s = main.f_samples1[i].load();
        any = any || s != 0;
        withinLimit = withinLimit && s >= -limit && s <= limit;
    }
    return any;
}

} // namespace

TEST_F(MainWindow, ControlsCarryTheirCaptionsAndPlaces)
{
    EXPECT_EQ(main->Caption(), "Velmora V1.1");
    EXPECT_EQ(main->ClientWidth(), 527);
    EXPECT_EQ(main->ClientHeight(), 231);
    EXPECT_EQ(main->BorderStyle(), bsSingle);
    EXPECT_EQ(main->minimumSize(), main->maximumSize()) << "fixed size";
    // Compares the whole set, so an additional maximize icon would fail too.
    EXPECT_EQ(main->BorderIcons(), unsigned(biSystemMenu | biMinimize));

    EXPECT_EQ(main->Label1->Caption(), "Ausgang w\u00e4hlen");
    EXPECT_EQ(main->Label1->FocusControl(), main->c_comboBox_device);
    EXPECT_EQ(main->GroupBox1->Caption(), "FFT ");
    EXPECT_EQ(main->GroupBox2->Caption(), "Wellenform ");
    EXPECT_EQ(main->Button4->Caption(), "Ausgang \u00f6ffnen");
    EXPECT_EQ(main->Button5->Caption(), "Ausgang schliessen");
    EXPECT_EQ(main->Button3->Caption(), "Kanal hinzuf\u00fcgen");
    EXPECT_EQ(main->Button1->Caption(), "Info");
    EXPECT_EQ(main->Button2->Caption(), "Beenden");
    EXPECT_TRUE(main->Button4->WordWrap() && main->Button5->WordWrap() && main->Button3->WordWrap());
    EXPECT_EQ(main->Button4->Action(), main->a_openDev);
    EXPECT_EQ(main->Button5->Action(), main->a_closeDev);
    EXPECT_EQ(main->Button3->Action(), main->a_addPulse);
    EXPECT_EQ(main->c_paintBox_osc->Hint(), "Sync. = 10 Hz");
    EXPECT_EQ(main->c_paintBox_osc->size(), QSize(306, 101));
    EXPECT_TRUE(main->c_paintBox_osc->Opaque());
    EXPECT_EQ(main->c_timer_paint->Interval(), 100);
    EXPECT_FALSE(main->c_timer_paint->Enabled());
    EXPECT_EQ(main->c_statusBar_main->PanelCount(), 1);
    EXPECT_EQ(main->c_statusBar_main->PanelWidth(0), 70);
    // The status bar has to end flush with the client height of 231 checked above.
    EXPECT_EQ(main->c_statusBar_main->y() + main->c_statusBar_main->height(), 231);

    // Neighbours in a row keep a gap of 6 pixels: 8 + 73 + 6 = 87 and 87 + 73 + 6 = 166 for the
    // left buttons, 8 + 197 + 6 = 211 for the two group boxes. Changing one width therefore means
    // moving the controls to its right.
    const std::vector<Placement> placements = {
        {"Label1", main->Label1, {12, 8, 79, 13}},
        {"c_comboBox_device", main->c_comboBox_device, {12, 24, 193, 21}},
        {"GroupBox1", main->GroupBox1, {8, 51, 197, 118}},
        {"GroupBox2", main->GroupBox2, {211, 51, 310, 118}},
        {"Button4", main->Button4, {8, 175, 73, 34}},
        {"Button5", main->Button5, {87, 175, 73, 34}},
        {"Button3", main->Button3, {166, 175, 73, 34}},
        {"Button1", main->Button1, {367, 175, 73, 34}},
        {"Button2", main->Button2, {446, 175, 73, 34}},
        {"c_checkBox_saveWav", main->c_checkBox_saveWav, {209, 4, 201, 17}},
        {"c_edit_wav", main->c_edit_wav, {208, 24, 255, 21}},
        {"c_button_browse", main->c_button_browse, {464, 24, 29, 21}},
    };
    for (const Placement& p : placements) {
        // Labels size themselves to their text; only their corner is fixed.
        if (p.control == main->Label1)
            EXPECT_EQ(p.control->pos(), p.bounds.topLeft()) << p.name;
        else
            EXPECT_EQ(p.control->geometry(), p.bounds) << p.name;
    }
    EXPECT_FALSE(main->c_checkBox_saveWav->isVisible());
    EXPECT_FALSE(main->c_edit_wav->isVisible());
    EXPECT_FALSE(main->c_button_browse->isVisible());
}

TEST_F(MainWindow, StartsClosedWithTheDeviceListHeadedByTheMapper)
{
    const uint32_t devices = unaWaveOutDevice::getDeviceCount();
    // One entry more than there are devices, because the mapper comes first. Each entry stores its
    // device number plus 10, so the mapper's -1 becomes 9 and device 0 becomes 10.
    ASSERT_EQ(main->c_comboBox_device->Count(), int(devices) + 1);
    EXPECT_EQ(main->c_comboBox_device->ItemIndex(), 0);
    EXPECT_EQ(main->c_comboBox_device->ItemValue(0), 9); // WAVE_MAPPER + 10
    for (uint32_t id = 0; id < devices; ++id)
        EXPECT_EQ(main->c_comboBox_device->ItemValue(int(id) + 1), int(id) + 10);
    // Each item shows the name the service reports; here the silent device is the only one.
    WAVEOUTCAPS caps{};
    ASSERT_TRUE(unaWaveOutDevice::getCaps(WAVE_MAPPER, caps));
    EXPECT_EQ(main->c_comboBox_device->ItemText(0), QString::fromUtf16(caps.szPname).toStdString());
    EXPECT_FALSE(main->c_comboBox_device->ItemText(0).empty());
    EXPECT_EQ(main->c_comboBox_device->ItemText(1), "Stumm (keine Tonausgabe)");

    EXPECT_TRUE(main->a_openDev->Enabled());
    EXPECT_FALSE(main->a_closeDev->Enabled());
    EXPECT_FALSE(main->a_addPulse->Enabled());
    EXPECT_FALSE(main->Button5->isEnabled());
    EXPECT_FALSE(main->Button3->isEnabled());
    EXPECT_EQ(main->pulses->count(), 0);
    // The view draws 441 samples, 10 ms at 44100 Hz. A chunk of 1764 bytes holds 882 mono samples
    // of 16 bits, 20 ms, so the view covers half a chunk. Output and mixer must agree on the chunk
    // size, since the mixer feeds the output directly.
    EXPECT_EQ(main->f_samplesCount, 441u);
    EXPECT_EQ(main->waveOut->chunkSize(), 1764u);
    EXPECT_EQ(main->mixer->chunkSize(), 1764u);
    EXPECT_EQ(main->mixer->getConsumer(0), main->waveOut);
}

// Goes through open, close and open again, since state left behind by a close shows only at the
// next open: f_noMoreFeed is set after the close and has to be cleared once the output is open
// again.
TEST_F(MainWindow, OpenAndCloseSwitchTheActionsAndTheTimer)
{
    ASSERT_TRUE(openOutput());
    EXPECT_FALSE(main->a_openDev->Enabled());
    EXPECT_TRUE(main->a_addPulse->Enabled());
    EXPECT_TRUE(main->Button5->isEnabled());
    EXPECT_TRUE(main->c_timer_paint->Enabled());
    EXPECT_TRUE(main->waveOut->isOpen());
    EXPECT_TRUE(main->mixer->isOpen());
    EXPECT_FALSE(main->c_edit_wav->isEnabled());

    main->Button5->Click();
    EXPECT_TRUE(main->a_openDev->Enabled());
    EXPECT_FALSE(main->a_closeDev->Enabled());
    EXPECT_FALSE(main->a_addPulse->Enabled());
    EXPECT_FALSE(main->c_timer_paint->Enabled());
    EXPECT_FALSE(main->waveOut->isOpen());
    EXPECT_FALSE(main->mixer->isOpen());
    EXPECT_TRUE(main->f_noMoreFeed.load());
    EXPECT_TRUE(main->c_edit_wav->isEnabled());

    // And again: the devices open a second time.
    ASSERT_TRUE(openOutput());
    EXPECT_FALSE(main->f_noMoreFeed.load());
}

TEST_F(MainWindow, AnOpenTheDeviceRefusesShowsItsErrorAndStaysClosed)
{
    // Has to exist before the click, because the error box appears within the click and is checked
    // right after it.
    MessageBoxRecorder boxes;
    // A device number the service does not have.
    const int missingId = int(unaWaveOutDevice::getDeviceCount()) + 40;
    // Only the stored value of the selected entry changes, not its text. With one device,
    // missingId is 41 and the entry holds 51.
    main->c_comboBox_device->setItemData(0, missingId + 10);

    main->Button4->Click();
    // Fatal on purpose: the checks below index the first box.
    ASSERT_EQ(boxes.boxes.size(), 1u);
    const std::string expected =
        "Error while opening waveOut device: \r\n" + unaWaveOutDevice::getErrorText(MMSYSERR_BADDEVICEID);
    EXPECT_EQ(boxes.boxes[0].text, expected);
    // rfind with position 0 can match only at the start, so this is a prefix test. It pins the
    // error number 2 in the text, which the comparison above could not do, as both of its sides
    // use getErrorText.
    EXPECT_EQ(expected.rfind("Error while opening waveOut device: \r\n2 (", 0), 0u) << expected;
    EXPECT_EQ(boxes.boxes[0].caption, velmoraApplicationTitle);
    EXPECT_EQ(boxes.boxes[0].icon, mbiError);

    // A refused open must leave everything as before it, the mixer included, or the second attempt
    // at the end would start from a half-open state.
    EXPECT_TRUE(main->a_openDev->Enabled());
    EXPECT_FALSE(main->a_closeDev->Enabled());
    EXPECT_FALSE(main->a_addPulse->Enabled());
    EXPECT_FALSE(main->waveOut->isOpen());
    EXPECT_FALSE(main->mixer->isOpen());
    EXPECT_FALSE(main->c_timer_paint->Enabled());

    // The user picks a good device and tries again.
    main->c_comboBox_device->setItemData(0, 9);
    ASSERT_TRUE(openOutput());
}

// Checks for silence first, while the mixer already runs without a channel; otherwise a non-zero
// sample later would not prove that it came from the channel.
TEST_F(MainWindow, AChannelsSignalReachesTheWaveformBufferWithinOneSecond)
{
    ASSERT_TRUE(openOutput());
    bool any = false;
    for (uint32_t i = 0; i < 882; ++i)
        any = any || main->f_samples1[i].load() != 0;
    EXPECT_FALSE(any) << "the capture buffer starts silent";

    ASSERT_NE(addChannel(), nullptr);
    bool withinAmplitude = true;
    // Polling stops at the first scan that finds a signal, and withinAmplitude keeps the verdict
    // of that scan. The limit 533 equals one of the dial's 60 steps: 32000 / 60 = 533.3.
    EXPECT_TRUE(waitUntil([&] { return anySampleSet(*main, 533, withinAmplitude); }, 1000 * appTestSlowdown));
    // The default channel is a sine of at most 533.
    EXPECT_TRUE(withinAmplitude);
}

TEST_F(MainWindow, ChannelsLineUpBelowTheMainWindow)
{
    ASSERT_TRUE(openOutput());
    main->move(100, 50);
    // QPointer turns null when its window is destroyed, so a channel that vanished is reported
    // instead of being dereferenced.
    std::vector<QPointer<Tc_form_pulse>> channels;
    for (int k = 0; k < 3; ++k)
        channels.push_back(addChannel());
    for (int k = 0; k < 3; ++k) {
        ASSERT_FALSE(channels[k].isNull());
        EXPECT_EQ(main->pulseAt(k), channels[k].data());
        // Each window stands 219 pixels further right and one pixel lower than the one before.
        // With the main window at x = 100, the third channel is expected at 100 + 2 * 219 = 538.
        EXPECT_EQ(channels[k]->Left(), main->Left() + 219 * k) << k;
        EXPECT_EQ(channels[k]->Top(), main->Top() + main->Height() + k) << k;
        EXPECT_TRUE(channels[k]->isVisible());
        EXPECT_FALSE(channels[k]->isModal());
        EXPECT_EQ(channels[k]->Owner(), main.data());
    }
}

// A channel window that fades out is hidden at once; the next window takes the place after
// the visible ones, and one added after the fade is over goes next to it, not on top of it.
TEST_F(MainWindow, ChannelsArePlacedByTheVisibleWindowsWhileOneFadesOut)
{
    ASSERT_TRUE(openOutput());
    main->move(100, 50);
    QPointer<Tc_form_pulse> first = addChannel();
    QPointer<Tc_form_pulse> closing = addChannel();
    closing->Button1->Click();
    ASSERT_TRUE(closing->isFadingOut());
    ASSERT_FALSE(closing->isVisible());
    ASSERT_EQ(main->pulses->count(), 2) << "still listed while it fades";

    QPointer<Tc_form_pulse> during = addChannel();
    ASSERT_FALSE(during.isNull());
    // Only the first channel is visible, so the new one takes slot 1, although the list already
    // holds two.
    EXPECT_EQ(during->Left(), main->Left() + 219);
    EXPECT_EQ(during->Top(), main->Top() + main->Height() + 1);

    // The fading window is destroyed later, from the event loop, so the test has to wait for its
    // pointer to turn null.
    ASSERT_TRUE(waitUntil([&] { return closing.isNull(); }, 3000 * appTestSlowdown));
    QPointer<Tc_form_pulse> after = addChannel();
    ASSERT_FALSE(after.isNull());
    // Two windows are visible now, hence slot 2. Placing by the length of the list would give slot
    // 2 both during the fade (first, closing) and after it (first, during), putting the last two
    // windows on top of each other.
    EXPECT_EQ(after->Left(), main->Left() + 2 * 219);
    EXPECT_EQ(after->Top(), main->Top() + main->Height() + 2);
    EXPECT_NE(after->Left(), during->Left()) << "not on top of the window added during the fade";
    EXPECT_EQ(first->Left(), main->Left());
}

TEST_F(MainWindow, ClosingTheOutputDestroysEveryChannelAtOnce)
{
    ASSERT_TRUE(openOutput());
    std::vector<QPointer<Tc_form_pulse>> channels;
    for (int k = 0; k < 3; ++k)
        channels.push_back(addChannel());
    ASSERT_EQ(main->pulses->count(), 3);
    ASSERT_EQ(main->mixer->getStreamCount(), 3);
    // Let them play a little, so that the close meets running synthesis.
    runEventsFor(200);

    // No events are processed between this call and the checks, so a deferred deletion would be
    // caught: the channels have to be gone when Execute returns.
    main->a_closeDev->Execute();
    for (const auto& channel : channels)
        EXPECT_TRUE(channel.isNull()) << "destroyed within the close, without a fade";
    EXPECT_EQ(main->pulses->count(), 0);
    EXPECT_EQ(main->mixer->getStreamCount(), 0);
    EXPECT_FALSE(main->waveOut->isOpen());
}

TEST_F(MainWindow, ClosingTheMainWindowClosesTheOutputFirst)
{
    ASSERT_TRUE(openOutput());
    QPointer<Tc_form_pulse> a = addChannel();
    QPointer<Tc_form_pulse> b = addChannel();
    runEventsFor(100);
    // Registered for the click only and taken back right after it, so that the application keeps
    // no pointer to the form that is freed at the end.
    TApplication::setMainForm(main);
    main->Button2->Click(); // "Beenden"
    TApplication::setMainForm(nullptr);
    EXPECT_TRUE(a.isNull());
    EXPECT_TRUE(b.isNull());
    EXPECT_FALSE(main->waveOut->isOpen());
    EXPECT_FALSE(main->mixer->isOpen());
    // Closing only hides the window; the object still exists, which is why the checks can use it
    // and the test frees it itself.
    EXPECT_FALSE(main->isVisible());
    main->Free();
}

TEST_F(MainWindow, FreeingTheWindowWhileOpenStopsEverything)
{
    // Without a close query (the window freed directly), the output is still closed first: the
    // channel windows go, and every thread the open started (output, mixer timer and device
    // loops, the spectrum's timer) ends.
    const int threadsBefore = baselineThreadCount("Thread (pooled)");
    ASSERT_TRUE(openOutput());
    QPointer<Tc_form_pulse> a = addChannel();
    QPointer<Tc_form_pulse> b = addChannel();
    bool withinAmplitude = true;
    // Waits for real samples, so that the window is freed while the audio threads are at work and
    // not while they are still starting.
    ASSERT_TRUE(waitUntil([&] { return anySampleSet(*main, 533, withinAmplitude); }, 2000 * appTestSlowdown))
        << "the channels play";
    // Shows that the count notices the threads of an open output; without this the final
    // comparison could pass without proving anything.
    EXPECT_GT(engineThreadCount(), threadsBefore);
    main->Free();
    EXPECT_TRUE(main.isNull());
    EXPECT_TRUE(a.isNull());
    EXPECT_TRUE(b.isNull());
    // Polled, because a thread may stay in the process count for a moment after it has finished.
    // The comparison is <=, as a thread counted earlier may have ended on its own.
    EXPECT_TRUE(waitUntil([&] { return engineThreadCount() <= threadsBefore; }, 2000 * appTestSlowdown))
        << engineThreadCount() << " threads, " << threadsBefore << " before the open";
}

TEST_F(MainWindow, TheInformationBoxShowsTheTerms)
{
    MessageBoxRecorder boxes;
    main->Button1->Click();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].caption, "Information");
    EXPECT_EQ(boxes.boxes[0].icon, mbiInformation);
    // Looks only for an empty line between paragraphs, so the wording of the text may change
    // freely.
    EXPECT_NE(boxes.boxes[0].text.find("\r\r"), std::string::npos);
}

TEST_F(MainWindow, TheWaveformViewStartsAsADottedCentreLineOnBlack)
{
    const QImage image = main->c_paintBox_osc->grab().toImage();
    // Fatal, since the pixel counts below hold only for this size: 101 rows put the centre line at
    // row 50.
    ASSERT_EQ(image.size(), QSize(306, 101));
    const QColor green(0, 128, 0);
    int greenOnCentre = 0;
    int other = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (y == 50 && c == green)
                ++greenOnCentre;
            else if (c != Qt::black)
                ++other;
        }
    EXPECT_EQ(greenOnCentre, 306); // 441 dots, 0.694 pixels apart, cover every column
    EXPECT_EQ(other, 0);
}

// The output stays closed, so nothing overwrites the samples stored here before the picture is
// taken.
TEST_F(MainWindow, TheWaveformViewDrawsEachSampleAsOneDot)
{
    // A square wave of +-32000: rows 1 and 99 at height 101.
    for (uint32_t i = 0; i < 441; ++i)
        main->f_samples1[i].store(int16_t((i / 20) % 2 == 0 ? 32000 : -32000));
    // 32000 / 32768 of the 50 rows on either side of the centre is 48.8, about 49, which leads to
    // rows 1 and 99. The wave is high for 221 samples and low for 220; at 0.694 pixels each that
    // is about 153 columns per row, well over the 100 asked for. The empty rows between show that
    // the dots are not joined by lines.
    const QImage image = main->c_paintBox_osc->grab().toImage();
    const QColor green(0, 128, 0);
    for (int y = 0; y < image.height(); ++y) {
        int dots = 0;
        for (int x = 0; x < image.width(); ++x)
            dots += image.pixelColor(x, y) == green ? 1 : 0;
        if (y == 1 || y == 99)
            EXPECT_GT(dots, 100) << y;
        else
            EXPECT_EQ(dots, 0) << y;
    }
    // Only f_samples1 was filled, so the value here shows that painting copies the samples over,
    // and the busy flag must be down again afterwards or it would still mark a paint in progress.
    EXPECT_EQ(main->f_samples2[0], 32000);
    EXPECT_FALSE(main->f_paintBusy);
}

TEST_F(MainWindow, AfterACloseTheViewKeepsTheLastChunk)
{
    ASSERT_TRUE(openOutput());
    addChannel()->c_trackBar_dial->setPosition(60);
    bool withinLimit = true;
    // Here the limit only satisfies the helper's signature; the test waits for a signal and does
    // not check withinLimit.
    ASSERT_TRUE(waitUntil([&] { return anySampleSet(*main, 32000, withinLimit); }, 1000 * appTestSlowdown));
    main->a_closeDev->Execute();
    const QImage last = main->c_paintBox_osc->grab().toImage();
    // Longer than the 100 ms interval of the paint timer, so a timer still running after the close
    // would have fired at least once.
    runEventsFor(150);
    EXPECT_EQ(main->c_paintBox_osc->grab().toImage(), last);
    int dotsOffCentre = 0;
    for (int y = 0; y < last.height(); ++y)
        for (int x = 0; x < last.width(); ++x)
            dotsOffCentre += (y != 50 && last.pixelColor(x, y) == QColor(0, 128, 0)) ? 1 : 0;
    // Guards the comparison above: two flat centre lines would be equal as well, without any chunk
    // having been kept.
    EXPECT_GT(dotsOffCentre, 0);
}
