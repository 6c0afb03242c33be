#pragma once
// TunadspFFTControl: the spectrum display, a control drawn on its parent.
//
// The control owns an FFT pipe. Whoever plays the audio writes every played block into
// fft()->write; while the control is active the pipe transforms the latest block every
// interval ms on its timer thread and then calls fftDone, which only asks for a repaint. The
// paint, on the UI thread, copies the result under the FFT's lock (shared, 10 ms at most, and
// only once a transform has finished) and draws every bin's level against an automatic gain
// that follows the loudest bin: the loudest bin stands at 1/1.2 of the height, the gain decays
// by 0.97 per paint, and a bin that falls silent drops by the fallback divisor per paint (at
// once with fallback 0). An optional grid adds kHz and dB scales.
//
// Threads: fftDone runs on the pipe's timer thread; everything else, the drawing, the copied
// result and the levels, belongs to the UI thread. steps reallocates the FFT's buffers and the
// control's arrays without a lock, so it is changed only while the control is inactive.
// Destruction stops the pipe's timer before anything else goes, so no fftDone reaches a control
// being destroyed.

#include "spectrum/FFTTypes.h"
#include "spectrum/TunadspFFTPipe.h"
#include "toolkit/TCanvas.h"
#include "toolkit/TGraphicControl.h"
#include "toolkit/TGraphics.h"

#include <cstdint>
#include <vector>

class QPainter;

enum TunadspFFTDrawStype {
    unaFFTDraw_Solid = 0, // bars in three colours, each a third of the bar's height
    unaFFTDraw_Line = 1,  // one line through the tops of the bars, in the top colour
    unaFFTDraw_Dots = 2,  // the three colour boundaries of each bar as single pixels
};

class TunadspFFTControl : public TGraphicControl {
public:
    static constexpr TColor defaultColorLow = 0x808080;
    static constexpr TColor defaultColorMed = 0xA0A0A0;
    static constexpr TColor defaultColorTop = 0xC0C0C0;
    static constexpr TColor defaultColorGrid = 0xFFFFFF;
    /// How long a paint waits for the FFT's lock before it shows the background only.
    static constexpr int32_t copyLockTimeoutMs = 10;

    explicit TunadspFFTControl(QWidget* parent);
    ~TunadspFFTControl() override;

    TunadspFFTControl(const TunadspFFTControl&) = delete;
    TunadspFFTControl& operator=(const TunadspFFTControl&) = delete;

    /// The owned pipe; fft()->fft() is its FFT object.
    TunadspFFTPipe* fft() const { return f_pipe; }

    /// The pipe's state: while active it transforms every interval ms.
    bool active() const;
    void setActive(bool value);
    /// log2 of the FFT window size. Resets the levels and the gain; only while inactive.
    uint32_t steps() const;
    void setSteps(uint32_t value);
    /// The pipe's update interval, ms.
    uint32_t interval() const;
    void setInterval(uint32_t value);
    /// The channel of interleaved audio that is transformed.
    uint32_t channel() const;
    void setChannel(uint32_t value);

    TColor bandColorLow() const { return f_penColor[penLow]; }
    void setBandColorLow(TColor value) { setPenColor(penLow, value); }
    TColor bandColorMed() const { return f_penColor[penMed]; }
    void setBandColorMed(TColor value) { setPenColor(penMed, value); }
    TColor bandColorTop() const { return f_penColor[penTop]; }
    void setBandColorTop(TColor value) { setPenColor(penTop, value); }
    TColor bandColorGrid() const { return f_penColor[penGrid]; }
    void setBandColorGrid(TColor value) { setPenColor(penGrid, value); }

    /// Width of one bin and the gap after it, in pixels.
    uint32_t bandWidth() const { return f_bandWidth; }
    void setBandWidth(uint32_t value) { f_bandWidth = value; }
    uint32_t bandGap() const { return f_bandGap; }
    void setBandGap(uint32_t value) { f_bandGap = value; }
    bool drawGrid() const { return f_drawGrid; }
    void setDrawGrid(bool value) { f_drawGrid = value; }
    TunadspFFTDrawStype drawStyle() const { return f_dstyle; }
    void setDrawStyle(TunadspFFTDrawStype value) { f_dstyle = value; }
    /// 0..99: a silent bin keeps 1/(1 + fallback/100) of its level per paint; 0 clears it at
    /// once. Values outside 0..99 are ignored.
    int32_t fallback() const { return f_fallback; }
    void setFallback(int32_t value);

    /// Paints the whole control onto dc, which must be painting (between begin and end) on a
    /// surface of the control's size. UI thread.
    virtual void drawSpectrum(TCanvas& dc);
    /// The same onto painter, with the control's font.
    void drawSpectrum(QPainter& painter);
    /// The pipe's onFFTDone: asks for a repaint. Pipe's timer thread.
    virtual void fftDone(TunadspFFTPipe* sender);

    // The display state, read-only (UI thread).
    double fallbackDivisor() const { return f_fallbackf; }
    /// The gain: the level drawn at full height.
    double ampMax() const { return f_ampMax; }
    /// Displayed level of every bin relative to the gain (entries 1 .. N/2 - 1 used).
    const std::vector<float>& levels() const { return f_amp; }
    /// Smoothed peak level in dB shown by the grid's scale.
    double dbPeak() const { return f_dbPeak; }

protected:
    void Paint() override;

private:
    enum PenIndex { penLow = 0, penMed = 1, penTop = 2, penGrid = 3 };

    void setPenColor(int index, TColor value);
    /// Copies the FFT's result into f_fftCache; the number of bins M, 0 when there is none.
    uint32_t copyResult(int height);
    void paintGrid(TCanvas& dc, int width, int height, uint32_t bins);
    void updateLevels(uint32_t bins, uint32_t windowSize, double& peak);
    void paintBins(TCanvas& dc, int width, int height, uint32_t bins);
    void paintDbScale(TCanvas& dc, int width, int height, double peak);

    TunadspFFTPipe* f_pipe = nullptr;
    uint32_t f_bandWidth = 1;
    uint32_t f_bandGap = 0;
    int32_t f_fallback = 80;
    double f_fallbackf = 1.8;
    TunadspFFTDrawStype f_dstyle = unaFFTDraw_Solid;
    bool f_drawGrid = true;
    int32_t f_dbUpdate = 0;
    double f_dbPeak = 0.0;
    // The canvas draws solid 1-pixel lines in its pen colour, so a colour is all a pen needs.
    TColor f_penColor[4] = {defaultColorLow, defaultColorMed, defaultColorTop, defaultColorGrid};
    std::vector<tComplexFloat> f_fftCache;
    std::vector<float> f_amp;
    double f_ampMax = 0.0;
};
