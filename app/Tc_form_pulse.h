#pragma once
// Tc_form_pulse: the window of one tone channel, which also carries the channel's synthesis.
//
// The main window creates it (owner) while the output is open. Creation takes an input stream
// from the mixer, sets the channel up from the controls' initial values (setUpChannel, which the
// renderer runs too) and, as its last step,
// lists the window in the main window's channel list; from then on the output notification
// thread calls feedSine once per played chunk. Destruction unlists the window first (waiting
// for a running feedSine) and only then gives the stream back to the mixer.
//
// Closing by the user fades the channel out: the target amplitude drops to 0, the window hides
// at once, and 300 ms later, while the synthesis keeps ramping down, it is freed. The wait is a
// timer of the window, so the UI stays live and a window that its owner destroys meanwhile
// (closing the output) is never freed a second time.
//
// The random walk of the frequency runs on the output notification thread; it hands each new
// dial position to the UI thread through one atomic slot and a wake-up that allocates nothing
// (an eventfd the window's socket notifier watches; the notifier goes with the window). All
// controls and handlers are UI-thread only.

#include "audio/ChannelSetup.h"
#include "audio/ToneSynth.h"
#include "platform/WakeSignal.h"
#include "toolkit/TButton.h"
#include "toolkit/TCheckBox.h"
#include "toolkit/TEdit.h"
#include "toolkit/TForm.h"
#include "toolkit/TJvDialButton.h"
#include "toolkit/TLabel.h"
#include "toolkit/TRadioButton.h"
#include "toolkit/TSpeedButton.h"
#include "toolkit/TUpDown.h"

#include <atomic>
#include <cstdint>
#include <string>

class QSocketNotifier;
class QTimer;
class Tc_pg_main;

class Tc_form_pulse : public TForm, public ToneSynth, private FrequencyDialLink {
public:
    /// How long a closing channel keeps sounding (fading) before the window is freed.
    static constexpr int fadeOutMs = 300;

    explicit Tc_form_pulse(Tc_pg_main* mainForm);
    ~Tc_form_pulse() override;

    // Controls, in the window's order.
    TJvDialButton* c_trackBar_dial;
    TLabel* c_label_volume;
    TJvDialButton* c_trackBar_period_dial;
    TLabel* Label1; // "Phase": names the phase edit
    TEdit* c_edit_phase;
    TUpDown* UpDown1; // arrows beside the phase edit: step its text by 1 within 0..360
    TLabel* c_label_period;
    TCheckBox* c_checkBox_random;
    TSpeedButton* SpeedButton2; // left arrow under the frequency dial: runs SpeedButton2Click
    TSpeedButton* SpeedButton1; // right arrow under the frequency dial: runs SpeedButton1Click
    TRadioButton* c_rb_sine;
    TRadioButton* c_rb_tr;
    TRadioButton* c_rb_sq;
    TRadioButton* RadioButton1; // "Weißes Rauschen": white noise (Tag 4), runs pulseTypeChange
    TCheckBox* c_checkBox_distort;
    TCheckBox* c_checkBox_vibrate;
    TButton* Button1; // "Schliessen": runs Button1Click

    /// True from the user's close until the window is freed.
    bool isFadingOut() const { return f_fadingOut; }

    // Handlers.
    void formCreate(QObject* sender);
    void formClose(QObject* sender, TCloseAction& action);
    void formDestroy(QObject* sender);
    void c_trackBar_dialChange(QObject* sender);
    void c_trackBar_period_dialChange(QObject* sender);
    void SpeedButton2Click(QObject* sender); // frequency dial one position down (12.25 Hz)
    void SpeedButton1Click(QObject* sender); // frequency dial one position up (12.25 Hz)
    void c_edit_phaseChange(QObject* sender);
    void pulseTypeChange(QObject* sender);
    void c_checkBox_distortClick(QObject* sender);
    void c_checkBox_vibrateClick(QObject* sender);
    void c_checkBox_randomClick(QObject* sender);
    void Button1Click(QObject* sender); // closes the window: the channel fades out, then is freed

    /// The phase edit's text as whole degrees: blanks around it ignored, a sign allowed;
    /// 0 for anything else (empty, fractions, letters, out of the 32-bit range).
    static int32_t phaseFromText(const std::string& text);

private:
    // FrequencyDialLink, called on the output notification thread.
    int32_t minPosition() const override { return f_dialMin.load(std::memory_order_relaxed); }
    int32_t maxPosition() const override { return f_dialMax.load(std::memory_order_relaxed); }
    int32_t position() const override { return f_dialPosition.load(std::memory_order_relaxed); }
    void requestPosition(int32_t q) override;

    /// The amplitude label from the amplitude dial.
    void showAmplitude();
    /// The frequency label from the step in effect.
    void showFrequency();
    /// The controls' values, as a new channel is set up from them.
    ChannelControls controlValues() const;

    /// UI thread: sets the dial to the position the walk asked for last.
    void applyRequestedPosition();
    /// Mirrors the frequency dial's range and position for the synthesis thread.
    void mirrorFrequencyDial();

    Tc_pg_main* f_main;
    uint32_t f_samplesPerSec = 44100;
    bool f_listed = false;
    bool f_fadingOut = false;

    std::atomic<int32_t> f_dialMin{0};
    std::atomic<int32_t> f_dialMax{0};
    std::atomic<int32_t> f_dialPosition{0};
    std::atomic<int32_t> f_requestedPosition{0};
    /// A request is pending: the wake-up has been given and the UI has not picked it up yet.
    std::atomic<bool> f_requestQueued{false};
    /// Wakes the UI thread for a pending request.
    platform::WakeSignal f_walkWake;
    QSocketNotifier* f_walkNotifier = nullptr;
    /// Only where no eventfd could be had: the UI looks for a pending request every chunk period.
    QTimer* f_walkPoll = nullptr;
};
