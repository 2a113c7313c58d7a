// SPDX-License-Identifier: Apache-2.0
// The latency histogram of `vornctl bench --plot FILE`, written as a self-contained SVG.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vornctl {

// Writes the histogram of `samples` to `path`, replacing the file. False with *error set
// when there is nothing to plot or the file cannot be written whole.
bool WriteLatencyPlot(const char* path, const std::vector<std::chrono::nanoseconds>& samples,
                      std::string* error);

// The SVG text itself; `samples` must not be empty.
std::string LatencyPlotSvg(std::vector<std::chrono::nanoseconds> samples);

}  // namespace vornctl
