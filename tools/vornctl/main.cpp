// SPDX-License-Identifier: Apache-2.0
// vornctl: command-line client of libvorn. Parses the command line and runs one command.
// Exit status: 0 success, 1 a check or call failed (or stdout could not be written), 2 bad
// usage.
#include <getopt.h>
#include <pthread.h>
#include <vorn.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench.h"
#include "reporters.h"
#include "state.h"
#include "steps.h"
#include "system/log.h"

namespace vornctl {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Not yet decided: the command goes on.
constexpr int kGoOn = -1;

// The VERB level's mask; the bits enable the library's core (0x2) and driver-layer (0x8)
// groups.
constexpr int kVerboseLevel = 5;
constexpr uint32_t kLibraryGroups = 0x2 | 0x8;

// getopt_long's codes for options without a short form.
enum LongOnly { kVersion = 256, kIterations, kSamples, kBudgetMs, kPlot, kCsv };

struct Command {
  const char* name;
  const char* summary;
  const char* options;  // the command's own options, one per line, or empty
  int (*run)(int argc, char** argv);
};

int RunDemo(int argc, char** argv);
int RunSelftest(int argc, char** argv);
int RunBenchCommand(int argc, char** argv);
int RunState(int argc, char** argv);
int RunHelp(int argc, char** argv);

const Command kCommands[] = {
    {"demo", "narrated end-to-end run of the library's public calls", "", RunDemo},
    {"selftest", "the demo's checks, one line each; exit status 0 when all pass", "", RunSelftest},
    {"bench", "short benchmark of the public calls and of callback latency",
     "  --iterations N   calls timed per operation (default 10000)\n"
     "  --samples N      asynchronous waits timed for the latency (default 2000)\n"
     "  --budget-ms N    longest time any one operation may run (default 1000)\n"
     "  --plot FILE      write the latency histogram to FILE as SVG\n"
     "  --csv FILE       write the latency samples to FILE as CSV (sample,latency_ns)\n",
     RunBenchCommand},
    {"state", "the kernel module's listing of its clients, objects and registrations (root)", "",
     RunState},
    {"help", "show this text, or a command's help: vornctl help COMMAND", "", RunHelp},
};

const Command* FindCommand(const char* name) {
  for (const Command& command : kCommands) {
    if (std::strcmp(name, command.name) == 0) return &command;
  }
  return nullptr;
}

void PrintUsage(FILE* out) {
  std::fprintf(out, "usage: vornctl [--verbose] COMMAND [OPTIONS]\n\ncommands:\n");
  for (const Command& command : kCommands) {
    std::fprintf(out, "  %-9s %s\n", command.name, command.summary);
  }
  std::fprintf(out,
               "\noptions of every command:\n"
               "  --verbose        show the library's verbose log lines (on stderr)\n"
               "  --help           show the command's help\n"
               "  --version        show the version of vornctl and libvorn\n"
               "\nSee vornctl(1).\n");
}

void PrintCommandHelp(const Command& command, FILE* out) {
  std::fprintf(out, "usage: vornctl %s [OPTIONS]\n%s\n\noptions:\n%s", command.name,
               command.summary, command.options);
  std::fprintf(out,
               "  --verbose        show the library's verbose log lines (on stderr)\n"
               "  --help           show this help\n");
}

void PrintVersion() {
  std::printf("vornctl (libvorn) %d.%d.%d\n", VORN_VERSION_MAJOR, VORN_VERSION_MINOR,
              VORN_VERSION_PATCH);
}

int UsageError(const Command* command, const std::string& message) {
  std::fprintf(stderr, "vornctl: %s\n", message.c_str());
  if (command) {
    PrintCommandHelp(*command, stderr);
  } else {
    PrintUsage(stderr);
  }
  return kExitUsage;
}

void EnableVerbose() {
  System::g_logInfo.levelMask[kVerboseLevel] |= kLibraryGroups;
}

// Reads a whole positive decimal number within int.
bool ParseCount(const char* text, int* value) {
  if (text[0] == '\0' || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  const long parsed = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || parsed < 1 || parsed > INT_MAX) return false;
  *value = static_cast<int>(parsed);
  return true;
}

// The options every command takes, in getopt_long's form; each command adds its own in front.
#define VORN_COMMON_OPTIONS                                                    \
  {"verbose", no_argument, nullptr, 'v'}, {"help", no_argument, nullptr, 'h'}, \
      {"version", no_argument, nullptr, kVersion}, {                           \
    nullptr, 0, nullptr, 0                                                     \
  }

// Starts a fresh scan: getopt keeps its position between calls, and every command scans its
// own arguments after the global ones. 0 resets it in glibc, musl and bionic alike.
void RestartOptions() {
  optind = 0;
  opterr = 0;
}

// The argument getopt_long just refused, as the user wrote it.
std::string Refused(char** argv) {
  if (optopt != 0 && optopt < kVersion) return std::string("-") + static_cast<char>(optopt);
  return argv[optind - 1];
}

// An option every command takes: kGoOn, or the exit status when the command ends here.
int CommonOption(const Command& command, int option, char** argv) {
  switch (option) {
    case 'v':
      EnableVerbose();
      return kGoOn;
    case 'h':
      PrintCommandHelp(command, stdout);
      return kExitOk;
    case kVersion:
      PrintVersion();
      return kExitOk;
    default:
      return UsageError(&command,
                        "unknown option for " + std::string(command.name) + ": " + Refused(argv));
  }
}

// Parses a command without options of its own: kGoOn, or the exit status.
int ParsePlain(const Command& command, int argc, char** argv) {
  static const option kOptions[] = {VORN_COMMON_OPTIONS};
  RestartOptions();
  for (int option; (option = getopt_long(argc, argv, "+h", kOptions, nullptr)) != -1;) {
    if (const int done = CommonOption(command, option, argv); done != kGoOn) return done;
  }
  if (optind < argc) {
    return UsageError(&command, std::string(command.name) + " takes no argument: " + argv[optind]);
  }
  return kGoOn;
}

int RunDemo(int argc, char** argv) {
  if (const int done = ParsePlain(*FindCommand("demo"), argc, argv); done != kGoOn) return done;
  std::printf(
      "vornctl demo: each step calls libvorn's public interface and checks the result.\n"
      "[Bracketed] lines are the library's own log on stderr: a time-out logs a WARN and an\n"
      "ERROR line, a cancellation two WARN lines.\n");
  DemoReporter reporter;
  return RunSteps(reporter, "demo") ? kExitOk : kExitFailed;
}

int RunSelftest(int argc, char** argv) {
  if (const int done = ParsePlain(*FindCommand("selftest"), argc, argv); done != kGoOn) {
    return done;
  }
  SelftestReporter reporter;
  return RunSteps(reporter, "selftest") ? kExitOk : kExitFailed;
}

int RunState(int argc, char** argv) {
  if (const int done = ParsePlain(*FindCommand("state"), argc, argv); done != kGoOn) return done;
  return ShowState(kStatePath);
}

int RunBenchCommand(int argc, char** argv) {
  const Command& command = *FindCommand("bench");
  static const option kOptions[] = {{"iterations", required_argument, nullptr, kIterations},
                                    {"samples", required_argument, nullptr, kSamples},
                                    {"budget-ms", required_argument, nullptr, kBudgetMs},
                                    {"plot", required_argument, nullptr, kPlot},
                                    {"csv", required_argument, nullptr, kCsv},
                                    VORN_COMMON_OPTIONS};
  BenchOptions options;
  RestartOptions();
  for (int option; (option = getopt_long(argc, argv, "+:h", kOptions, nullptr)) != -1;) {
    int* count = option == kIterations ? &options.iterations
                 : option == kSamples  ? &options.samples
                 : option == kBudgetMs ? &options.budgetMs
                                       : nullptr;
    if (option == ':') {
      return UsageError(&command, std::string(argv[optind - 1]) + " needs a value");
    }
    if (option == kPlot) {
      options.plotPath = optarg;
    } else if (option == kCsv) {
      options.csvPath = optarg;
    } else if (count == nullptr) {
      if (const int done = CommonOption(command, option, argv); done != kGoOn) return done;
    } else if (!ParseCount(optarg, count)) {
      return UsageError(&command, std::string("--") + kOptions[option - kIterations].name +
                                      " needs a positive number, not '" + optarg + "'");
    }
  }
  if (optind < argc)
    return UsageError(&command, std::string("bench takes no argument: ") + argv[optind]);
  return RunBench(options);
}

int RunHelp(int argc, char** argv) {
  if (argc < 2) {
    PrintUsage(stdout);
    return kExitOk;
  }
  if (argc > 2) return UsageError(nullptr, "help takes one command name");
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    PrintUsage(stdout);
    return kExitOk;
  }
  const Command* command = FindCommand(argv[1]);
  if (!command) return UsageError(nullptr, std::string("unknown command: ") + argv[1]);
  PrintCommandHelp(*command, stdout);
  return kExitOk;
}

// Global options, up to the command's name: kGoOn, or the exit status.
int ParseGlobal(int argc, char** argv) {
  static const option kOptions[] = {VORN_COMMON_OPTIONS};
  RestartOptions();
  for (int option; (option = getopt_long(argc, argv, "+h", kOptions, nullptr)) != -1;) {
    switch (option) {
      case 'v':
        EnableVerbose();
        break;
      case 'h':
        PrintUsage(stdout);
        return kExitOk;
      case kVersion:
        PrintVersion();
        return kExitOk;
      default:
        return UsageError(nullptr, "unknown option: " + Refused(argv));
    }
  }
  return kGoOn;
}

int Run(int argc, char** argv) {
  if (const int done = ParseGlobal(argc, argv); done != kGoOn) return done;
  if (optind == argc) return UsageError(nullptr, "no command given");
  const Command* command = FindCommand(argv[optind]);
  if (!command) return UsageError(nullptr, std::string("unknown command: ") + argv[optind]);
  // The command sees its own name first, as a program sees argv[0].
  return command->run(argc - optind, argv + optind);
}

}  // namespace

int Main(int argc, char** argv) {
  // Lines stay whole and in order when the library's log lines share the terminal.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  pthread_setname_np(pthread_self(), "vornctl");
  int status = Run(argc, argv);
  // A report that did not reach its reader is a failure, whatever the checks said.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "vornctl: cannot write to stdout: %s\n", std::strerror(errno));
    status = kExitFailed;
  }
  return status;
}

}  // namespace vornctl

int main(int argc, char** argv) {
  return vornctl::Main(argc, argv);
}
