// _qm47: the controller library and the host's studies for Python. Every function here is a
// thin call into the same host library the qm47sim verbs use (qm47host); the pure-Python
// package qm47 shapes the results into NumPy, pandas and xarray objects.

#include "formats/signal_table.h"
#include "output/writers.h"
#include "scenario/channels.h"
#include "scenario/scenario.h"
#include "scenario/sweep.h"
#include "sim/controller_library.h"
#include "sim/simulation.h"
#include "studies/campaign.h"
#include "studies/grid_bench.h"
#include "studies/compare.h"
#include "studies/rms_bench.h"
#include "studies/rms_run.h"
#include "studies/scan.h"
#include "studies/validation_run.h"

#include "signals/signal_table.h"

#include <qm47trx/qm47trx.h>
#include <qm47trx/qm47trx_io.h>

#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fmt/format.h>
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
namespace fs = std::filesystem;
using namespace qm47host;

namespace {

ControllerInterface interfaceNamed(const std::string &name) {
    if (name == "native") return ControllerInterface::Native;
    if (name == "ieee-cigre") return ControllerInterface::IeeeCigre;
    throw py::value_error(fmt::format("interface: expected \"native\" or \"ieee-cigre\", found \"{}\"", name));
}

// The controller library of this build (the folder the build put the module's package in
// sits in the build root, next to the libraries), unless the caller names one.
std::string libraryPath(const std::string &given, ControllerInterface iface) {
    std::string path = given;
    if (path.empty())
        path = std::string(QM47_BUILD_DIR) +
               (iface == ControllerInterface::IeeeCigre ? "/QM47TRX_IEEE_CIGRE.so" : "/QM47TRX_DLL.so");
    std::error_code ec;
    return fs::absolute(path, ec).lexically_normal().string();
}

// An array the caller hands in: exactly float64, of the shape asked for (-1: any length),
// or a ValueError saying what was found. Other sequences (lists, tuples) are converted.
py::array_t<double> checkedArray(const py::handle &obj, const char *what, std::initializer_list<py::ssize_t> shape) {
    py::array arr;
    if (py::isinstance<py::array>(obj)) {
        arr = py::reinterpret_borrow<py::array>(obj);
        if (!arr.dtype().is(py::dtype::of<double>()))
            throw py::value_error(fmt::format("{}: expected an array of float64, found dtype {}", what,
                                              std::string(py::str(arr.dtype()))));
    } else {
        try {
            arr = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(obj);
        } catch (...) {
        }
        if (!arr) {
            PyErr_Clear();
            throw py::value_error(fmt::format("{}: expected a float64 array or a sequence of numbers", what));
        }
    }
    const std::vector<py::ssize_t> want(shape);
    bool ok = arr.ndim() == static_cast<py::ssize_t>(want.size());
    for (size_t k = 0; ok && k < want.size(); ++k) ok = want[k] < 0 || arr.shape(k) == want[k];
    if (!ok) {
        std::string found, asked;
        for (py::ssize_t k = 0; k < arr.ndim(); ++k) found += (k ? ", " : "") + std::to_string(arr.shape(k));
        for (size_t k = 0; k < want.size(); ++k) asked += (k ? ", " : "") + (want[k] < 0 ? std::string("N") : std::to_string(want[k]));
        throw py::value_error(fmt::format("{}: expected shape ({}{}), found ({}{})", what, asked,
                                          want.size() == 1 ? "," : "", found, arr.ndim() == 1 ? "," : ""));
    }
    return py::array_t<double>::ensure(arr);
}

// One controller instance, driven as a host drives it: one call per host step.
class Controller {
public:
    Controller(const std::string &lib, const std::string &iface, double startTime, const py::object &inputs,
               const py::object &outputs)
        : lib_(std::make_unique<ControllerLibrary>(libraryPath(lib, interfaceNamed(iface)), false,
                                                   interfaceNamed(iface))) {
        if (!inputs.is_none()) copyIn(inputs, in_.data(), QM47TRX_INPUT_COUNT, "inputs");
        if (!outputs.is_none()) copyIn(outputs, out_.data(), QM47TRX_OUTPUT_COUNT, "outputs");
        lib_->create(in_.data(), out_.data(), startTime);
        alive_ = true;
    }
    ~Controller() { close(); }

    void close() {
        if (alive_) lib_->terminate();
        alive_ = false;
    }

    py::array_t<double> step(double t, const py::handle &inputs) {
        requireAlive();
        copyIn(inputs, in_.data(), QM47TRX_INPUT_COUNT, "inputs");
        lib_->step(in_.data(), out_.data(), t);
        py::array_t<double> result(QM47TRX_OUTPUT_COUNT);
        std::memcpy(result.mutable_data(), out_.data(), sizeof out_);
        return result;
    }

    // One host call per row: times (N,), inputs (N, 51); the output array after each call.
    py::array_t<double> stepMany(const py::handle &timesObj, const py::handle &inputsObj) {
        requireAlive();
        const py::array_t<double> times = checkedArray(timesObj, "times", {-1});
        const py::array_t<double> inputs = checkedArray(inputsObj, "inputs", {-1, QM47TRX_INPUT_COUNT});
        const py::ssize_t n = times.shape(0);
        if (inputs.shape(0) != n)
            throw py::value_error(
                fmt::format("inputs: expected one row per time ({} rows), found {}", n, inputs.shape(0)));
        py::array_t<double> result({n, static_cast<py::ssize_t>(QM47TRX_OUTPUT_COUNT)});
        const auto t = times.unchecked<1>();
        const auto in = inputs.unchecked<2>();
        double *out = result.mutable_data();
        const bool contiguous = inputs.strides(1) == sizeof(double) &&
                                inputs.strides(0) == static_cast<py::ssize_t>(QM47TRX_INPUT_COUNT * sizeof(double));
        const double *base = inputs.data();
        py::ssize_t done = 0;
        while (done < n) {
            // In slices, so that Ctrl-C is seen between them.
            const py::ssize_t end = std::min(n, done + 200000);
            {
                py::gil_scoped_release release;
                for (py::ssize_t i = done; i < end; ++i) {
                    if (contiguous) std::memcpy(in_.data(), base + i * QM47TRX_INPUT_COUNT, sizeof in_);
                    else
                        for (int e = 0; e < QM47TRX_INPUT_COUNT; ++e) in_[e] = in(i, e);
                    lib_->step(in_.data(), out_.data(), t(i));
                    std::memcpy(out + i * QM47TRX_OUTPUT_COUNT, out_.data(), sizeof out_);
                }
            }
            done = end;
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
        return result;
    }

    py::array_t<double> inputs() const { return py::array_t<double>(QM47TRX_INPUT_COUNT, in_.data()); }
    py::array_t<double> outputs() const { return py::array_t<double>(QM47TRX_OUTPUT_COUNT, out_.data()); }
    std::string path() const { return lib_->path(); }

private:
    void requireAlive() const {
        if (!alive_) throw std::runtime_error("the controller instance was closed");
    }
    static void copyIn(const py::handle &obj, double *dst, int n, const char *what) {
        const py::array_t<double> a = checkedArray(obj, what, {n});
        const auto v = a.unchecked<1>();
        for (int e = 0; e < n; ++e) dst[e] = v(e);
    }

    std::unique_ptr<ControllerLibrary> lib_;
    std::array<double, QM47TRX_INPUT_COUNT> in_{};
    std::array<double, QM47TRX_OUTPUT_COUNT> out_{};
    bool alive_ = false;
};

// The rows run.csv holds, as doubles: the same columns and the same decimation as CsvWriter.
class TableSink : public RecordSink {
public:
    TableSink(const std::vector<std::string> &signals, int decimation)
        : decimation_(static_cast<size_t>(std::max(decimation, 1))), countdown_(decimation_) {
        if (signals.empty())
            for (int c = 0; c < kChannelCount; ++c) cols_.push_back(c);
        for (const auto &s : signals) {
            const int c = findChannel(s);
            if (c < 0) throw std::runtime_error("unknown signal " + s);
            cols_.push_back(c);
        }
    }
    void add(const double *row) override {
        if (--countdown_ != 0) return;
        countdown_ = decimation_;
        for (int c : cols_) data_.push_back(row[c]);
    }
    std::vector<int> cols_;
    std::vector<double> data_;

private:
    size_t decimation_, countdown_;
};

// Scenario problems become qm47.ScenarioError (set up in the package), with the lines.
PyObject *scenarioErrorType = nullptr;

[[noreturn]] void raiseScenarioError(const ScenarioError &e) {
    py::object type = py::reinterpret_borrow<py::object>(scenarioErrorType);
    py::object err = type(std::string(e.what()), e.problems());
    PyErr_SetObject(scenarioErrorType, err.ptr());
    throw py::error_already_set();
}

template <typename F>
auto scenarioCall(F &&f) -> decltype(f()) {
    try {
        return f();
    } catch (const ScenarioError &e) {
        raiseScenarioError(e);
    }
}

Scenario loadScenario(const std::string &path, const std::string &text, const std::string &name) {
    // As qm47sim: a file's sweep is checked too, and the file runs with the values written in it.
    return scenarioCall([&] {
        if (path.empty() && text.empty()) return defaultScenario();
        if (!path.empty()) {
            expandScenarioFile(path);
            return loadScenarioFile(path);
        }
        expandScenarioText(text, name);
        return loadScenarioText(text, name);
    });
}

// A run as `qm47sim -s FILE --out DIR --plots off` makes it (the same loop, the same
// writers), with the rows of run.csv kept as doubles; the folder only when `out` is given.
py::dict runOne(const std::string &path, const std::string &text, const std::string &name, const std::string &lib,
                const std::string &iface, const std::string &outDir, double step, double duration,
                const py::object &progress) {
    Scenario s = loadScenario(path, text, name);
    if (step > 0) s.step = step;
    if (duration > 0) s.duration = duration;
    const ControllerInterface kind = interfaceNamed(iface);
    const std::string libPath = libraryPath(lib, kind);
    ControllerLibrary library(libPath, false, kind);

    TableSink table(s.output.csvSignals, s.output.csvDecimation);
    std::vector<RecordSink *> sinks{&table};
    std::unique_ptr<CsvWriter> csv;
    std::unique_ptr<ComtradeWriter> comtrade;
    fs::path out;
    bool madeFolder = false;
    std::vector<fs::path> written;
    if (!outDir.empty()) {
        out = fs::absolute(outDir).lexically_normal();
        madeFolder = !fs::exists(out);
        std::error_code ec;
        fs::create_directories(out, ec);
        if (ec) throw std::runtime_error(fmt::format("cannot create the output folder {}: {}", out.string(), ec.message()));
        csv = std::make_unique<CsvWriter>((out / "run.csv").string(), s.output.csvSignals, s.output.csvDecimation);
        written.push_back(out / "run.csv");
        comtrade = std::make_unique<ComtradeWriter>((out / "run").string(), runComtradeOptions(s));
        sinks.push_back(csv.get());
        sinks.push_back(comtrade.get());
    }
    // A stop (Ctrl-C, an exception from the progress function) leaves no partial files.
    auto cleanUp = [&] {
        csv.reset();
        comtrade.reset();
        std::error_code ec;
        for (const char *f : {"run.csv", "run.cfg", "run.dat"}) fs::remove(out / f, ec);
        if (madeFolder) fs::remove(out, ec);
    };

    LimitWatchSink limitWatch(s);  // the limits reached, as the command's summary has them
    sinks.push_back(&limitWatch);
    RunResult run;
    std::string pythonError;
    try {
        py::gil_scoped_release release;
        ProgressFn fn = [&](double t, double d) {
            py::gil_scoped_acquire acquire;
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            if (!progress.is_none()) progress(t, d);
        };
        run = runScenario(s, library, sinks, fn);
    } catch (...) {
        if (!outDir.empty()) cleanUp();
        throw;
    }

    std::vector<std::string> files;
    if (!outDir.empty()) {
        try {
            csv->finish();
            files.push_back("run.csv");
            comtrade->finish();
            files.push_back("run.cfg");
            files.push_back("run.dat");
            files.push_back("summary.json");
            const LimitsReached limits = limitWatch.result();
            writeSummaryJson((out / "summary.json").string(), s, run, run.checks, libPath, files, "", &limits);
        } catch (...) {
            cleanUp();
            throw;
        }
    }

    py::dict r;
    py::list names, units;
    for (int c : table.cols_) {
        names.append(channelInfo(c).name);
        units.append(channelInfo(c).unit);
    }
    const py::ssize_t cols = static_cast<py::ssize_t>(table.cols_.size());
    const py::ssize_t rows = cols ? static_cast<py::ssize_t>(table.data_.size()) / cols : 0;
    py::array_t<double> data({rows, cols});
    std::copy(table.data_.begin(), table.data_.end(), data.mutable_data());
    r["columns"] = names;
    r["units"] = units;
    r["data"] = data;
    const LimitsReached limits = limitWatch.result();
    r["summary"] = summaryJsonText(s, run, run.checks, libPath, files, "", &limits);
    r["name"] = s.name;
    r["out"] = outDir.empty() ? py::object(py::none()) : py::object(py::str(out.string()));
    return r;
}

// A study function that may print and run long: the GIL is released so that Ctrl-C and
// other threads are not held up, and the exit code comes back.
template <typename F>
int study(F &&f) {
    int rc;
    {
        py::gil_scoped_release release;
        rc = f();
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    return rc;
}

// The reference for Controller.step_many's speed: a host's own loop over the same rows,
// calling the library's step entry point directly (wall seconds for all rows).
double nativeLoopSeconds(const py::handle &timesObj, const py::handle &inputsObj, const std::string &lib) {
    const py::array_t<double> times = checkedArray(timesObj, "times", {-1});
    const py::array_t<double> inputs = checkedArray(inputsObj, "inputs", {-1, QM47TRX_INPUT_COUNT});
    void *module = dlopen(libraryPath(lib, ControllerInterface::Native).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) throw std::runtime_error(dlerror());
    const auto init = reinterpret_cast<QM47InitFn>(dlsym(module, "InitQM47TRX"));
    const auto step = reinterpret_cast<QM47StepFn>(dlsym(module, "StepQM47TRX"));
    const auto term = reinterpret_cast<QM47TerminateFn>(dlsym(module, "TerminateQM47TRX"));
    std::array<double, QM47TRX_INPUT_COUNT> in{};
    std::array<double, QM47TRX_OUTPUT_COUNT> out{};
    std::array<unsigned char, QM47TRX_PARAMETER_BYTES> params{};
    std::vector<double> kept(static_cast<size_t>(times.shape(0)) * QM47TRX_OUTPUT_COUNT);
    QM47Ctrl *h = nullptr;
    init(&h, 0, QM47TRX_INPUT_COUNT, QM47TRX_OUTPUT_COUNT, 0, in.data(), out.data(), 0, params.data(), 0.0, 0.0);
    const double *t = times.data(), *rows = inputs.data();
    const auto start = std::chrono::steady_clock::now();
    for (py::ssize_t i = 0; i < times.shape(0); ++i) {
        std::memcpy(in.data(), rows + i * QM47TRX_INPUT_COUNT, sizeof in);
        step(h, 0, in.data(), out.data(), 0, params.data(), t[i]);
        std::memcpy(kept.data() + i * QM47TRX_OUTPUT_COUNT, out.data(), sizeof out);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    term(h);
    dlclose(module);
    return seconds;
}

}  // namespace

PYBIND11_MODULE(_qm47, m) {
    m.doc() = "The QM47TRX_DLL controller and the qm47sim studies (native part of the qm47 package)";
    m.attr("BUILD_DIR") = QM47_BUILD_DIR;
    m.attr("SOURCE_DIR") = QM47_SOURCE_DIR;
    m.attr("INPUT_COUNT") = static_cast<int>(QM47TRX_INPUT_COUNT);
    m.attr("OUTPUT_COUNT") = static_cast<int>(QM47TRX_OUTPUT_COUNT);

    m.def("_set_scenario_error", [](py::object type) {
        type.inc_ref();
        scenarioErrorType = type.ptr();
    });

    // The signal table: (element, name, unit, description) of every input and output element.
    m.def("input_signals", [] {
        py::list l;
        for (int e = 0; e < QM47TRX_INPUT_COUNT; ++e) {
            py::tuple row = py::make_tuple(e, fmt::format("unused_{}", e), "", "not read by the controller", "unused");
            for (size_t k = 0; k < qm47::kInputSignalCount; ++k)
                if (qm47::kInputSignals[k].element == e)
                    row = py::make_tuple(e, qm47::kInputSignals[k].name, qm47::kInputSignals[k].unit,
                                         qm47::kInputSignals[k].description, "input");
            for (size_t k = 0; k < qm47::kParameterCount; ++k)
                if (qm47::kParameters[k].element == e)
                    row = py::make_tuple(e, qm47::kParameters[k].name, qm47::kParameters[k].unit,
                                         qm47::kParameters[k].description, "parameter");
            l.append(row);
        }
        return l;
    });
    m.def("output_signals", [] {
        py::list l;
        for (size_t k = 0; k < qm47::kOutputSignalCount; ++k)
            l.append(py::make_tuple(qm47::kOutputSignals[k].element, qm47::kOutputSignals[k].name,
                                    qm47::kOutputSignals[k].unit, qm47::kOutputSignals[k].description));
        return l;
    });
    m.def("channels", [] {
        py::list l;
        for (int c = 0; c < kChannelCount; ++c)
            l.append(py::make_tuple(channelInfo(c).name, channelInfo(c).unit, channelInfo(c).description));
        return l;
    });
    // The controller's input array for a scenario's settings (as the loop fills it at t = 0,
    // measurements zero).
    m.def("scenario_settings_inputs", [](const std::string &path, const std::string &text, const std::string &name) {
        const Scenario s = loadScenario(path, text, name);
        std::array<double, QM47TRX_INPUT_COUNT> in{};
        fillSettings(s.controller, in);
        return py::array_t<double>(QM47TRX_INPUT_COUNT, in.data());
    });

    py::class_<Controller>(m, "_Controller")
        .def(py::init<const std::string &, const std::string &, double, const py::object &, const py::object &>(),
             py::arg("lib") = "", py::arg("interface") = "native", py::arg("start_time") = 0.0,
             py::arg("inputs") = py::none(), py::arg("outputs") = py::none())
        .def("step", &Controller::step, py::arg("t"), py::arg("inputs"),
             "One host call at time t (s) with the 51 inputs; the 40 outputs after it.")
        .def("step_many", &Controller::stepMany, py::arg("times"), py::arg("inputs"),
             "One host call per row: times (N,), inputs (N, 51) float64; outputs (N, 40).")
        .def("close", &Controller::close, "Terminates the instance.")
        .def_property_readonly("last_inputs", &Controller::inputs)
        .def_property_readonly("outputs", &Controller::outputs)
        .def_property_readonly("library", &Controller::path);

    m.def("check_scenario",
          [](const std::string &path, const std::string &text, const std::string &name) {
              const Scenario s = loadScenario(path, text, name);
              py::dict d;
              d["name"] = s.name;
              d["events"] = s.events.size();
              d["expectations"] = s.expectations.size();
              d["duration"] = s.duration;
              d["step"] = s.step;
              d["has_sweep"] = s.hasSweep;
              return d;
          },
          py::arg("path"), py::arg("text"), py::arg("name"));
    m.def("expand_scenario",
          [](const std::string &path, const std::string &text, const std::string &name) {
              const ScenarioCases cases =
                  scenarioCall([&] { return path.empty() ? expandScenarioText(text, name) : expandScenarioFile(path); });
              py::list l;
              for (const auto &c : cases.cases) l.append(py::make_tuple(c.name, c.parameters, c.toml));
              return l;
          },
          py::arg("path"), py::arg("text"), py::arg("name"));

    m.def("run", &runOne, py::arg("path"), py::arg("text"), py::arg("name"), py::arg("lib"), py::arg("interface"),
          py::arg("out"), py::arg("step"), py::arg("duration"), py::arg("progress"));

    m.def("_native_loop_seconds", &nativeLoopSeconds, py::arg("times"), py::arg("inputs"), py::arg("lib") = "");

    m.def("read_record", [](const std::string &path) {
        const SignalTable t = [&] {
            try {
                return readSignalTable(path);
            } catch (const FormatError &e) {
                throw py::value_error(e.what());
            }
        }();
        py::dict d;
        d["time"] = py::array_t<double>(static_cast<py::ssize_t>(t.time.size()), t.time.data());
        d["names"] = t.names;
        py::list cols;
        for (const auto &c : t.columns) cols.append(py::array_t<double>(static_cast<py::ssize_t>(c.size()), c.data()));
        d["columns"] = cols;
        return d;
    });

    m.def("campaign",
          [](std::vector<std::string> inputs, std::string out, std::string lib, std::string iface, int jobs,
             bool plots, bool resume, bool slurm, bool dryRun, std::vector<std::string> sbatch,
             std::vector<std::string> runOptions) {
              CampaignOptions o;
              o.inputs = std::move(inputs);
              o.out = std::move(out);
              o.library = libraryPath(lib, interfaceNamed(iface));
              o.iface = std::move(iface);
              o.jobs = jobs;
              o.noPlots = !plots;
              o.resume = resume;
              o.slurm = slurm;
              o.dryRun = dryRun;
              o.sbatchArgs = std::move(sbatch);
              o.runOptions = std::move(runOptions);
              return study([&] { return runCampaign(o, QM47_BUILD_DIR "/qm47sim"); });
          });

    m.def("grid_bench", [](std::string profile, std::string out, std::string lib, int jobs, bool plots, bool resume,
                           bool slurm, bool dryRun, std::vector<std::string> sbatch) {
        GridBenchOptions o;
        o.profile = std::move(profile);
        o.out = std::move(out);
        o.library = libraryPath(lib, ControllerInterface::Native);
        o.jobs = jobs;
        o.plots = plots;
        o.resume = resume;
        o.slurm = slurm;
        o.dryRun = dryRun;
        o.sbatchArgs = std::move(sbatch);
        return study([&] { return runGridBench(o, QM47_BUILD_DIR "/qm47sim"); });
    });

    // Runs side by side (`qm47sim compare`): the figures table and the moved figures come
    // back as the command computes them.
    m.def("compare", [](std::vector<std::string> runs, std::vector<std::string> labels,
                        std::vector<std::string> channels, double from, double to, std::string against,
                        double tolerance, std::string out, bool plots) {
        CompareOptions o;
        o.runs = std::move(runs);
        o.labels = std::move(labels);
        o.channels = std::move(channels);
        o.from = from;
        o.to = to;
        o.against = std::move(against);
        o.tolerance = tolerance;
        o.out = std::move(out);
        o.plots = plots;
        CompareResult r;
        int code = 0;
        {
            py::gil_scoped_release release;
            try {
                r = compareRuns(o);
                code = printCompare(r);
            } catch (const std::exception &e) {
                py::gil_scoped_acquire acquire;
                throw py::value_error(e.what());
            }
        }
        py::list figures;
        for (const CompareFigure &f : r.figures) {
            py::dict d;
            d["key"] = f.key;
            d["label"] = f.label;
            d["baseline"] = f.baseline;
            d["values"] = f.values;
            d["moved"] = std::vector<bool>(f.moved.begin(), f.moved.end());
            figures.append(d);
        }
        py::dict result;
        result["labels"] = r.labels;
        result["baseline"] = r.baselineLabel;
        result["figures"] = figures;
        result["moved"] = r.movedText;
        result["code"] = code;
        return result;
    });

    // The RMS domain: a scenario's run (the EMT run's files, the parameter table, the PSS/E
    // records), and a profile's EMT-vs-RMS bench.
    m.def("rms", [](std::string scenario, std::string out, double step, double duration, std::string plots) {
        RmsRunOptions o;
        o.scenarioPath = std::move(scenario);
        o.outDir = std::move(out);
        o.step = step;
        o.duration = duration;
        o.plots = std::move(plots);
        return study([&] { return runRmsCommand(o); });
    });
    m.def("rms_bench", [](std::string profile, std::string out, std::string lib, int jobs, bool plots, bool resume,
                          bool fit, double step, int fitEvaluations) {
        RmsBenchOptions o;
        o.profile = std::move(profile);
        o.out = std::move(out);
        o.library = libraryPath(lib, ControllerInterface::Native);
        o.jobs = jobs;
        o.plots = plots;
        o.resume = resume;
        o.fit = fit;
        o.step = step;
        o.fitEvaluations = fitEvaluations;
        return study([&] { return runRmsBench(o, QM47_BUILD_DIR "/qm47sim"); });
    });

    // The scan: `settings` holds only the options given (named as the CLI's, underscores for
    // dashes); they override the scenario's [scan] table as the CLI's options do.
    m.def("scan", [](std::string scenario, std::string out, std::string lib, std::string iface, int jobs,
                     std::string plots, py::dict settings, py::object progress) {
        ScanOptions o;
        if (!progress.is_none()) {
            // Called between the scan's waits for its processes, with the GIL released.
            o.progress = [&progress](int done, int total) {
                py::gil_scoped_acquire acquire;
                try {
                    progress(done, total);
                } catch (py::error_already_set &e) {
                    e.discard_as_unraisable("qm47.scan progress");  // a bar that fails stops no scan
                }
            };
        }
        o.scenario = std::move(scenario);
        o.out = std::move(out);
        o.library = libraryPath(lib, interfaceNamed(iface));
        o.iface = std::move(iface);
        o.jobs = jobs;
        o.plots = std::move(plots);
        o.self = QM47_BUILD_DIR "/qm47sim";
        ScanSettings given;
        std::optional<bool> linearity, minScr, series;
        std::optional<ScanFrame> frame;
        std::vector<std::string> keys;
        std::vector<std::pair<double, double>> grids;
        for (auto item : settings) {
            const std::string k = py::str(item.first);
            const py::handle v = item.second;
            keys.push_back(k);
            if (k == "from") given.from = v.cast<double>();
            else if (k == "to") given.to = v.cast<double>();
            else if (k == "points") given.points = v.cast<int>();
            else if (k == "frequencies") given.frequencies = v.cast<std::vector<double>>();
            else if (k == "frame") frame = v.cast<std::string>() == "sequence" ? ScanFrame::Sequence : ScanFrame::Dq;
            else if (k == "injection") series = v.cast<std::string>() == "series-voltage";
            else if (k == "amplitude") given.amplitude = v.cast<std::array<double, 2>>();
            else if (k == "at") given.at = v.cast<double>();
            else if (k == "window") given.window = v.cast<double>();
            else if (k == "settle") given.settle = v.cast<double>();
            else if (k == "linearity") linearity = v.cast<bool>();
            else if (k == "linearity_factor") given.linearityFactor = v.cast<double>();
            else if (k == "linearity_threshold") given.linearityThreshold = v.cast<double>();
            else if (k == "grid") grids = v.cast<std::vector<std::pair<double, double>>>();
            else if (k == "min_scr") minScr = v.cast<bool>();
            else throw py::value_error("scan: unknown setting " + k);
        }
        const auto has = [&](const char *k) { return std::find(keys.begin(), keys.end(), k) != keys.end(); };
        return study([&] {
            return runScan(o, [&](ScanSettings &st) {
                if (has("from")) st.from = given.from;
                if (has("to")) st.to = given.to;
                if (has("points")) st.points = given.points;
                if (has("frequencies")) st.frequencies = given.frequencies;
                if ((has("from") || has("to") || has("points")) && !has("frequencies")) st.frequencies.clear();
                if (frame) st.frame = *frame;
                if (series) st.seriesVoltage = *series;
                if (has("amplitude")) st.amplitude = given.amplitude;
                if (has("at")) st.at = given.at;
                if (has("window")) st.window = given.window;
                if (has("settle")) st.settle = given.settle;
                if (linearity) st.linearity = *linearity;
                if (has("linearity_factor")) st.linearityFactor = given.linearityFactor;
                if (has("linearity_threshold")) st.linearityThreshold = given.linearityThreshold;
                if (has("grid")) {
                    st.grids.clear();
                    for (const auto &g : grids) st.grids.push_back({g.first, g.second});
                }
                if (minScr) st.minScr = *minScr;
            });
        });
    });

    m.def("validate", [](py::dict a) {
        ValidateCommand c;
        for (auto item : a) {
            const std::string k = py::str(item.first);
            const py::handle v = item.second;
            if (k == "reference") c.reference = v.cast<std::string>();
            else if (k == "simulation") c.simulation = v.cast<std::string>();
            else if (k == "replay") c.replay = v.cast<std::string>();
            else if (k == "ref_map") c.refMap = v.cast<std::string>();
            else if (k == "sim_map") c.simMap = v.cast<std::string>();
            else if (k == "scenario") c.scenario = v.cast<std::string>();
            else if (k == "lib") c.library = v.cast<std::string>();
            else if (k == "interface") c.iface = v.cast<std::string>();
            else if (k == "out") c.out = v.cast<std::string>();
            else if (k == "limits") c.limits = v.cast<std::string>();
            else if (k == "rated_power_kw") c.ratedPowerKw = v.cast<double>();
            else if (k == "rated_voltage") c.ratedVoltage = v.cast<double>();
            else if (k == "frequency") c.frequency = v.cast<double>();
            else if (k == "fault") c.faultTimes = v.cast<std::vector<double>>();
            else if (k == "exclude_onset_ms") c.excludeOnsetMs = v.cast<double>();
            else if (k == "exclude_clearance_ms") c.excludeClearanceMs = v.cast<double>();
            else if (k == "step") c.steps = v.cast<std::vector<std::string>>();
            else if (k == "offset") {
                c.offset = v.cast<double>();
                c.offsetGiven = true;
            } else if (k == "sim_shift") c.simShift = v.cast<double>();
            else if (k == "plots") c.noPlots = !v.cast<bool>();
            else throw py::value_error("validate: unknown argument " + k);
        }
        if (c.library.empty() && !c.replay.empty()) c.library = libraryPath("", interfaceNamed(c.iface));
        return study([&] { return runValidation(c); });
    });
}
