/*
 * Checks the launcher's command line parser and the layout of its help text. Parser results of all
 * kinds are reduced to one string by describe(), so a run, an early exit and an error can share
 * one table.
 */
#include <gtest/gtest.h>

#include "main.hpp"

namespace QuillonDesk {
namespace {

struct CliRow {
    std::vector<std::string> args;
    std::string outcome;  // "run <profile> <config|->", "help", "version" or the error chain
};

// An absent config path is shown as "-", so a file really named "-" would look the same here.
std::string describe(const Result<std::variant<CliArgs, CliExit>>& parsed) {
    if (!parsed) return parsed.error().full();
    if (const auto* exit_now = std::get_if<CliExit>(&parsed.value()))
        return *exit_now == CliExit::Help ? "help" : "version";
    const auto& cli = std::get<CliArgs>(parsed.value());
    return std::string("run ") + std::string(config::profile_name(cli.profile)) + " " +
           (cli.config_path ? cli.config_path->string() : "-");
}

// Reading stops at the first argument that settles the outcome: "--help x" is help, "x --help" an
// error. Among repeated settings the last wins, and the word after an option is its value even
// when it looks like an option.
TEST(CommandLine, ArgumentsAreReadLeftToRightAndCompareWhole) {
    const std::string prefix = "failed to parse launcher arguments: ";
    const std::vector<CliRow> rows{
        {{}, "run Packaged -"},
        {{"--dev"}, "run Dev -"},
        {{"--dev", "--profile", "packaged"}, "run Packaged -"},
        {{"--profile", "packaged", "--dev"}, "run Dev -"},
        {{"--profile", "dev"}, "run Dev -"},
        {{"--config", "a", "--config", "b"}, "run Packaged b"},
        {{"--config", "--dev"}, "run Packaged --dev"},
        {{"--profile", "--dev"}, prefix + "invalid profile '--dev', expected dev|packaged"},
        {{"--profile"}, prefix + "--profile expects one value: dev|packaged"},
        {{"--dev", "--profile"}, prefix + "--profile expects one value: dev|packaged"},
        {{"--config"}, prefix + "--config expects a file path"},
        {{"--profile", "DEV"}, prefix + "invalid profile 'DEV', expected dev|packaged"},
        {{"--config=x.toml"}, prefix + "unknown argument: --config=x.toml"},
        {{"--verbose"}, prefix + "unknown argument: --verbose"},
        {{"-Vh"}, prefix + "unknown argument: -Vh"},
        {{"--"}, prefix + "unknown argument: --"},
        {{"--DEV"}, prefix + "unknown argument: --DEV"},
        {{"--help", "x"}, "help"},
        {{"x", "--help"}, prefix + "unknown argument: x"},
        {{"-h"}, "help"},
        {{"-V", "--bogus"}, "version"},
        {{"--bogus", "-V"}, prefix + "unknown argument: --bogus"},
        {{"--profile", "DEV", "-V"}, prefix + "invalid profile 'DEV', expected dev|packaged"},
        {{"--version"}, "version"},
        {{"--config", "-h"}, "run Packaged -h"},
        {{"\xff"}, prefix + "unknown argument: \xEF\xBF\xBD"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        EXPECT_EQ(describe(parse_args(row.args)), row.outcome);
    }
}

// 0xFE never occurs in UTF-8, so the path must bypass the lossy conversion seen in the "\xff" row
// above.
TEST(CommandLine, ConfigPathKeepsItsBytes) {
    const auto parsed = parse_args({"--config", "dir/\xfe.toml"});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(std::get<CliArgs>(parsed.value()).config_path->native(), "dir/\xfe.toml");
}

TEST(CommandLine, HelpDescriptionsStartInColumn23) {
    std::string_view text = kHelpText;
    EXPECT_TRUE(text.ends_with("Show this help\n\n"));
    int option_lines = 0;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        const std::string_view line = text.substr(0, newline);
        // Needs a newline at the end of the text, as expected above: npos + 1 is 0 and would
        // remove nothing.
        text.remove_prefix(newline + 1);
        if (!line.starts_with("  -")) continue;
        ++option_lines;
        // Indexes count from 0, so 21 is column 22, the gap, and 22 is column 23, the first
        // letter.
        EXPECT_EQ(line[21], ' ') << line;
        EXPECT_NE(line[22], ' ') << line;
    }
    // Keeps the loop from passing because no line matched.
    EXPECT_EQ(option_lines, 5);
}

}  // namespace
}  // namespace QuillonDesk
