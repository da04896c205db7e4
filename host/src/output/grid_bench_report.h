// The grid bench's section of report.html, drawn from grid_bench_verdicts.json: the fault
// matrices first, then the other families, the step-response figures, and (collapsed) each
// fault case's voltage against the ride-through curve with the reactive current underneath.
#pragma once

#include <string>

namespace qm47host {

// HTML of the section; empty when the folder holds no bench verdicts. A verdict file that
// cannot be read gives a section saying so.
std::string gridBenchSection(const std::string &dir);

}  // namespace qm47host
