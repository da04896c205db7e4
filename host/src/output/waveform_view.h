// Interactive waveforms in the HTML reports: records embedded compactly in the page (times as
// Float64, values as Float32, both base64) and views over them drawn in the browser by the
// plotting library that the build installs (web/), inlined into the page so that it opens from
// a file with no network. Without the library the page shows the PNG plots and says why.
#pragma once

#include "formats/signal_table.h"
#include "scenario/scenario.h"
#include "sim/record.h"
#include "sim/simulation.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace qm47host {

struct WaveformChannel {
    std::string name, unit;
    std::vector<float> values;
};

// Samples of several channels at the same times.
struct WaveformRecord {
    std::vector<double> time;  // s
    std::vector<WaveformChannel> channels;
    int find(const std::string &name) const;  // -1 when there is none
};

// A requirement drawn over a chart: `points` (time, value) held until the next point; the
// line ends at the last point.
struct WaveformLine {
    std::string label;
    std::vector<std::pair<double, double>> points;
    std::string color;  // CSS colour; empty: the default red
    bool linear = false;  // straight between the points instead of held
};

struct WaveformSeries {
    std::string record;  // id given to waveformDataHtml()
    int channel = 0;
    std::string label, color;
};

struct WaveformChart {
    std::string title, unit;
    std::vector<WaveformSeries> series;
    std::vector<WaveformLine> lines;
    int height = 220;
};

// A stack of charts on one time axis; from/to (when from < to) is the span shown first.
struct WaveformViewSetup {
    std::vector<WaveformChart> charts;
    double from = 0.0, to = 0.0;
    std::string xLabel;  // empty: "time (s)"
    bool logX = false;   // a logarithmic horizontal axis (frequency)
};

// The plotting library and the view's own script and style for a page's <head>; empty when
// the library is not installed (see waveformLibraryAvailable()).
std::string waveformHead();
bool waveformLibraryAvailable();
// What a page shows in place of a view without the library.
std::string waveformUnavailableNote();

// A <script> that declares `rec` under `id`; nothing when the library is missing.
std::string waveformDataHtml(const std::string &id, const WaveformRecord &rec);
// A view with the element id `elementId`; `fallback` (HTML, e.g. the PNGs) when the library is
// missing, after the note that says so.
std::string waveformViewHtml(const std::string &elementId, const WaveformViewSetup &view,
                             const std::string &fallback = "");

// Keeps the channels a run's page shows, at every `decimation`-th host step (the last of each
// group, as the CSV writer does).
class WaveformRecorder : public RecordSink {
public:
    WaveformRecorder(const std::vector<int> &channels, int decimation);
    void add(const double *row) override;
    const WaveformRecord &record() const { return rec_; }

private:
    std::vector<int> channels_;
    size_t decimation_, countdown_;
    WaveformRecord rec_;
};

// The channels of a run's page (an index into Channel for each).
const std::vector<int> &runWaveformChannels();
// Host steps per sample of a run's page: the COMTRADE record's, coarser for long runs so
// that a page holds at most about 2^18 samples per channel.
int runWaveformDecimation(const Scenario &s);

// Columns of a table: those named in `names`, in that order (all, in the table's order, when empty).
WaveformRecord waveformFromTable(const SignalTable &t, const std::vector<std::string> &names = {});

// The zoomed view of one scenario event: its window and the requirements drawn over the
// voltage (ride-through entry, trip limits) and the reactive current (what is required).
struct EventView {
    std::string title;
    double from = 0.0, to = 0.0;
    std::vector<WaveformLine> voltageLines, reactiveCurrentLines;
};
std::vector<EventView> eventViews(const Scenario &s, const WaveformRecord &rec);
// event_views.json, which the plotting script reads to draw event_N.png.
void writeEventViewsJson(const std::string &path, const std::vector<EventView> &views);

// A grid bench case's fault plot (its figures' "plot": times after fault inception, voltage,
// reactive current and the ride-through curve) as an interactive view; empty without the
// plotting library or when `plot` is not of that form (the page's own figure stays).
std::string benchCaseWaveformHtml(const std::string &elementId, const nlohmann::json &plot);

// A frequency scan's scan.csv as an interactive Bode plot (magnitude in dB and phase of every
// admittance entry, the passivity figure), on a logarithmic frequency axis; empty without the
// plotting library or a readable scan.csv.
std::string scanWaveformHtml(const std::string &scanCsv, const std::string &elementId);

// A run's report.html: the expectations, the whole run's waveforms and one zoomed view per
// scenario event with its requirement drawn (the PNGs beside it when the library is missing).
// Written atomically; throws std::runtime_error naming the file.
void writeRunReport(const std::string &dir, const Scenario &s, const RunResult &run,
                    const WaveformRecord &rec);

// The span an event's view shows: from shortly before the event to shortly after it ends.
std::pair<double, double> eventWindow(const Event &e, double duration);

}  // namespace qm47host
