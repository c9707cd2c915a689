#include "main.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "logging.hpp"
#include "paths.hpp"
#include "single_instance.hpp"
#include "supervisor.hpp"
#include "text.hpp"

namespace QuillonDesk {

const std::string_view kHelpText =
    "QuillonDesk 3.0.0\n"
    "\n"
    "USAGE:\n"
    "  QuillonDesk [--profile dev|packaged] [--dev] [--config <path>]\n"
    "\n"
    "OPTIONS:\n"
    "  --dev               Shortcut for --profile dev\n"
    "  --profile <name>    Profile to run (dev|packaged), default packaged\n"
    "  --config <path>     Path to launcher.toml (default: <exe_dir>/config/launcher.toml)\n"
    "  -V, --version       Print version and exit\n"
    "  -h, --help          Show this help\n"
    "\n";

namespace {

constexpr std::string_view kArgsContext = "failed to parse launcher arguments";

// Straight to the descriptor, past the logger. A failed write is not an error of the launcher: it ends as
// planned, with help or version and exit code 0, or with the fatal exit code 1.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

Result<std::variant<CliArgs, CliExit>> parse_args(const std::vector<std::string>& args) {
    CliArgs parsed;
    const auto fail = [](std::string message) { return Error(std::move(message)).context(std::string(kArgsContext)); };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--dev") {
            parsed.profile = config::Profile::Dev;
        } else if (arg == "--profile") {
            if (i + 1 == args.size()) return fail("--profile expects one value: dev|packaged");
            const std::string& value = args[++i];
            if (value == "dev") parsed.profile = config::Profile::Dev;
            else if (value == "packaged") parsed.profile = config::Profile::Packaged;
            else return fail(fmt::format("invalid profile '{}', expected dev|packaged", text::lossy_utf8(value)));
        } else if (arg == "--config") {
            if (i + 1 == args.size()) return fail("--config expects a file path");
            parsed.config_path = std::filesystem::path(args[++i]);  // any bytes: paths need not be text
        } else if (arg == "-V" || arg == "--version") {
            return std::variant<CliArgs, CliExit>(CliExit::Version);
        } else if (arg == "-h" || arg == "--help") {
            return std::variant<CliArgs, CliExit>(CliExit::Help);
        } else {
            return fail(fmt::format("unknown argument: {}", text::lossy_utf8(arg)));
        }
    }
    return std::variant<CliArgs, CliExit>(std::move(parsed));
}

Error run(const std::vector<std::string>& args) {
    auto parsed = parse_args(args);
    if (!parsed) return std::move(parsed).error();
    if (const auto* exit_now = std::get_if<CliExit>(&parsed.value())) {
        write_all(STDOUT_FILENO, *exit_now == CliExit::Version ? kVersionLine : kHelpText);
        std::exit(0);
    }
    const CliArgs cli = std::get<CliArgs>(std::move(parsed).value());

    auto runtime = paths::RuntimePaths::determine();
    if (!runtime) return std::move(runtime).error();

    auto loaded = config::load(cli.profile, cli.config_path, runtime.value());
    if (!loaded) return std::move(loaded).error();
    const config::Config& config = loaded.value();

    logging::set_level_from_config(config.logging.level);
    logging::log(logging::Level::Info, logging::kMain, "QuillonDesk 3.0.0 starting with profile={}",
                 config::profile_name(cli.profile));

    auto guard = single_instance::acquire(config.lock_file);
    if (!guard) return std::move(guard).error();

    auto code = supervisor::supervise(config);
    if (!code) return std::move(code).error();
    logging::log(logging::Level::Info, logging::kMain, "QuillonDesk exiting with code={}", code.value());
    std::exit(code.value());  // the lock goes with the process; its file stays on disk
}

namespace {

// An exception (running out of memory, say) ends like any other fatal error: on its way out it passes the
// children's guards, which stop them, instead of ending the process in std::terminate.
Error start_and_run(int argc, char** argv) {
    try {
        if (!logging::LOGGER_INITIALIZED) logging::init();
        return run(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
    } catch (const std::exception& exception) {
        return Error(exception.what());
    } catch (...) {
        return Error("unknown exception");
    }
}

}  // namespace

void main(int argc, char** argv) {
    // For the whole run; children get the default action back before their program starts.
    ::signal(SIGPIPE, SIG_IGN);
    const Error error = start_and_run(argc, argv);
    if (logging::max_level() != logging::Level::Off)
        logging::log(logging::Level::Error, logging::kMain, "fatal: {}", error.full());
    write_all(STDERR_FILENO, fmt::format("QuillonDesk error: {}\n", error.full()));
    std::exit(1);
}

}  // namespace QuillonDesk
