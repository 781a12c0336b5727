// `tonvale-cli COMMAND --help` for every command that `tonvale-cli --help` lists: the
// command's own usage on stdout and exit 0, wherever --help stands on the line, without
// doing the command's work.
#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

childprocess::TOutcome RunCli(std::vector<std::string> args) {
    args.insert(args.begin(), TONVALE_CLI_PATH);
    return childprocess::Run({.args = args});
}

// The command names of the list in `tonvale-cli --help`.
std::vector<std::string> ListedCommands() {
    const childprocess::TOutcome help = RunCli({"--help"});
    std::istringstream lines(help.out);
    std::vector<std::string> names;
    bool inList = false;
    for (std::string line; std::getline(lines, line);) {
        if (line == "Commands:")
            inList = true;
        else if (line.empty())
            inList = false;
        else if (inList && line.size() > 2 && line.compare(0, 2, "  ") == 0 && line[2] != ' ')
            names.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    return names;
}

TEST(CliHelp, EveryCommandShowsItsOwnUsage) {
    const std::vector<std::string> commands = ListedCommands();
    ASSERT_GE(commands.size(), 10u);
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        const childprocess::TOutcome outcome = RunCli({command, "--help"});
        EXPECT_EQ(outcome.Status(), 0);
        EXPECT_EQ(outcome.out.rfind("Usage: tonvale-cli " + command + " ", 0), 0u) << outcome.out;
        EXPECT_EQ(outcome.err, "");
    }
}

TEST(CliHelp, AskedAnywhereOnTheLine) {
    // The rip would need a disc and the grab a track: help is shown instead of either.
    const std::vector<std::vector<std::string>> lines = {
        {"rip", "--format", "flac", "--help", "out"},
        {"rip", "--help", "--help"},
        {"grab", "-h"},
        {"offset", "find", "--help"},
        {"help", "lookup"},
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line[0] + " " + line[1]);
        const childprocess::TOutcome outcome = RunCli(line);
        EXPECT_EQ(outcome.Status(), 0) << outcome.err;
        const std::string command = line[0] == "help" ? line[1] : line[0];
        EXPECT_EQ(outcome.out.rfind("Usage: tonvale-cli " + command + " ", 0), 0u) << outcome.out;
        EXPECT_EQ(outcome.err, "");
    }
    const childprocess::TOutcome unknown = RunCli({"help", "frobnicate"});
    EXPECT_EQ(unknown.Status(), 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_NE(unknown.err.find("unknown command 'frobnicate'"), std::string::npos) << unknown.err;
}

} // namespace
