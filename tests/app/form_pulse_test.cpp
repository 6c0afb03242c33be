// The channel window: its controls and labels, how they drive the synthesis, the random walk's
// hand-over to the UI thread, and the fade-out on close.

#include "app_support.h"

#include "audio/unaWaveMixerDevice.h"

#include <cmath>
#include <string>
#include <vector>

namespace {

using ChannelWindow = MainWindowFixture;

// A channel made while the output is closed: it is listed and has its stream, but nothing
// feeds it, so its synthesis state only changes through the controls.
Tc_form_pulse* quietChannel(Tc_pg_main* main)
{
    return createForm<Tc_form_pulse>(main);
}

} // namespace

// Both labels, the amplitude and the step derive from the start positions of the two dials, so
// changing a default position means working out several of the expected numbers again.
TEST_F(ChannelWindow, ANewChannelShowsItsDefaults)
{
    ASSERT_TRUE(openOutput());
    Tc_form_pulse* pulse = addChannel();
    ASSERT_NE(pulse, nullptr);
    EXPECT_EQ(pulse->Caption(), "Kanal");
    EXPECT_EQ(pulse->ClientWidth(), 213);
    EXPECT_EQ(pulse->ClientHeight(), 261);
    EXPECT_EQ(pulse->BorderStyle(), bsSingle);
    EXPECT_EQ(pulse->minimumSize(), pulse->maximumSize()) << "fixed size";
    EXPECT_TRUE(pulse->DoubleBuffered());

    // Position 1 of 60 is 1.67 percent, rounded to 2. Caption keeps the ampersand that marks the
    // shortcut letter, while DisplayText leaves it out.
    EXPECT_EQ(pulse->c_label_volume->Caption(), "&Amplitude = 2%");
    EXPECT_EQ(pulse->c_label_volume->DisplayText(), "Amplitude = 2%");
    // Position 3 at 12.25 Hz each gives 36.75 Hz, and the label drops the fraction.
    EXPECT_EQ(pulse->c_label_period->Caption(), "Freq. = 36 Hz");
    EXPECT_EQ(pulse->c_edit_phase->Text(), "0");
    EXPECT_TRUE(pulse->c_rb_sine->Checked());
    EXPECT_FALSE(pulse->c_rb_tr->Checked() || pulse->c_rb_sq->Checked() || pulse->RadioButton1->Checked());
    EXPECT_FALSE(pulse->c_checkBox_random->Checked());
    EXPECT_FALSE(pulse->c_checkBox_distort->Checked());
    EXPECT_FALSE(pulse->c_checkBox_vibrate->Checked());

    EXPECT_EQ(pulse->c_trackBar_dial->Position(), 1);
    EXPECT_EQ(pulse->c_trackBar_dial->Max(), 60);
    EXPECT_EQ(pulse->c_trackBar_period_dial->Position(), 3);
    EXPECT_EQ(pulse->c_trackBar_period_dial->Min(), 3);
    EXPECT_EQ(pulse->c_trackBar_period_dial->Max(), 1600);
    // The full dial stands for 32000, so position 1 of 60 gives 533.33, cut to 533.
    EXPECT_EQ(pulse->f_newVolume.load(), 533);
    // One dial position is a step of 0.1, so position 3 gives 0.3. The comparison tolerates the
    // rounding of 0.1 in binary.
    EXPECT_DOUBLE_EQ(pulse->f_stepOriginal.load(), 0.3);
    EXPECT_EQ(pulse->f_phase.load(), 0.0);
    EXPECT_EQ(pulse->f_pulseType.load(), 1);
    // 1764 bytes are 882 samples of 16 bits, which is 20 ms of mono sound at 44100 Hz.
    EXPECT_EQ(pulse->f_chunkSize, 1764u);
    ASSERT_NE(pulse->stream, nullptr);
    EXPECT_EQ(main->mixer->getStream(0), pulse->stream);

    // Each rectangle is left, top, width and height within the parent. A failure names only the
    // control's class, so controls of the same class are told apart by the bounds it prints.
    const std::vector<std::pair<QWidget*, QRect>> places = {
        {pulse->c_trackBar_dial, {8, 27, 89, 89}},
        {pulse->c_trackBar_period_dial, {8, 148, 89, 89}},
        {pulse->c_edit_phase, {105, 27, 40, 21}},
        {pulse->UpDown1, {151, 27, 54, 21}},
        {pulse->c_checkBox_random, {105, 123, 97, 37}},
        {pulse->SpeedButton2, {3, 235, 45, 25}},
        {pulse->SpeedButton1, {72, 235, 33, 25}},
        {pulse->c_rb_sine, {105, 54, 85, 17}},
        {pulse->c_rb_tr, {105, 69, 89, 17}},
        {pulse->c_rb_sq, {105, 84, 89, 17}},
        {pulse->c_checkBox_distort, {105, 166, 81, 17}},
        {pulse->c_checkBox_vibrate, {105, 184, 81, 17}},
        {pulse->Button1, {105, 207, 100, 50}},
    };
    for (const auto& [control, bounds] : places)
        EXPECT_EQ(control->geometry(), bounds) << control->metaObject()->className();
    // "Weißes Rauschen" may widen up to the window's edge when the font is wider than Tahoma.
    EXPECT_EQ(pulse->RadioButton1->pos(), QPoint(105, 100));
    EXPECT_EQ(pulse->RadioButton1->height(), 17);
    // From x = 105 to the client width of 213 there is room for 108 pixels, so the width may lie
    // between 100 and 108.
    EXPECT_GE(pulse->RadioButton1->width(), 100);
    EXPECT_LE(pulse->RadioButton1->x() + pulse->RadioButton1->width(), 213);
    EXPECT_EQ(pulse->c_label_volume->pos(), QPoint(8, 8));
    EXPECT_EQ(pulse->c_label_period->pos(), QPoint(8, 122));
    EXPECT_EQ(pulse->Label1->Caption(), "Phase");
    EXPECT_EQ(pulse->c_checkBox_random->Caption(), "Automatische \u00c4nderung");
    EXPECT_EQ(pulse->RadioButton1->Caption(), "Wei\u00dfes Rauschen");
    EXPECT_EQ(pulse->Button1->Caption(), "Schliessen");
}

// An arrow click moves the dial by one position, and the step and the label follow from the dial.
// The channel is a quiet one, so no audio thread can alter f_step between the click and the check.
TEST_F(ChannelWindow, TheArrowsStepTheFrequencyWithinItsRange)
{
    Tc_form_pulse* pulse = quietChannel(main);
    pulse->SpeedButton1->Click();
    EXPECT_EQ(pulse->c_trackBar_period_dial->Position(), 4);
    EXPECT_DOUBLE_EQ(pulse->f_step.load(), 0.4);
    EXPECT_EQ(pulse->c_label_period->Caption(), "Freq. = 49 Hz");
    // From 4 the first click reaches 3, and the second has to leave the dial there.
    pulse->SpeedButton2->Click();
    pulse->SpeedButton2->Click(); // at Min: nothing
    EXPECT_EQ(pulse->c_trackBar_period_dial->Position(), 3);
    EXPECT_EQ(pulse->c_label_period->Caption(), "Freq. = 36 Hz");
    pulse->c_trackBar_period_dial->setPosition(1600);
    EXPECT_EQ(pulse->c_label_period->Caption(), "Freq. = 19600 Hz");
    pulse->SpeedButton1->Click(); // at Max: nothing
    EXPECT_EQ(pulse->c_trackBar_period_dial->Position(), 1600);
}

// Walks through all 1598 positions, because an error in rounding would show only at some of them.
// Position 5, for example, is 245 / 4 = 61.25 and must read 61.
TEST_F(ChannelWindow, TheFrequencyLabelShowsWholeHertzAtEveryPosition)
{
    Tc_form_pulse* pulse = quietChannel(main);
    for (int position = 3; position <= 1600; ++position) {
        pulse->c_trackBar_period_dial->setPosition(position);
        // 12.25 Hz per position: position * 49 / 4, fraction dropped.
        const std::string expected = "Freq. = " + std::to_string(position * 49 / 4) + " Hz";
        // Stops at the first wrong label, so one mistake in the formula doesn't report hundreds of
        // failures.
        ASSERT_EQ(pulse->c_label_period->Caption(), expected) << position;
    }
}

// The percentage comes from a static function that can be checked with ranges the real dial
// doesn't have, such as a maximum of 40 or 0. The window is then used to check that the dial feeds
// both the label and the target amplitude.
TEST_F(ChannelWindow, TheAmplitudeLabelRoundsToTheNearestPercent)
{
    struct Case {
        int32_t position, max, percent;
    };
    // Halves go to the even neighbour: 2.5 becomes 2, where ordinary rounding up would give 3. A
    // maximum of 0 must give 0 instead of dividing by it, and a negative position counts as 0.
    const Case cases[] = {{1, 60, 2}, {30, 60, 50}, {60, 60, 100}, {3, 40, 8}, // 7.5 -> 8 (even)
                          {1, 40, 2},                                          // 2.5 -> 2 (even)
                          {0, 60, 0}, {5, 0, 0},    {-3, 60, 0},   {59, 60, 98}};
    for (const Case& c : cases)
        EXPECT_EQ(Tc_form_pulse::amplitudePercent(c.position, c.max), c.percent) << c.position << "/" << c.max;

    Tc_form_pulse* pulse = quietChannel(main);
    pulse->c_trackBar_dial->setPosition(30);
    EXPECT_EQ(pulse->c_label_volume->Caption(), "&Amplitude = 50%");
    // Half of the full amplitude of 32000. This is the target that the playing volume moves
    // towards, not the volume in effect.
    EXPECT_EQ(pulse->f_newVolume.load(), 16000);
    pulse->c_trackBar_dial->setPosition(60);
    EXPECT_EQ(pulse->c_label_volume->Caption(), "&Amplitude = 100%");
    EXPECT_EQ(pulse->f_newVolume.load(), 32000);
}

TEST_F(ChannelWindow, ThePhaseEditTakesWholeNumbersOnly)
{
    struct Case {
        const char* text;
        double phase;
    };
    // Spaces around the number and a plus sign are accepted. Text that merely starts with a number
    // is refused as a whole, so "1.5" and "1e2" give 0 and not 1. The row of nines is beyond the
    // range of a 32-bit integer and also gives 0.
    const Case cases[] = {{"90", 90}, {"abc", 0},   {"1.5", 0}, {" 45 ", 45},       {"+12", 12},
                          {"", 0},    {"360", 360}, {"1e2", 0}, {"99999999999", 0}, {"- 5", 0}};
    Tc_form_pulse* pulse = quietChannel(main);
    for (const Case& c : cases) {
        // No case expects 7, so a result of 0 proves that refused text resets the phase and
        // doesn't leave the earlier value in force.
        pulse->c_edit_phase->setText("7"); // a change each time
        pulse->c_edit_phase->setText(c.text);
        EXPECT_EQ(pulse->f_phase.load(), c.phase) << '"' << c.text << '"';
    }
    // The parser itself accepts a negative number; the range of 0 to 360 belongs to the up-down
    // control.
    EXPECT_EQ(Tc_form_pulse::phaseFromText("-30"), -30);
    // The up-down steps the edit's number within 0..360.
    pulse->c_edit_phase->setText("359");
    // The first step reaches 360 and the second must stay there. The phase is checked too, since a
    // step has to reach the synthesis through the edit's text.
    pulse->UpDown1->Step(1);
    pulse->UpDown1->Step(1);
    EXPECT_EQ(pulse->c_edit_phase->Text(), "360");
    EXPECT_EQ(pulse->f_phase.load(), 360.0);
}

// The pulse type is the number the synthesis chooses its waveform by: 1 for c_rb_sine, 2 for
// c_rb_tr, 3 for c_rb_sq and 4 for RadioButton1. A new channel already has 1, so the test starts
// with another button.
TEST_F(ChannelWindow, RadioButtonsAndSwitchesSetTheSynthesis)
{
    Tc_form_pulse* pulse = quietChannel(main);
    pulse->c_rb_sq->click();
    EXPECT_EQ(pulse->f_pulseType.load(), 3);
    pulse->RadioButton1->click();
    EXPECT_EQ(pulse->f_pulseType.load(), 4);
    EXPECT_FALSE(pulse->c_rb_sq->Checked());
    pulse->c_rb_tr->click();
    EXPECT_EQ(pulse->f_pulseType.load(), 2);

    pulse->c_checkBox_distort->click();
    EXPECT_TRUE(pulse->f_doDistort.load());
    pulse->c_checkBox_distort->click();
    EXPECT_FALSE(pulse->f_doDistort.load());
}

TEST_F(ChannelWindow, WobbleOnLowersTheStepAndOffRestoresIt)
{
    Tc_form_pulse* pulse = quietChannel(main);
    pulse->c_trackBar_period_dial->setPosition(900); // step 90
    // Nonzero counters are planted by hand so that the reset at switch-off can be seen. On a quiet
    // channel nothing else would change them in between.
    pulse->f_sdCount.store(4);
    pulse->f_spCount.store(7);
    pulse->c_checkBox_vibrate->click();
    EXPECT_TRUE(pulse->f_doVibrate.load());
    EXPECT_DOUBLE_EQ(pulse->f_step.load(), 90.0 - 5.0 * 1.0); // 5/90 of the nominal step below it
    pulse->c_checkBox_vibrate->click();
    EXPECT_FALSE(pulse->f_doVibrate.load());
    EXPECT_DOUBLE_EQ(pulse->f_step.load(), 90.0);
    EXPECT_EQ(pulse->f_sdCount.load(), 0);
    EXPECT_EQ(pulse->f_spCount.load(), 0);
}

TEST_F(ChannelWindow, TheRandomWalkMovesTheDialOnTheUiThread)
{
    ASSERT_TRUE(openOutput());
    Tc_form_pulse* pulse = addChannel();
    ASSERT_NE(pulse, nullptr);
    pulse->c_trackBar_period_dial->setPosition(800);
    // The start position goes in first so that the first move can be compared with it as well.
    std::vector<int> seen{800};
    bool labelFollows = true;
    // The window's own handler is kept and called from the new one; without it the label and the
    // step would no longer follow the dial.
    const auto oldChange = pulse->c_trackBar_period_dial->OnChange;
    pulse->c_trackBar_period_dial->OnChange = [&, oldChange](QObject* sender) {
        EXPECT_EQ(QThread::currentThread(), pulse->thread());
        // Must come before the label is read, because this call is what updates it.
        oldChange(sender);
        const int position = pulse->c_trackBar_period_dial->Position();
        labelFollows =
            labelFollows && pulse->c_label_period->Caption() == "Freq. = " + std::to_string(position * 49 / 4) + " Hz";
        seen.push_back(position);
    };
    pulse->c_checkBox_random->click();
    EXPECT_TRUE(pulse->f_isRandom.load());
    // Six entries are the start position and five moves.
    ASSERT_TRUE(waitUntil([&] { return seen.size() >= 6; }, 3000 * appTestSlowdown));
    pulse->c_checkBox_random->click();
    EXPECT_FALSE(pulse->f_isRandom.load());
    for (size_t i = 1; i < seen.size(); ++i) {
        // Each move is one walk step (-29..+30) or, when the UI fell behind, the last of several.
        EXPECT_NE(seen[i], seen[i - 1]);
        EXPECT_GE(seen[i], 3);
        EXPECT_LE(seen[i], 1600);
    }
    EXPECT_TRUE(labelFollows);
    // The nominal step must match the place where the walk left the dial, at 0.1 per position.
    EXPECT_DOUBLE_EQ(pulse->f_stepOriginal.load(), pulse->c_trackBar_period_dial->Position() * 0.1);
}

// A close doesn't free the window at once: it hides it, sets the target amplitude to 0 and leaves
// the channel playing until the fade is over. The QPointer turns null when the window is
// destroyed, which is how the test notices the end.
TEST_F(ChannelWindow, ClosingFadesForAboutThreeHundredMillisecondsThenFrees)
{
    ASSERT_TRUE(openOutput());
    QPointer<Tc_form_pulse> pulse = addChannel();
    ASSERT_FALSE(pulse.isNull());
    pulse->c_trackBar_dial->setPosition(60);
    unaAbstractStream* stream = pulse->stream;
    // The volume climbs by 1 per sample, so passing 10000 takes about 227 ms. The fade then starts
    // from a level high enough for its ramp to be measured.
    ASSERT_TRUE(waitUntil([&] { return pulse->f_volume.load() > 10000; }, 2000 * appTestSlowdown));

    // The amplitude in effect when the window unlists itself on its way out.
    int32_t volumeAtRemoval = -1;
    // This hook runs while the window is on its way out, so the pointer is checked before the
    // volume is read.
    main->pulses->onItemBeforeRemove = [&](int32_t) {
        if (!pulse.isNull())
            volumeAtRemoval = pulse->f_volume.load();
    };

    QElapsedTimer clock;
    clock.start();
    pulse->Button1->Click();
    // Read right after the click, before the event loop runs again, so the window still exists for
    // the checks that follow.
    const int32_t volumeAtClose = pulse->f_volume.load();
    EXPECT_TRUE(pulse->isFadingOut());
    EXPECT_EQ(pulse->f_newVolume.load(), 0);
    EXPECT_FALSE(pulse->isVisible());
    EXPECT_EQ(main->pulses->count(), 1) << "still listed and fed while it fades";
    pulse->Close(); // a second close changes nothing
    // The synthesis goes on during the fade, and the ramp takes the volume down.
    EXPECT_TRUE(
        waitUntil([&] { return pulse.isNull() || pulse->f_volume.load() < volumeAtClose; }, 3000 * appTestSlowdown));
    ASSERT_TRUE(waitUntil([&] { return pulse.isNull(); }, 3000 * appTestSlowdown));
    // The hook refers to locals of this test and must not outlive them.
    main->pulses->onItemBeforeRemove = nullptr;
    // The clock started before the click, so it can't read less than the fade itself. The 5 ms
    // allow for a timer that fires slightly early.
    EXPECT_GE(clock.elapsed(), Tc_form_pulse::fadeOutMs - 5);
    // At least one chunk of ramp (882 samples, 1 each) went by before the window was freed.
    EXPECT_GE(volumeAtRemoval, 0);
    // One chunk is 1764 bytes or 882 samples, so the volume must have dropped by at least 882
    // between the click and the removal.
    EXPECT_LE(volumeAtRemoval, volumeAtClose - 882);
    EXPECT_EQ(main->pulses->count(), 0);
    EXPECT_EQ(main->mixer->getStreamCount(), 0);
    EXPECT_EQ(main->mixer->getStream(0), nullptr);
    (void)stream;
}

// Two ways of freeing a window meet here: the end of its fade and the closing of the output. The
// second channel isn't fading, which covers the ordinary case beside it.
TEST_F(ChannelWindow, ClosingTheOutputDuringAFadeFreesTheWindowOnce)
{
    ASSERT_TRUE(openOutput());
    QPointer<Tc_form_pulse> fading = addChannel();
    QPointer<Tc_form_pulse> other = addChannel();
    fading->Button1->Click();
    // Both windows must be gone when this returns; the fading one isn't given the rest of its
    // time.
    main->a_closeDev->Execute();
    EXPECT_TRUE(fading.isNull());
    EXPECT_TRUE(other.isNull());
    // The fade's timer went with the window: nothing runs later.
    runEventsFor(Tc_form_pulse::fadeOutMs + 100);
    EXPECT_EQ(main->pulses->count(), 0);
}

// A listed channel is still being fed, so its stream has to outlast its place in the list. The
// hook runs at the moment of unlisting and notes whether the mixer still holds the one stream.
TEST_F(ChannelWindow, AChannelIsUnlistedBeforeItsStreamGoesBack)
{
    Tc_form_pulse* pulse = quietChannel(main);
    bool listedWhenStreamRemoved = true;
    const int streamsBefore = main->mixer->getStreamCount();
    ASSERT_EQ(streamsBefore, 1);
    ASSERT_EQ(main->pulses->count(), 1);
    // Watch the order through the list's release event.
    main->pulses->onItemBeforeRemove = [&](int32_t) { listedWhenStreamRemoved = main->mixer->getStreamCount() == 1; };
    // Takes effect at once, without the event loop, so the counts can be checked straight away.
    pulse->Free();
    main->pulses->onItemBeforeRemove = nullptr;
    EXPECT_TRUE(listedWhenStreamRemoved) << "the stream was still there when the window was unlisted";
    EXPECT_EQ(main->pulses->count(), 0);
    EXPECT_EQ(main->mixer->getStreamCount(), 0);
}
