// The launcher's command line: the arguments are the pieces of the input between NUL bytes. The result is
// compared with a plain model of the rules: left to right, whole words, the last value wins, -h and -V
// end the reading, anything else is an error.
#include <optional>
#include <variant>

#include "main.hpp"
#include "support.hpp"
#include "text.hpp"

namespace {

using QuillonDesk::CliArgs;
using QuillonDesk::CliExit;
using QuillonDesk::config::Profile;

// What the rules give for one argument list. When ok is false or exit is set, profile and config
// may still hold values from earlier arguments, and the target does not compare them.
struct Expected {
    bool ok = true;
    std::optional<CliExit> exit;
    Profile profile = Profile::Packaged;
    std::optional<std::string> config;
};

// An option that takes a value consumes it with ++i, so the value is never read as an option
// itself: --config --dev gives the config "--dev" and leaves the profile packaged. A missing
// value, or a --profile value other than dev and packaged, fails its condition and falls through
// to the error.
Expected model(const std::vector<std::string>& args) {
    Expected e;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--dev") {
            e.profile = Profile::Dev;
        } else if (a == "--profile" && i + 1 < args.size() && (args[i + 1] == "dev" || args[i + 1] == "packaged")) {
            e.profile = args[++i] == "dev" ? Profile::Dev : Profile::Packaged;
        } else if (a == "--config" && i + 1 < args.size()) {
            e.config = args[++i];
        } else if (a == "-V" || a == "--version" || a == "-h" || a == "--help") {
            e.exit = a == "-V" || a == "--version" ? CliExit::Version : CliExit::Help;
            // Returning here leaves the later arguments unread: -h before an unknown word is Help,
            // the unknown word before -h is an error.
            return e;
        } else {
            e.ok = false;
            return e;
        }
    }
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace QuillonDesk;
    // An empty input still gives one empty argument, which the model refuses.
    const std::vector<std::string> args = fuzz::split_at_nul(fuzz::as_text(data, size));
    const auto parsed = parse_args(args);
    const Expected expected = model(args);
    fuzz::require(parsed.ok() == expected.ok, "accepted exactly when the rules accept");
    if (!parsed) {
        const Error& error = parsed.error();
        fuzz::require(error.chain().size() == 2 && error.outer() == "failed to parse launcher arguments",
                      "one context over one cause");
        fuzz::require(text::is_valid_utf8(error.full()), "the message is UTF-8 whatever the arguments");
        return 0;
    }
    if (const auto* exit_now = std::get_if<CliExit>(&parsed.value())) {
        // An empty expected.exit is unequal to any value, so an exit the model did not foresee
        // fails here too.
        fuzz::require(expected.exit == *exit_now, "help and version act where they stand");
        return 0;
    }
    const CliArgs& cli = std::get<CliArgs>(parsed.value());
    fuzz::require(!expected.exit && cli.profile == expected.profile, "the last profile wins");
    // Presence is compared first, so *expected.config is read only when both sides hold a value.
    fuzz::require(cli.config_path.has_value() == expected.config.has_value() &&
                      (!cli.config_path || cli.config_path->native() == *expected.config),
                  "the last --config wins and keeps its bytes");
    for (const std::string& arg : args)
        fuzz::require(text::is_valid_utf8(text::quoted(text::lossy_utf8(arg))), "UTF-8");
    return 0;
}
