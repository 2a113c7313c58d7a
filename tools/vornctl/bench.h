// SPDX-License-Identifier: Apache-2.0
// `vornctl bench`: times the public calls on one session and the latency from vorn_signal to
// the entry of the callback it completes. Results go to stdout, progress to stderr.
//
// Per-call costs are timed in blocks of calls, one clock reading at each end of a block, so
// that the clock's own cost does not swell them. The latency is timed per callback.
#pragma once

namespace vornctl {

struct BenchOptions {
  int iterations = 10000;          // calls timed per operation
  int samples = 2000;              // asynchronous waits timed for the latency figures
  int budgetMs = 1000;             // no operation runs longer than this, whatever the counts
  const char* plotPath = nullptr;  // where to write the latency histogram (SVG), or null
  const char* csvPath = nullptr;   // where to write the latency samples (CSV), or null
};

// The exit status: 0 when every call did what it must, 1 otherwise. The output files are
// opened before anything is measured, so that a bad path costs no run.
int RunBench(const BenchOptions& options);

}  // namespace vornctl
