// report_output.h - the carousel probe's report as `dsmcc info` prints it,
// JSON and text (docs/tool-json.md).
#ifndef DSMCC_ANALYSIS_REPORT_OUTPUT_H
#define DSMCC_ANALYSIS_REPORT_OUTPUT_H

#include <nlohmann/json.hpp>
#include <string>

#include "analysis/probe_report.h"

namespace dsmcc_analysis {

// The report as `dsmcc info` prints it: JSON members ("carousels",
// "stream_event_sections", "drops") and lines of text.
nlohmann::json reportJson(const ProbeReport& report);
std::string reportText(const ProbeReport& report);
// The timing alone: a JSON object, and one line of text.
nlohmann::json timingJson(const TimingReport& timing);
std::string timingText(const TimingReport& timing);

}  // namespace dsmcc_analysis

#endif  // DSMCC_ANALYSIS_REPORT_OUTPUT_H
