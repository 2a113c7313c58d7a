// SPDX-License-Identifier: Apache-2.0
// vornctl: command-line client of libvorn. Parses the command line and runs one command.
// Exit status: 0 success, 1 a check or call failed, 2 bad usage.
#include <pthread.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench.h"
#include "reporters.h"
#include "steps.h"
#include "system/log.h"

namespace vornctl {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The VERB level's mask; the bits enable the library's core (0x2) and driver-layer (0x8)
// groups.
constexpr int kVerboseLevel = 5;
constexpr uint32_t kLibraryGroups = 0x2 | 0x8;

struct Command {
  const char* name;
  const char* summary;
  const char* options;  // the command's own options, one per line, or empty
  int (*run)(const std::vector<std::string>& args);
};

int RunDemo(const std::vector<std::string>& args);
int RunSelftest(const std::vector<std::string>& args);
int RunBenchCommand(const std::vector<std::string>& args);
int RunHelp(const std::vector<std::string>& args);

const Command kCommands[] = {
    {"demo", "narrated end-to-end run of the library's public calls", "", RunDemo},
    {"selftest", "the demo's checks, one line each; exit status 0 when all pass", "", RunSelftest},
    {"bench", "short benchmark of the public calls and of callback latency",
     "  --iterations N   calls timed per operation (default 10000)\n"
     "  --samples N      asynchronous waits timed for the latency (default 2000)\n"
     "  --budget-ms N    longest time any one operation may run (default 1000)\n",
     RunBenchCommand},
    {"help", "show this text, or a command's help: vornctl help COMMAND", "", RunHelp},
};

const Command* FindCommand(const std::string& name) {
  for (const Command& command : kCommands) {
    if (name == command.name) return &command;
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
               "  --help           show the command's help\n");
}

void PrintCommandHelp(const Command& command, FILE* out) {
  std::fprintf(out, "usage: vornctl %s [OPTIONS]\n%s\n\noptions:\n%s", command.name,
               command.summary, command.options);
  std::fprintf(out,
               "  --verbose        show the library's verbose log lines (on stderr)\n"
               "  --help           show this help\n");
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
bool ParseCount(const std::string& text, int* value) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || parsed < 1 || parsed > INT_MAX) return false;
  *value = static_cast<int>(parsed);
  return true;
}

// The options every command takes. True when `arg` was one of them; *exitCode is set when the
// command must end at once (after --help).
bool CommonOption(const Command& command, const std::string& arg, int* exitCode) {
  if (arg == "--verbose") {
    EnableVerbose();
    return true;
  }
  if (arg == "--help" || arg == "-h") {
    PrintCommandHelp(command, stdout);
    *exitCode = kExitOk;
    return true;
  }
  return false;
}

// Parses a command without options of its own; -1 when the command may go on.
int ParsePlain(const Command& command, const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    int exitCode = -1;
    if (!CommonOption(command, arg, &exitCode)) {
      return UsageError(&command, "unknown option for " + std::string(command.name) + ": " + arg);
    }
    if (exitCode >= 0) return exitCode;
  }
  return -1;
}

int RunDemo(const std::vector<std::string>& args) {
  if (const int done = ParsePlain(*FindCommand("demo"), args); done >= 0) return done;
  std::printf(
      "vornctl demo: each step calls libvorn's public interface and checks the result.\n"
      "[Bracketed] lines are the library's own log on stderr: a time-out logs a WARN and an\n"
      "ERROR line, a cancellation two WARN lines.\n");
  DemoReporter reporter;
  return RunSteps(reporter) ? kExitOk : kExitFailed;
}

int RunSelftest(const std::vector<std::string>& args) {
  if (const int done = ParsePlain(*FindCommand("selftest"), args); done >= 0) return done;
  SelftestReporter reporter;
  return RunSteps(reporter) ? kExitOk : kExitFailed;
}

int RunBenchCommand(const std::vector<std::string>& args) {
  const Command& command = *FindCommand("bench");
  BenchOptions options;
  struct CountOption {
    const char* flag;
    int* value;
  };
  const CountOption counts[] = {{"--iterations", &options.iterations},
                                {"--samples", &options.samples},
                                {"--budget-ms", &options.budgetMs}};
  for (size_t i = 0; i < args.size(); ++i) {
    int exitCode = -1;
    if (CommonOption(command, args[i], &exitCode)) {
      if (exitCode >= 0) return exitCode;
      continue;
    }
    const CountOption* match = nullptr;
    std::string value;
    for (const CountOption& count : counts) {
      const std::string flag = count.flag;
      if (args[i] == flag) {
        match = &count;
        if (i + 1 < args.size()) value = args[++i];
      } else if (args[i].compare(0, flag.size() + 1, flag + "=") == 0) {
        match = &count;
        value = args[i].substr(flag.size() + 1);
      }
      if (match) break;
    }
    if (!match) return UsageError(&command, "unknown option for bench: " + args[i]);
    if (!ParseCount(value, match->value)) {
      return UsageError(&command,
                        std::string(match->flag) + " needs a positive number, not '" + value + "'");
    }
  }
  return RunBench(options);
}

int RunHelp(const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    PrintUsage(stdout);
    return kExitOk;
  }
  const Command* command = FindCommand(args[0]);
  if (!command || args.size() > 1) return UsageError(nullptr, "help takes one command name");
  PrintCommandHelp(*command, stdout);
  return kExitOk;
}

}  // namespace

int Main(int argc, char** argv) {
  // Lines stay whole and in order when the library's log lines share the terminal.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  pthread_setname_np(pthread_self(), "vornctl");
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t first = 0;
  for (; first < args.size() && args[first].rfind("-", 0) == 0; ++first) {
    if (args[first] == "--verbose") {
      EnableVerbose();
    } else if (args[first] == "--help" || args[first] == "-h") {
      PrintUsage(stdout);
      return kExitOk;
    } else {
      return UsageError(nullptr, "unknown option: " + args[first]);
    }
  }
  if (first == args.size()) return UsageError(nullptr, "no command given");
  const Command* command = FindCommand(args[first]);
  if (!command) return UsageError(nullptr, "unknown command: " + args[first]);
  return command->run(std::vector<std::string>(args.begin() + first + 1, args.end()));
}

}  // namespace vornctl

int main(int argc, char** argv) {
  return vornctl::Main(argc, argv);
}
