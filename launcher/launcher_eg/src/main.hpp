#pragma once
// Program entry: command line, start-up order and the one fatal path.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config.hpp"
#include "error.hpp"

namespace QuillonDesk {

inline constexpr std::string_view kVersionLine = "QuillonDesk 3.0.0\n";
extern const std::string_view kHelpText;

struct CliArgs {
    config::Profile profile = config::Profile::Packaged;
    std::optional<std::filesystem::path> config_path;  // exactly as given
};

enum class CliExit { Help, Version };

// Arguments after the program name, read left to right; -h and -V act the moment they are reached.
Result<std::variant<CliArgs, CliExit>> parse_args(const std::vector<std::string>& args);

// Returns only with an error; otherwise it ends the process with the supervisor's exit code.
Error run(const std::vector<std::string>& args);

[[noreturn]] void main(int argc, char** argv);

}  // namespace QuillonDesk
