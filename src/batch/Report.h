#pragma once

#include "BatchOptions.h"
#include "BatchRun.h"

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>
#include <vector>

// What a run reports: the report document, the short text summary and the HTML page.
namespace batch {

// The figures of a report, by the file names the page links to (beside it).
struct FigureFiles {
    std::string uncertainty, crossValidation, coverage, residuals, views, distortion, stereo, thumbnails;
    std::string sheet;  // the estimated sheet's shape, when it was estimated
    std::vector<std::string> undistorted;
};

nlohmann::ordered_json reportDocument(BatchOptions const& options, RunResult const& run);

// The line of frame counts: read, detected, rejected as blurred and as repeats, kept.
void writeCounts(std::ostream& out, Counts const& counts);

void writeSummary(std::ostream& out, BatchOptions const& options, RunResult const& run);

// One page, no script and no network: the summary as tables and the figures as images beside it.
std::string reportPage(BatchOptions const& options, RunResult const& run, FigureFiles const& figures);

char const* modelName(int model);

}  // namespace batch
