// SPDX-License-Identifier: Apache-2.0
#include "latency_plot.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "format.h"

namespace vornctl {

namespace {

constexpr int kWidth = 720;
constexpr int kHeight = 400;
constexpr int kLeft = 64;  // room for the count axis
constexpr int kRight = 24;
constexpr int kTop = 64;     // room for the title and the caption
constexpr int kBottom = 56;  // room for the latency axis
constexpr int kBins = 40;
constexpr int kXTicks = 5;  // about this many; their values are round
// Beyond the 99th percentile the tail would squash the rest into a few bars: it shares the
// last bar, which says so.
constexpr size_t kMinSamplesForTail = 100;

// Divides as double to keep the fraction: 1500 ns gives 1.5.
double Micros(std::chrono::nanoseconds ns) {
  return static_cast<double>(ns.count()) / 1000.0;
}

// The sample at `percent` of the sorted samples (nearest rank below).
double At(const std::vector<std::chrono::nanoseconds>& sorted, int percent) {
  // The integer division rounds down: of 2000 samples, percent 99 picks index 1999 * 99 / 100 =
  // 1979 and percent 50 index 999. An empty vector would wrap size() - 1.
  return Micros(sorted[(sorted.size() - 1) * static_cast<size_t>(percent) / 100]);
}

// A marker across the plot at `x`, labelled at height `y` on its left (`anchor` "end") or
// right ("start").
std::string Marker(double x, int y, const char* label, double value, const char* colour,
                   const char* anchor) {
  const double labelX = std::strcmp(anchor, "end") == 0 ? x - 4 : x + 4;
  return Format(
      "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"%s\" "
      "stroke-dasharray=\"4 3\"/>\n"
      "<text x=\"%.1f\" y=\"%d\" fill=\"%s\" text-anchor=\"%s\">%s %.1f us</text>\n",
      x, kTop, x, kHeight - kBottom, colour, labelX, y, colour, anchor, label, value);
}

// Text for an SVG element: the caption holds names from the system (the host's).
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A round step (1, 2 or 5 times a power of ten) that cuts `span` into about `parts`.
double RoundStep(double span, int parts) {
  const double raw = span / parts;
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  const double leading = raw / magnitude;
  return magnitude * (leading < 1.5 ? 1 : leading < 3 ? 2 : leading < 7 ? 5 : 10);
}

// Decimals that show every multiple of `step` exactly.
int DecimalsFor(double step) {
  return std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
}

// A count's height on the count axis, as a share of the axis: log scale, so that bars of a
// few samples in the tail stay visible beside the peak; 0 stays at the bottom.
double CountShare(int count, int most) {
  return most > 0 ? std::log10(1.0 + count) / std::log10(1.0 + most) : 0.0;
}

// Writes `text` to `file` and closes it.
bool WriteAndClose(FILE* file, const char* path, const std::string& text, std::string* error) {
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const int saved = errno;
  if (std::fclose(file) != 0 || !written) {
    *error = Format("cannot write %s: %s", path, std::strerror(written ? errno : saved));
    return false;
  }
  return true;
}

}  // namespace

std::string Samples(size_t count) {
  return Format("%zu sample%s", count, count == 1 ? "" : "s");
}

std::string LatencyPlotSvg(std::vector<std::chrono::nanoseconds> samples,
                           const std::string& caption) {
  std::sort(samples.begin(), samples.end());
  const bool tail = samples.size() >= kMinSamplesForTail;
  const double low = Micros(samples.front());
  const double high = tail ? At(samples, 99) : Micros(samples.back());
  const double span = high > low ? high - low : 1.0;
  int counts[kBins] = {};
  for (std::chrono::nanoseconds sample : samples) {
    const int bin = static_cast<int>((Micros(sample) - low) / span * kBins);
    ++counts[std::clamp(bin, 0, kBins - 1)];
  }
  const int most = *std::max_element(counts, counts + kBins);
  const double plotWidth = kWidth - kLeft - kRight;
  const double plotHeight = kHeight - kTop - kBottom;
  const double barWidth = plotWidth / kBins;
  auto xOf = [&](double micros) { return kLeft + (micros - low) / span * plotWidth; };

  std::string svg = Format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
      "viewBox=\"0 0 %d %d\" font-family=\"sans-serif\" font-size=\"12\">\n"
      "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n"
      "<text x=\"%d\" y=\"20\" font-size=\"14\">vornctl bench: vorn_signal to callback entry, "
      "%s</text>\n"
      "<text x=\"%d\" y=\"38\" fill=\"#555555\">%s</text>\n",
      kWidth, kHeight, kWidth, kHeight, kLeft, Samples(samples.size()).c_str(), kLeft,
      Escaped(caption).c_str());
  for (int bin = 0; bin < kBins; ++bin) {
    if (counts[bin] == 0) continue;
    const double height = plotHeight * CountShare(counts[bin], most);
    svg += Format("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#4477aa\"/>\n",
                  kLeft + bin * barWidth, kHeight - kBottom - height, barWidth - 1, height);
  }
  // Axes, then their ticks: latency along the bottom, callbacks up the side.
  svg += Format("<path d=\"M%d %d V%d H%d\" fill=\"none\" stroke=\"black\"/>\n", kLeft, kTop,
                kHeight - kBottom, kWidth - kRight);
  const double step = RoundStep(span, kXTicks);
  const int decimals = DecimalsFor(step);
  for (double micros = std::ceil(low / step) * step; micros <= low + span + step * 1e-6;
       micros += step) {
    svg += Format("<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%.*f</text>\n", xOf(micros),
                  kHeight - kBottom + 18, decimals, micros);
  }
  svg += Format("<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">latency (us)%s</text>\n",
                kLeft + static_cast<int>(plotWidth / 2), kHeight - 12,
                tail ? "; the last bar holds every sample from the 99th percentile up" : "");
  // Powers of ten up the count axis.
  for (int count = 1; count <= most; count *= 10) {
    const double y = kHeight - kBottom - plotHeight * CountShare(count, most);
    svg += Format("<text x=\"%d\" y=\"%.1f\" text-anchor=\"end\">%d</text>\n", kLeft - 6, y + 4,
                  count);
    if (count > INT_MAX / 10) break;
  }
  svg += Format(
      "<text x=\"16\" y=\"%d\" transform=\"rotate(-90 16 %d)\" "
      "text-anchor=\"middle\">callbacks (log scale)</text>\n",
      kTop + static_cast<int>(plotHeight / 2), kTop + static_cast<int>(plotHeight / 2));
  svg += Marker(xOf(At(samples, 50)), kTop - 6, "median", At(samples, 50), "#228833", "start");
  if (tail) svg += Marker(xOf(high), kTop + 14, "p99", high, "#cc3311", "end");
  svg += "</svg>\n";
  return svg;
}

bool WriteLatencyPlot(FILE* file, const char* path,
                      const std::vector<std::chrono::nanoseconds>& samples,
                      const std::string& caption, std::string* error) {
  if (samples.empty()) {
    std::fclose(file);
    *error = "no latency samples to plot";
    return false;
  }
  return WriteAndClose(file, path, LatencyPlotSvg(samples, caption), error);
}

bool WriteLatencyCsv(FILE* file, const char* path,
                     const std::vector<std::chrono::nanoseconds>& samples, std::string* error) {
  std::string csv = "sample,latency_ns\n";
  for (size_t i = 0; i < samples.size(); ++i) {
    csv += Format("%zu,%lld\n", i, static_cast<long long>(samples[i].count()));
  }
  return WriteAndClose(file, path, csv, error);
}

}  // namespace vornctl
