#include "app/Tc_form_pulse.h"

#include "app/Tc_pg_main.h"
#include "audio/ChannelSetup.h"
#include "audio/unaWaveMixerDevice.h"
#include "audio/unaWaveOutDevice.h"
#include "core/unaList.h"

#include <algorithm>
#include <cmath>

#include <QSocketNotifier>
#include <QString>
#include <QTimer>

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

} // namespace

Tc_form_pulse::Tc_form_pulse(Tc_pg_main* mainForm) : TForm(mainForm), ToneSynth(0, nullptr, this), f_main(mainForm)
{
    setCaption("Kanal");
    setBorderStyle(bsSingle);
    setBorderIcons(biSystemMenu | biMinimize);
    setClientSize(213, 261);

    c_trackBar_dial = new TJvDialButton(this);
    c_trackBar_dial->setBounds(8, 27, 89, 89);
    c_trackBar_dial->setRange(1, 60);
    c_trackBar_dial->setPosition(1);
    c_trackBar_dial->setRadius(33);
    c_trackBar_dial->setButtonEdge(5);
    c_trackBar_dial->setTickStyle(tsAuto);

    c_label_volume = new TLabel(this);
    c_label_volume->setBounds(8, 8, 47, 13);
    c_label_volume->setCaption("&Amplitude");
    c_label_volume->setFocusControl(c_trackBar_dial);

    c_trackBar_period_dial = new TJvDialButton(this);
    c_trackBar_period_dial->setBounds(8, 148, 89, 89);
    c_trackBar_period_dial->setRange(3, 1600);
    c_trackBar_period_dial->setPosition(3);
    c_trackBar_period_dial->setRadius(33);
    c_trackBar_period_dial->setButtonEdge(5);
    c_trackBar_period_dial->setTickStyle(tsNone);

    Label1 = new TLabel(this);
    Label1->setBounds(105, 8, 29, 13);
    Label1->setCaption("Phase");

    c_edit_phase = new TEdit(this);
    c_edit_phase->setBounds(105, 27, 40, 21);
    c_edit_phase->setText("0");

    UpDown1 = new TUpDown(this);
    UpDown1->setBounds(151, 27, 54, 21);
    UpDown1->setMin(0);
    UpDown1->setMax(360);
    UpDown1->setIncrement(1);
    UpDown1->setAssociate(c_edit_phase);

    c_label_period = new TLabel(this);
    c_label_period->setBounds(8, 122, 26, 13);
    c_label_period->setCaption("Freq.");

    c_checkBox_random = new TCheckBox(this);
    c_checkBox_random->setBounds(105, 123, 97, 37);
    c_checkBox_random->setWordWrap(true);
    c_checkBox_random->setCaption("Automatische \u00c4nderung");

    SpeedButton2 = new TSpeedButton(this);
    SpeedButton2->setBounds(3, 235, 45, 25);
    SpeedButton2->setFlat(true);
    SpeedButton2->setArrow(Qt::LeftArrow);
    SpeedButton1 = new TSpeedButton(this);
    SpeedButton1->setBounds(72, 235, 33, 25);
    SpeedButton1->setFlat(true);
    SpeedButton1->setArrow(Qt::RightArrow);

    auto makeRadio = [this](int top, int width, int tag, const char* caption) {
        auto* radio = new TRadioButton(this);
        radio->setBounds(105, top, width, 17);
        radio->setTag(tag);
        radio->setCaption(caption);
        radio->OnClick = [this](QObject* sender) { pulseTypeChange(sender); };
        return radio;
    };
    c_rb_sine = makeRadio(54, 85, pulseSine, "Sinus");
    c_rb_sine->setChecked(true);
    c_rb_tr = makeRadio(69, 89, pulseTriangle, "Dreieck");
    c_rb_sq = makeRadio(84, 89, pulseSquare, "Rechteck");
    RadioButton1 = makeRadio(100, 100, pulseNoise, "Wei\u00dfes Rauschen");
    // The longest caption; where the stand-in font is wider than Tahoma it may use the room up
    // to the window's right edge rather than lose its last letters.
    RadioButton1->setWidth(std::clamp(RadioButton1->sizeHint().width(), 100, 213 - 105));

    c_checkBox_distort = new TCheckBox(this);
    c_checkBox_distort->setBounds(105, 166, 81, 17);
    c_checkBox_distort->setCaption("Verzerrer");
    c_checkBox_vibrate = new TCheckBox(this);
    c_checkBox_vibrate->setBounds(105, 184, 81, 17);
    c_checkBox_vibrate->setCaption("Wobbeln");

    Button1 = new TButton(this);
    Button1->setBounds(105, 207, 100, 50);
    Button1->setCaption("Schliessen");

    // Handlers are bound once every control has its initial value, so that setting those
    // values above runs none of them; formCreate applies them in its own order.
    c_trackBar_dial->OnChange = [this](QObject* sender) { c_trackBar_dialChange(sender); };
    c_trackBar_period_dial->OnChange = [this](QObject* sender) { c_trackBar_period_dialChange(sender); };
    c_edit_phase->OnChange = [this](QObject* sender) { c_edit_phaseChange(sender); };
    c_checkBox_random->OnClick = [this](QObject* sender) { c_checkBox_randomClick(sender); };
    SpeedButton2->OnClick = [this](QObject* sender) { SpeedButton2Click(sender); };
    SpeedButton1->OnClick = [this](QObject* sender) { SpeedButton1Click(sender); };
    c_checkBox_distort->OnClick = [this](QObject* sender) { c_checkBox_distortClick(sender); };
    c_checkBox_vibrate->OnClick = [this](QObject* sender) { c_checkBox_vibrateClick(sender); };
    Button1->OnClick = [this](QObject* sender) { Button1Click(sender); };

    if (f_walkWake.valid()) {
        f_walkNotifier = new QSocketNotifier(f_walkWake.fd(), QSocketNotifier::Read, this);
        QObject::connect(f_walkNotifier, &QSocketNotifier::activated, this, [this] { applyRequestedPosition(); });
    } else {
        f_walkPoll = new QTimer(this);
        f_walkPoll->setInterval(20);
        QObject::connect(f_walkPoll, &QTimer::timeout, this, [this] {
            if (f_requestQueued.load(std::memory_order_acquire))
                applyRequestedPosition();
        });
        f_walkPoll->start();
    }

    OnCreate = [this](QObject* sender) { formCreate(sender); };
    OnClose = [this](QObject* sender, TCloseAction& action) { formClose(sender, action); };
    OnDestroy = [this](QObject* sender) { formDestroy(sender); };
}

Tc_form_pulse::~Tc_form_pulse()
{
    // Free runs formDestroy; a plain delete must still never leave the window listed.
    if (f_listed || stream != nullptr)
        formDestroy(this);
}

// --- life ---------------------------------------------------------------------------------------

void Tc_form_pulse::formCreate(QObject*)
{
    unaAbstractStream* channelStream = stream;
    if (f_main->mixer != nullptr)
        channelStream = f_main->mixer->addStream(nullptr);
    uint32_t chunkBytes = f_chunkSize;
    if (f_main->waveOut != nullptr) {
        chunkBytes = f_main->waveOut->chunkSize();
        const WAVEFORMATEX* format = f_main->waveOut->srcFormatExt();
        if (format != nullptr && format->nSamplesPerSec > 0)
            f_samplesPerSec = format->nSamplesPerSec;
    }
    mirrorFrequencyDial();
    setUpChannel(*this, channelStream, chunkBytes, controlValues());
    showAmplitude();
    showFrequency();
    setDoubleBuffered(true);

    // Last: from here on the output notification thread feeds this channel. The list is only
    // briefly held by a feeding thread, so a failed attempt is simply repeated.
    if (f_main->pulses != nullptr) {
        while (f_main->pulses->add(static_cast<void*>(this)) < 0) {
        }
        f_listed = true;
    }
}

void Tc_form_pulse::formClose(QObject*, TCloseAction& action)
{
    action = caNone;
    if (f_fadingOut)
        return;
    f_fadingOut = true;
    fadeOut();
    hide();
    // The timer belongs to this window: when the owner frees the window first (closing the
    // output), the pending free goes with it.
    QTimer::singleShot(fadeOutMs, this, [this] { Release(); });
}

void Tc_form_pulse::formDestroy(QObject*)
{
    // First out of the list (this waits for a feedSine that is running), then the stream back.
    // Removal is repeated until it succeeds: a listed window must never be freed.
    unaList* list = f_main->pulses;
    if (f_listed && list != nullptr) {
        while (!list->removeItem(static_cast<void*>(this), 2)) {
            // A failed removal is a lock timeout, unless the window is no longer listed.
            if (list->lock(true, unaList::listTimeout)) {
                const bool listed = list->indexOf(static_cast<void*>(this)) >= 0;
                list->unlockRO();
                if (!listed)
                    break;
            }
        }
    }
    f_listed = false;
    if (stream != nullptr && f_main->mixer != nullptr)
        f_main->mixer->removeStream(stream);
    stream = nullptr;
}

// --- controls -----------------------------------------------------------------------------------

void Tc_form_pulse::c_trackBar_dialChange(QObject*)
{
    setAmplitudeFromDial(c_trackBar_dial->Position(), c_trackBar_dial->Max());
    showAmplitude();
}

void Tc_form_pulse::c_trackBar_period_dialChange(QObject*)
{
    mirrorFrequencyDial();
    setFrequencyFromDial(c_trackBar_period_dial->Position());
    showFrequency();
}

void Tc_form_pulse::SpeedButton2Click(QObject*)
{
    c_trackBar_period_dial->setPosition(c_trackBar_period_dial->Position() - 1);
}

void Tc_form_pulse::SpeedButton1Click(QObject*)
{
    c_trackBar_period_dial->setPosition(c_trackBar_period_dial->Position() + 1);
}

void Tc_form_pulse::c_edit_phaseChange(QObject*)
{
    setPhase(phaseFromText(c_edit_phase->Text()));
}

void Tc_form_pulse::pulseTypeChange(QObject* sender)
{
    if (auto* radio = dynamic_cast<TRadioButton*>(sender))
        setPulseType(radio->Tag());
}

void Tc_form_pulse::c_checkBox_distortClick(QObject*)
{
    setDistort(c_checkBox_distort->Checked());
}

void Tc_form_pulse::c_checkBox_vibrateClick(QObject*)
{
    setVibrate(c_checkBox_vibrate->Checked());
}

void Tc_form_pulse::c_checkBox_randomClick(QObject*)
{
    setRandom(c_checkBox_random->Checked());
}

void Tc_form_pulse::Button1Click(QObject*)
{
    Close();
}

// --- labels and values -------------------------------------------------------------------------

void Tc_form_pulse::showAmplitude()
{
    const int32_t percent = amplitudePercent(c_trackBar_dial->Position(), c_trackBar_dial->Max());
    c_label_volume->setCaption("&Amplitude = " + std::to_string(percent) + "%");
}

void Tc_form_pulse::showFrequency()
{
    // Whole Hz, the fraction dropped.
    const auto shown = static_cast<int64_t>(std::trunc(double(f_samplesPerSec) * f_step.load(relaxed) / 360.0));
    c_label_period->setCaption("Freq. = " + std::to_string(shown) + " Hz");
}

ChannelControls Tc_form_pulse::controlValues() const
{
    ChannelControls controls;
    controls.amplitudePosition = c_trackBar_dial->Position();
    controls.amplitudeMax = c_trackBar_dial->Max();
    controls.frequencyPosition = c_trackBar_period_dial->Position();
    controls.phaseDegrees = phaseFromText(c_edit_phase->Text());
    for (const TRadioButton* radio : {c_rb_sine, c_rb_tr, c_rb_sq, RadioButton1}) {
        if (radio->Checked())
            controls.waveform = radio->Tag();
    }
    controls.distort = c_checkBox_distort->Checked();
    controls.wobble = c_checkBox_vibrate->Checked();
    controls.walk = c_checkBox_random->Checked();
    return controls;
}

// --- random walk hand-over ----------------------------------------------------------------------

void Tc_form_pulse::requestPosition(int32_t q)
{
    // Output notification thread, allocation-free. The window is listed, so it is alive for this
    // whole call; its notifier, which wakes the UI, is destroyed with it. Only the first request
    // after the UI has picked one up gives the wake-up; later ones just replace the value.
    f_requestedPosition.store(q, relaxed);
    if (!f_requestQueued.exchange(true, std::memory_order_acq_rel))
        f_walkWake.signal();
}

void Tc_form_pulse::applyRequestedPosition()
{
    // Clear the flag before reading the value: a request in between gives a new wake-up.
    f_walkWake.drain();
    if (!f_requestQueued.exchange(false, std::memory_order_acq_rel))
        return;
    c_trackBar_period_dial->setPosition(f_requestedPosition.load(std::memory_order_acquire));
}

void Tc_form_pulse::mirrorFrequencyDial()
{
    f_dialMin.store(c_trackBar_period_dial->Min(), relaxed);
    f_dialMax.store(c_trackBar_period_dial->Max(), relaxed);
    f_dialPosition.store(c_trackBar_period_dial->Position(), relaxed);
}

// --- texts --------------------------------------------------------------------------------------

int32_t Tc_form_pulse::phaseFromText(const std::string& text)
{
    const QString number = QString::fromStdString(text).trimmed();
    if (number.isEmpty())
        return 0;
    for (qsizetype i = 0; i < number.size(); ++i) {
        const QChar c = number[i];
        if (!(c >= u'0' && c <= u'9') && !(i == 0 && (c == u'+' || c == u'-')))
            return 0;
    }
    bool ok = false;
    const int value = number.toInt(&ok, 10);
    return ok ? value : 0;
}
