#include "spectrum/ui/TunadspFFTControl.h"

#include "core/unaObject.h"
#include "spectrum/TunadspFFTPipe.h"
#include "spectrum/unaDspFFT.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>

#include <QPainter>

namespace {

// The gain sits this far above the loudest level, so the loudest bin stands at 1/1.2 of the height.
constexpr double gainHeadroom = 1.2;
// The gain keeps this share of itself per paint while no louder bin lifts it.
constexpr double gainDecay = 0.97;
constexpr double smallestGain = 0.00001;
// Power below this share of N^2 counts as silence.
constexpr double silenceShare = 1e-10;
// The dB scale follows the peak only every seventh paint, smoothed by a third of the change.
constexpr int32_t dbPaintsPerUpdate = 6;
constexpr double dbFloor = -60.0;

int trunc32(double value)
{
    return static_cast<int>(value);
}

} // namespace

TunadspFFTControl::TunadspFFTControl(QWidget* parent) : TGraphicControl(parent)
{
    f_pipe = unaCreate<TunadspFFTPipe>();
    f_pipe->setOnFFTDone([this](TunadspFFTPipe* sender) { fftDone(sender); });
    setColor(clBlack);
    setFallback(80);
    resize(100, 200);
    setOpaque(true);
    setSteps(8);
}

TunadspFFTControl::~TunadspFFTControl()
{
    // Freeing the pipe stops its timer and waits for a tick in progress: after this no fftDone
    // runs, and the rest of the control can go.
    TunadspFFTPipe* pipe = f_pipe;
    f_pipe = nullptr;
    unaFree(pipe);
}

// --- properties ---------------------------------------------------------------------------------

bool TunadspFFTControl::active() const
{
    return f_pipe->active();
}

void TunadspFFTControl::setActive(bool value)
{
    f_pipe->setActive(value);
}

uint32_t TunadspFFTControl::steps() const
{
    return f_pipe->fft()->steps();
}

void TunadspFFTControl::setSteps(uint32_t value)
{
    unaDspFFT* transform = f_pipe->fft();
    transform->setSteps(value);
    const uint32_t n = transform->windowSize();
    f_amp.assign(n, 0.0f);
    f_fftCache.assign(n, tComplexFloat{});
    f_ampMax = 0.0;
}

uint32_t TunadspFFTControl::interval() const
{
    return f_pipe->updateInterval();
}

void TunadspFFTControl::setInterval(uint32_t value)
{
    f_pipe->setUpdateInterval(value);
}

uint32_t TunadspFFTControl::channel() const
{
    return f_pipe->channel();
}

void TunadspFFTControl::setChannel(uint32_t value)
{
    f_pipe->setChannel(value);
}

void TunadspFFTControl::setFallback(int32_t value)
{
    if (value < 0 || value >= 100)
        return;
    f_fallback = value;
    f_fallbackf = value == 0 ? 0.0 : value / 100.0 + 1.0;
}

void TunadspFFTControl::setPenColor(int index, TColor value)
{
    f_penColor[index] = value;
    update();
}

// --- painting -----------------------------------------------------------------------------------

void TunadspFFTControl::fftDone(TunadspFFTPipe*)
{
    Invalidate();
}

void TunadspFFTControl::Paint()
{
    drawSpectrum(Canvas());
}

void TunadspFFTControl::drawSpectrum(QPainter& painter)
{
    TCanvas dc;
    dc.setBrushColor(Color());
    painter.setFont(font());
    dc.begin(&painter, TRect{0, 0, width(), height()});
    drawSpectrum(dc);
    dc.end();
}

void TunadspFFTControl::drawSpectrum(TCanvas& dc)
{
    const int w = width();
    const int h = height();
    dc.setBrushColor(Color());
    dc.FillRect(TRect{0, 0, w, h});

    const uint32_t bins = copyResult(h);
    if (bins == 0)
        return;
    if (f_drawGrid)
        paintGrid(dc, w, h, bins);
    double peak = 0.0;
    updateLevels(bins, static_cast<uint32_t>(f_amp.size()), peak);
    paintBins(dc, w, h, bins);
    if (f_drawGrid)
        paintDbScale(dc, w, h, peak);
}

uint32_t TunadspFFTControl::copyResult(int height)
{
    unaDspFFT* transform = f_pipe->fft();
    if (!transform->acquire(true, copyLockTimeoutMs))
        return 0;
    uint32_t bins = 0;
    const uint32_t n = transform->windowSize();
    // The arrays follow the window size through steps; a size changed behind the control's
    // back is not drawn rather than read past the arrays.
    if (height > 0 && f_bandWidth > 0 && !f_amp.empty() && f_amp.size() == n && transform->fftReady()) {
        bins = n / 2;
        const tComplexFloat* result = transform->dataC();
        std::copy(result + 1, result + bins, f_fftCache.begin() + 1);
    }
    transform->releaseRO();
    return bins;
}

void TunadspFFTControl::paintGrid(TCanvas& dc, int width, int height, uint32_t bins)
{
    dc.setPenColor(f_penColor[penGrid]);
    dc.setFontColor(f_penColor[penGrid]);
    const int32_t nyquist = f_pipe->fft()->sampleRate() / 2;
    const double scale = nyquist / 2000.0;
    const double total = double(f_bandWidth + f_bandGap) * bins;
    for (int32_t i = 0; 2000 * int64_t(i) < nyquist; ++i) {
        const double xAt = i * total / scale;
        if (xAt >= width)
            break; // the lines only move further right
        const int x = trunc32(xAt);
        dc.MoveTo(x, 0);
        dc.LineTo(x, height);
        dc.TextOut(x + 4, 4, i == 0 ? std::string("kHz") : std::to_string(2 * i));
    }
    for (int i = 0; i < 10; ++i) {
        const int y = trunc32(double(i) * height / 10.0);
        dc.MoveTo(0, y);
        dc.LineTo(width, y);
    }
}

void TunadspFFTControl::updateLevels(uint32_t bins, uint32_t windowSize, double& peak)
{
    const double n = windowSize;
    const double threshold = silenceShare * n * n;
    f_ampMax *= gainDecay;
    for (uint32_t i = 1; i < bins; ++i) {
        const double re = f_fftCache[i].re;
        const double im = f_fftCache[i].im;
        const double power = re * re + im * im;
        // A power that is not finite (float input out of range) counts as silence, for the
        // levels and for the peak alike: an infinite peak would turn the dB scale into NaN for
        // good.
        const bool finite = std::isfinite(power);
        // A full-scale sine gives a magnitude of 1.
        const double magnitude = std::sqrt(power) * 2.0 / n;
        if (finite)
            peak = std::max(peak, magnitude);
        if (finite && power > threshold) {
            const double level = std::log2(4.0 * magnitude + 2.0) - 1.0;
            f_amp[i] = static_cast<float>(level);
            if (f_ampMax < gainHeadroom * level)
                f_ampMax = gainHeadroom * level;
        } else if (f_fallbackf > 1.0) {
            // The entry still holds last paint's level relative to the gain.
            f_amp[i] = static_cast<float>(f_amp[i] / f_fallbackf * f_ampMax);
        } else {
            f_amp[i] = 0.0f;
        }
    }
    if (f_ampMax < smallestGain)
        f_ampMax = smallestGain;
    for (uint32_t i = 1; i < bins; ++i)
        f_amp[i] = static_cast<float>(f_amp[i] / f_ampMax);
}

void TunadspFFTControl::paintBins(TCanvas& dc, int width, int height, uint32_t bins)
{
    const double s = height / 3.01;
    const double h = height;
    const int64_t step = int64_t(f_bandWidth) + f_bandGap;
    if (f_dstyle == unaFFTDraw_Line) {
        dc.setPenColor(f_penColor[penTop]);
        dc.MoveTo(0, height);
    }
    int64_t x = 0;
    // Columns right of the control are clipped; the first of them is still drawn, since the line
    // climbs or falls toward it inside the control, and then the drawing stops.
    bool pastRightEdge = false;
    for (uint32_t i = 1; i < bins && !pastRightEdge; ++i) {
        const double a = f_amp[i];
        const int yLow = trunc32(h - s * a);
        const int yMed = trunc32(h - 2.0 * s * a);
        const int yTop = trunc32(h - 3.0 * s * a);
        for (uint32_t c = 0; c < f_bandWidth && !pastRightEdge; ++c) {
            const int64_t at = x + c;
            pastRightEdge = at >= width;
            const int column = static_cast<int>(std::min<int64_t>(at, INT32_MAX));
            switch (f_dstyle) {
            case unaFFTDraw_Solid:
                dc.MoveTo(column, height);
                dc.setPenColor(f_penColor[penLow]);
                dc.LineTo(column, yLow);
                dc.setPenColor(f_penColor[penMed]);
                dc.LineTo(column, yMed);
                dc.setPenColor(f_penColor[penTop]);
                dc.LineTo(column, yTop);
                break;
            case unaFFTDraw_Line:
                dc.LineTo(column, yTop);
                break;
            case unaFFTDraw_Dots:
                dc.setPixel(column, yLow, f_penColor[penLow]);
                dc.setPixel(column, yMed, f_penColor[penMed]);
                dc.setPixel(column, yTop, f_penColor[penTop]);
                break;
            }
        }
        x += step;
    }
}

void TunadspFFTControl::paintDbScale(TCanvas& dc, int width, int height, double peak)
{
    if (++f_dbUpdate > dbPaintsPerUpdate) {
        const double db = peak > 0.0 ? 10.0 * std::log10(peak) : dbFloor;
        f_dbPeak += (db - f_dbPeak) / 3.0;
        f_dbUpdate = 0;
    }
    const double step = (f_dbPeak - dbFloor) / 10.0;
    dc.setFontColor(f_penColor[penGrid]);
    for (int i = 1; i <= 9; ++i) {
        const std::string label = "   " + std::to_string(trunc32(f_dbPeak - i * step)) + " dB   ";
        dc.TextOut(width - 70, i * height / 10 - 8, label);
    }
}
