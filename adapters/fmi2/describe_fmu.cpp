// Writes the co-simulation unit's modelDescription.xml and documentation/index.html from
// the variable list the binary uses.
//
//   qm47_fmi2_describe OUTPUT_DIR
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "fmu_variables.h"
#include "qm47trx/qm47trx_version.h"

namespace {

namespace fmu = qm47::fmu;

// Copies the text byte by byte and replaces the four characters that have a meaning in XML and
// HTML, so "a<b" comes out with an entity in place of the "<". Apostrophes stay as they are, which
// is enough because the attributes written here stand in double quotes. Bytes of multi-byte UTF-8
// characters also pass through unchanged. The text must be a non-null, zero-terminated string.
std::string Escape(const char* text)
{
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        switch (*p) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += *p;
        }
    }
    return out;
}

// Shortest text that reads back as the same double.
std::string Number(double x)
{
    // The shortest form of a double takes at most 24 characters, such as -2.2250738585072014e-308,
    // so to_chars cannot run out of room here and its error code is not looked at.
    char text[40];
    // to_chars ignores the locale, so the decimal separator is a point as XML needs. It picks the
    // shorter of fixed and scientific notation: 0.1 stays 0.1, while 1000000 becomes 1e+06. It
    // writes no terminating zero, so the string is built up to r.ptr.
    const auto r = std::to_chars(text, text + sizeof text, x);
    return std::string(text, r.ptr);
}

// SI base units of the units used by the table (none for per-unit and plain numbers).
const char* BaseUnit(const std::string& unit)
{
    // The result is ready-made attribute text with its own quotes, so WriteModelDescription
    // inserts it without Escape. The exponents spell out the volt as kg m2 s-3 A-1, and the factor
    // converts to SI by multiplication: 20 kV is 20 * 1000 = 20000 V. Names are compared exactly,
    // so a new unit in the table falls through to nullptr until it gets a line here.
    if (unit == "kV") return R"(kg="1" m="2" s="-3" A="-1" factor="1000")";
    if (unit == "V") return R"(kg="1" m="2" s="-3" A="-1")";
    if (unit == "kA") return R"(A="1" factor="1000")";
    // Active and reactive power have the same dimension, hence the shared entry.
    if (unit == "kW" || unit == "kvar") return R"(kg="1" m="2" s="-3" factor="1000")";
    if (unit == "Hz") return R"(s="-1")";
    if (unit == "ms") return R"(s="1" factor="0.001")";
    if (unit == "mrad") return R"(rad="1" factor="0.001")";
    if (unit == "%") return R"(factor="0.01")";
    if (unit == "1e-3") return R"(factor="0.001")";
    // An empty string is not the same as nullptr: it yields a BaseUnit element without attributes,
    // which marks a plain dimensionless number, while nullptr leaves the BaseUnit out altogether.
    if (unit == "1") return "";
    return nullptr; // per unit and counts: no SI equivalent
}

// Collects each distinct unit in order of first appearance in the variable table. A unit may be
// defined once only in the model description, and the Real elements refer to these definitions by
// name, so both have to come from the same table.
std::vector<std::string> Units()
{
    std::vector<std::string> units;
    for (const fmu::Variable& v : fmu::Variables()) {
        bool seen = false;
        // u is a std::string, so this compares the characters; equal units count as one even if
        // their texts are stored at different addresses.
        for (const std::string& u : units) seen = seen || u == v.unit;
        if (!seen) units.push_back(v.unit);
    }
    return units;
}

// The name goes into the XML as it is and must need no escaping; the description passes through
// Escape.
struct LogCategory {
    const char* name;
    const char* description;
};
// Names and order have to agree with kCategoryNames in fmi2_cosim.cpp. An importer passes the
// names it reads here to fmi2SetDebugLogging, which rejects a call that contains an unknown one.
const LogCategory kLogCategories[] = {
    {"logStatusWarning", "Calls answered with fmi2Warning or fmi2Discard (status kinds not provided)"},
    {"logStatusError", "Rejected calls (wrong order, unknown value reference, invalid value); always reported"},
    {"logCalls", "Every call into the unit"},
};

// Writes the elements in the sequence the FMI 2.0 schema prescribes: co-simulation capabilities,
// units, log categories, default experiment, variables, model structure. Moving a block makes the
// file invalid even though its content stays the same.
void WriteModelDescription(std::ostream& o)
{
    const std::vector<fmu::Variable>& vars = fmu::Variables();
    // The guid comes from the same fmu::Guid() that fmi2Instantiate compares with the importer's,
    // so a description generated from another variable list is refused when the unit is
    // instantiated.
    o << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<fmiModelDescription fmiVersion=\"2.0\" modelName=\"" << fmu::kModelIdentifier << "\"\n"
      << "  guid=\"" << fmu::Guid() << "\"\n"
      << "  description=\"Controller of a grid-connected three-level NPC converter (150 us control step)\"\n"
      << "  version=\"" << QM47TRX_VERSION_STRING << "\" generationTool=\"qm47_fmi2_describe\"\n"
      << "  variableNamingConvention=\"flat\" numberOfEventIndicators=\"0\">\n";
    // These flags are promises about fmi2_cosim.cpp and must change with it: for example,
    // fmi2SetRealInputDerivatives and fmi2GetDirectionalDerivative return an error, which matches
    // the false values here. The spelling canRunAsynchronuously is the schema's own, and
    // correcting it would make the file invalid.
    o << "  <CoSimulation modelIdentifier=\"" << fmu::kModelIdentifier << "\" needsExecutionTool=\"false\"\n"
      << "    canHandleVariableCommunicationStepSize=\"true\" canInterpolateInputs=\"false\"\n"
      << "    maxOutputDerivativeOrder=\"0\" canRunAsynchronuously=\"false\"\n"
      << "    canBeInstantiatedOnlyOncePerProcess=\"false\" canNotUseMemoryManagementFunctions=\"false\"\n"
      << "    canGetAndSetFMUstate=\"true\" canSerializeFMUstate=\"true\" providesDirectionalDerivative=\"false\"/>\n";
    o << "  <UnitDefinitions>\n";
    for (const std::string& u : Units()) {
        const char* base = BaseUnit(u);
        o << "    <Unit name=\"" << Escape(u.c_str()) << "\"";
        if (base == nullptr) {
            o << "/>\n";
        } else {
            o << ">\n      <BaseUnit " << base << "/>\n    </Unit>\n";
        }
    }
    o << "  </UnitDefinitions>\n";
    o << "  <LogCategories>\n";
    for (const LogCategory& c : kLogCategories) {
        o << "    <Category name=\"" << c.name << "\" description=\"" << Escape(c.description) << "\"/>\n";
    }
    o << "  </LogCategories>\n";
    o << "  <DefaultExperiment startTime=\"0\" stepSize=\"" << Number(fmu::kControlPeriod) << "\"/>\n";
    o << "  <ModelVariables>\n";
    // The standard identifies a variable in ModelStructure by its position in this list, counted
    // from 1. The code derives that index as valueReference + 1, so the table must hold value
    // reference 0 first, then 1, and so on without gaps. fmi2GetReal and fmi2SetReal index the
    // same table directly by value reference.
    for (const fmu::Variable& v : vars) {
        o << "    <!-- index " << v.valueReference + 1 << " -->\n"
          << "    <ScalarVariable name=\"" << v.name << "\" valueReference=\"" << v.valueReference << "\"\n"
          << "      description=\"" << Escape(v.description) << "\"\n"
          << "      causality=\"" << fmu::CausalityName(v.causality) << "\" variability=\""
          << fmu::VariabilityName(v.variability) << "\"";
        // A parameter starts at exactly its start value. The standard does not allow this
        // attribute on inputs, and for discrete outputs its default is "calculated".
        if (v.causality == fmu::Causality::Parameter) o << " initial=\"exact\"";
        o << ">\n      <Real unit=\"" << Escape(v.unit) << "\"";
        if (v.hasRange) o << " min=\"" << Number(v.minimum) << "\" max=\"" << Number(v.maximum) << "\"";
        if (v.hasStart) o << " start=\"" << Number(v.start) << "\"";
        o << "/>\n    </ScalarVariable>\n";
    }
    o << "  </ModelVariables>\n";
    // Outputs change only in control steps: at a communication point they depend on no
    // input directly (no algebraic loop through the unit), and they start at 0.
    o << "  <ModelStructure>\n    <Outputs>\n";
    // The empty dependencies attribute carries meaning: it declares that there are none. Without
    // the attribute an importer must assume that the output depends on every input.
    for (const fmu::Variable& v : vars) {
        if (v.causality == fmu::Causality::Output) o << "      <Unknown index=\"" << v.valueReference + 1 << "\" dependencies=\"\"/>\n";
    }
    o << "    </Outputs>\n    <InitialUnknowns>\n";
    // The standard wants outputs whose initial value is calculated listed a second time here, so
    // this loop has to select the same variables as the one above.
    for (const fmu::Variable& v : vars) {
        if (v.causality == fmu::Causality::Output) o << "      <Unknown index=\"" << v.valueReference + 1 << "\" dependencies=\"\"/>\n";
    }
    o << "    </InitialUnknowns>\n  </ModelStructure>\n</fmiModelDescription>\n";
}

// Writes one HTML table with the variables of a single causality. The optional columns are chosen
// twice, once for the header and once per row, and both choices have to agree or the cells shift
// under the wrong headings.
void WriteTable(std::ostream& o, fmu::Causality causality)
{
    const bool parameters = causality == fmu::Causality::Parameter;
    o << "<table>\n<tr><th>value reference</th><th>name</th><th>variability</th>"
      << (parameters ? "<th>group</th>" : "") << "<th>unit</th>"
      << (causality != fmu::Causality::Output ? "<th>start</th>" : "")
      << (parameters ? "<th>min</th><th>max</th>" : "") << "<th>description</th></tr>\n";
    for (const fmu::Variable& v : fmu::Variables()) {
        if (v.causality != causality) continue;
        o << "<tr><td>" << v.valueReference << "</td><td><code>" << v.name << "</code></td><td>"
          << fmu::VariabilityName(v.variability) << "</td>";
        if (parameters) o << "<td>" << Escape(v.group) << "</td>";
        o << "<td>" << Escape(v.unit) << "</td>";
        // The header has a start column for everything but outputs, so hasStart must be true for
        // the inputs and parameters and false for the outputs to keep the row aligned.
        if (v.hasStart) o << "<td>" << Number(v.start) << "</td>";
        if (parameters) o << "<td>" << Number(v.minimum) << "</td><td>" << Number(v.maximum) << "</td>";
        o << "<td>" << Escape(v.description) << "</td></tr>\n";
    }
    o << "</table>\n";
}

void WriteDocumentation(std::ostream& o)
{
    // The prose is fixed text with only the value reference ranges filled in. Each range is
    // inclusive, so a group that begins at 10 and has 4 members reads 10–13, and this requires the
    // members of a group to be consecutive. Numbers in the prose, such as the 1 ns that matches
    // kTimeTolerance in fmi2_cosim.cpp, have to be updated by hand.
    const fmu::Layout l = fmu::VariableLayout();
    o << R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>QM47TRX co-simulation unit</title>
<style>
body { font-family: sans-serif; max-width: 70em; margin: 2em auto; line-height: 1.4; }
table { border-collapse: collapse; font-size: 90%; }
th, td { border: 1px solid #bbb; padding: 0.2em 0.5em; text-align: left; vertical-align: top; }
th { background: #eee; }
code { font-size: 95%; }
</style>
</head>
<body>
<h1>QM47TRX — controller of a grid-connected three-level NPC converter</h1>
<p>This unit (FMI 2.0, co-simulation) contains the real-time controller of a grid-connected
three-level neutral-point-clamped converter. Every 150 µs of simulated time it runs one control step:
it measures the grid, tracks it with a PLL, runs the protections, rides through dips and swells,
regulates the converter currents and produces the six PWM compare values of the bridge.
Its results are bit for bit those of the controller's native library driven with the same control steps.</p>

<h2>How to use it</h2>
<ul>
<li><b>Time.</b> Control step <i>k</i> (<i>k</i> = 1, 2, …) falls due at <i>startTime</i> + <i>k</i> · 150 µs.
<code>fmi2DoStep(t, h)</code> runs every control step due in [<i>t</i>, <i>t</i> + <i>h</i>) with the inputs
set before the call; a step due within 1 ns of <i>t</i> + <i>h</i> belongs to the next communication step.
The outputs at a communication point are those of the last control step due before it (0 before the first).
Any communication step size works (<code>canHandleVariableCommunicationStepSize</code>); with 150 µs, the
default experiment's step size, each communication step runs one control step and the outputs follow
the inputs by one control period, as in the converter's own processor.</li>
<li><b>Inputs</b> (value references )" << l.firstInput << "–" << l.firstInput + l.inputCount - 1
      << R"(): the measured voltages (kV) and currents (kA) and the commands. Currents are positive out of
the converter towards the grid. Inputs take any value, as through the native interface: a control step with a
non-finite or out-of-range input holds the controller (its invalid-input step).</li>
<li><b>Outputs</b> (value references )" << l.firstOutput << "–" << l.firstOutput + l.outputCount - 1
      << R"(): discrete, changed only by control steps; they do not depend directly on the inputs at a
communication point, so the unit closes no algebraic loop with a plant model.</li>
<li><b>Parameters</b> (value references )" << l.firstParameter << "–" << l.firstParameter + l.parameterCount - 1
      << R"(): the rating is fixed (set it before <code>fmi2ExitInitializationMode</code>); the protection and
ride-through settings are tunable between communication steps. A parameter must be a finite number within
its min and max, or the call is rejected.</li>
<li><b>Several instances</b> may run in one process; they share nothing.</li>
<li><b>States.</b> <code>fmi2GetFMUstate</code>/<code>fmi2SetFMUstate</code> save and restore the whole
controller state with the unit's time, inputs and outputs; serialised states are versioned and are read only
by a unit with the same state layout (its GUID tells).</li>
<li><b>Messages</b> go to the importer's logger only. Categories: <code>logStatusError</code> (rejected calls,
always reported), <code>logStatusWarning</code>, <code>logCalls</code>. A rejected call returns
<code>fmi2Error</code> with the reason and changes nothing.</li>
</ul>

<h2>Inputs</h2>
)";
    WriteTable(o, fmu::Causality::Input);
    o << "<h2>Parameters</h2>\n";
    WriteTable(o, fmu::Causality::Parameter);
    o << "<h2>Outputs</h2>\n";
    WriteTable(o, fmu::Causality::Output);
    o << "<p>GUID " << fmu::Guid() << ", version " << QM47TRX_VERSION_STRING << ".</p>\n</body>\n</html>\n";
}

// Replaces an existing file but creates no directory, so a missing documentation directory makes
// the open fail. The writer function reports nothing itself; stream errors are remembered and show
// in the final test.
bool WriteFile(const std::string& path, void (*write)(std::ostream&))
{
    // Binary mode keeps the line ends as written, so Windows produces the same bytes as other
    // platforms.
    std::ofstream file(path, std::ios::binary);
    if (!file) return false;
    write(file);
    // Closing flushes the buffer, so a full disk may show up only now. The state is therefore
    // tested after the close, not before.
    file.close();
    return static_cast<bool>(file);
}

}  // namespace

// Exit status 0 means both files were written, 1 that one of them failed, and 2 a wrong number of
// arguments, which lets a build script tell the cases apart.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: qm47_fmi2_describe OUTPUT_DIR (needs OUTPUT_DIR/documentation)\n";
        return 2;
    }
    const std::string dir = argv[1];
    // The description is written first. If it fails the documentation is not attempted, and if the
    // documentation fails the description stays in place.
    if (!WriteFile(dir + "/modelDescription.xml", WriteModelDescription) ||
        !WriteFile(dir + "/documentation/index.html", WriteDocumentation)) {
        std::cerr << "qm47_fmi2_describe: cannot write into " << dir << "\n";
        return 1;
    }
    return 0;
}
