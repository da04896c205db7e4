// `qm47sim report DIR --pdf`: report.pdf, a report to hand on, for a campaign, a grid bench, a
// scan or a validation folder. A title page (the unit, the library's version and SHA-256, the
// profile and its sources, the date), the verdict tables and the key figures. Every verdict
// in it is the one its study's own function gave (the bench's judgement, a campaign's case
// rows, the scan's and the validation's JSON); nothing is judged here. The pages are drawn by
// tools/pdf_report.py (matplotlib's PDF backend) from what this gathers.
#pragma once

#include <string>

namespace qm47host {

enum class PdfFolder { Campaign, GridBench, Scan, Validation, Unknown };

// What kind of study made the folder (grid bench before campaign: a bench is one too).
PdfFolder pdfFolderKind(const std::string &dir);

// Writes DIR/report.pdf: 0 when written and its verdict held, 1 when written and it did not,
// 2 (the reason on standard error) when it could not be written.
int writePdfReport(const std::string &dir, PdfFolder kind);

}  // namespace qm47host
