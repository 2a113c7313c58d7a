// SPDX-License-Identifier: Apache-2.0
// The latency histogram of `vornctl bench --plot FILE`, written as a self-contained SVG.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace vornctl {

// Writes the histogram of `samples` to `file` (opened for `path`) and closes it. False with
// *error set when there is nothing to plot or the file cannot be written whole. `caption`
// says what was measured where (driver, version, host).
bool WriteLatencyPlot(FILE* file, const char* path,
                      const std::vector<std::chrono::nanoseconds>& samples,
                      const std::string& caption, std::string* error);

// The SVG text itself; `samples` must not be empty.
std::string LatencyPlotSvg(std::vector<std::chrono::nanoseconds> samples,
                           const std::string& caption);

// Writes the samples to `file` (opened for `path`), one "sample,latency_ns" row each in
// the order measured, and closes it.
bool WriteLatencyCsv(FILE* file, const char* path,
                     const std::vector<std::chrono::nanoseconds>& samples, std::string* error);

// "1 sample", "2 samples".
std::string Samples(size_t count);

}  // namespace vornctl
