// Instructions per control step, counted by callgrind in each converter state.
//
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect=StepQM47TRX
//            --toggle-collect='qm47::inputsValid*' qm47_step_instructions [--lib PATH]
//
// (bench/step_instructions.sh runs it and prints the table.) The library is loaded by path
// and driven through its entry points with the benchmarks' 690 V / 50 Hz grid until the
// state is reached; then the counters are zeroed, `steps` host calls are made and the
// counts are dumped under the case's name. Each "count" line on standard output names a case and
// its number of calls. Only what runs inside StepQM47TRX (and, for the input check alone,
// inside the check) is counted, so the host's own work stays out. The state reached is
// checked through the output flags; a case that misses its state ends the program.
#include <valgrind/callgrind.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qm47trx/qm47trx.h"
#include "qm47trx/qm47trx_io.h"
#include "reference_inputs.h"
#include "signals/input_validity.h"

namespace {

constexpr double kPeriod = 0.00015; // s

struct Api {
    QM47InitFn init = nullptr;
    QM47StepFn step = nullptr;
    QM47TerminateFn terminate = nullptr;
};

[[noreturn]] void fail(const std::string& why)
{
    std::fprintf(stderr, "qm47_step_instructions: %s\n", why.c_str());
    std::exit(1);
}

Api load(const std::string& path)
{
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) fail("cannot load " + path + ": " + dlerror());
    Api api;
    api.init = reinterpret_cast<QM47InitFn>(dlsym(handle, "InitQM47TRX"));
    api.step = reinterpret_cast<QM47StepFn>(dlsym(handle, "StepQM47TRX"));
    api.terminate = reinterpret_cast<QM47TerminateFn>(dlsym(handle, "TerminateQM47TRX"));
    if (api.init == nullptr || api.step == nullptr || api.terminate == nullptr)
        fail("an entry point is missing in " + path);
    return api;
}

// One instance on the reference grid. Host time (k + 0.5) periods at call k keeps every
// call exactly one control step away from the time the steps have reached.
struct Converter {
    const Api& api;
    std::vector<double> in = std::vector<double>(QM47TRX_INPUT_COUNT);
    std::vector<double> out = std::vector<double>(QM47TRX_OUTPUT_COUNT, 0.0);
    std::vector<unsigned char> params = std::vector<unsigned char>(QM47TRX_PARAMETER_BYTES, 0);
    QM47Ctrl* ctrl = nullptr;
    long calls = 0;

    Converter(const Api& a, double runCommand) : api(a)
    {
        qm47bench::fillSettings(in.data(), runCommand);
        if (api.init(&ctrl, 0, QM47TRX_INPUT_COUNT, QM47TRX_OUTPUT_COUNT, 0, in.data(), out.data(), 0,
                     params.data(), 0.0, 0.0) != 0)
            fail("instance creation failed");
    }
    ~Converter()
    {
        std::fflush(stdout);
        api.terminate(ctrl);
    }
    double time() const { return (static_cast<double>(calls) + 0.5) * kPeriod; }
    void step()
    {
        ++calls;
        qm47bench::gridVoltages(time(), in.data());
        api.step(ctrl, 0, in.data(), out.data(), 0, params.data(), time());
    }
    void run(long n)
    {
        for (long i = 0; i < n; ++i) step();
    }
    // controlEnabled and currentControlRunning.
    bool inState(double enabled, double running) const
    {
        return out[QM47_OUT_CONTROL_ENABLED] == enabled && out[QM47_OUT_CURRENT_CONTROL_RUNNING] == running;
    }
};

void report(const char* name, long calls)
{
    CALLGRIND_DUMP_STATS_AT(name);
    std::printf("count %s %ld\n", name, calls);
    std::fflush(stdout);
}

// Steps from `warmup` control steps on, checked to be in the state before and after.
void measureState(const Api& api, const char* name, double runCommand, long warmup, long steps, double enabled,
                  double running)
{
    Converter c(api, runCommand);
    c.run(warmup);
    if (!c.inState(enabled, running)) fail(std::string(name) + ": state not reached");
    CALLGRIND_ZERO_STATS;
    c.run(steps);
    report(name, steps);
    if (!c.inState(enabled, running)) fail(std::string(name) + ": state left during the count");
}

} // namespace

int main(int argc, char** argv)
{
    std::string path = QM47TRX_LIBRARY_PATH;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--lib") == 0 && i + 1 < argc) {
            path = argv[++i];
        } else {
            fail(std::string("unknown argument ") + argv[i] + " (usage: qm47_step_instructions [--lib PATH])");
        }
    }
    const Api api = load(path);

    // Start-up lockout over after 5000 steps (0.75 s); the voltage ramp then takes about
    // 2700 steps, current control follows.
    measureState(api, "disabled", 0.0, 6000, 20000, 0, 0);
    measureState(api, "voltage_ramp", 1.0, 5100, 2000, 1, 0);
    measureState(api, "current_control", 1.0, 10000, 20000, 1, 1);

    // A host call within the period that the steps have reached: no step runs.
    {
        Converter c(api, 1.0);
        c.run(100);
        const long calls = 20000;
        const double t = c.time();
        CALLGRIND_ZERO_STATS;
        for (long i = 0; i < calls; ++i)
            api.step(c.ctrl, 0, c.in.data(), c.out.data(), 0, c.params.data(), t);
        report("no_step", calls);
    }

    // The input check alone, on an input array of current control.
    {
        Converter c(api, 1.0);
        c.run(10000);
        const long calls = 20000;
        bool valid = true;
        CALLGRIND_ZERO_STATS;
        for (long i = 0; i < calls; ++i) valid &= qm47::inputsValid(c.in.data());
        report("input_check", calls);
        if (!valid) fail("input_check: the reference input array is not valid");
    }
    return 0;
}
