/*
 * Turns the launcher's TOML files into a checked Config. The main file is read and mapped to raw
 * records, the Dev profile merges an optional overlay from the same folder over them, and only
 * then are required sections checked, tokens expanded, paths anchored and defaults filled in. The
 * merge has to come before those steps, because a section or command may be present in the overlay
 * alone. Errors are returned as values, and the first one ends the load, so a caller never sees a
 * half-filled Config.
 */
#include "config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "text.hpp"

namespace QuillonDesk::config {
namespace fs = std::filesystem;

std::string_view profile_name(Profile profile) { return profile == Profile::Dev ? "Dev" : "Packaged"; }

namespace {

// Follows symbolic links. A NUL byte would make stat() look at the part before it, another file.
bool path_exists(const fs::path& path) {
    struct stat info {};
    // Whatever makes stat() fail, such as a folder that may not be searched, counts as "does not
    // exist".
    return !text::has_nul(path.native()) && ::stat(path.c_str(), &info) == 0;
}

// The whole file as UTF-8 text; a file that is not valid UTF-8 counts as unreadable.
Result<std::string> read_text(const fs::path& path) {
    // O_CLOEXEC keeps the descriptor out of any program started by exec while the file is open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::system(errno);
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal arrived before any byte was read, so nothing is lost by trying again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close() may overwrite errno, so the code is saved first.
            const int code = errno;
            ::close(fd);
            return Error::system(code);
        }
        // Zero bytes mean the end of the file; an empty file gives an empty text, not an error.
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // The check waits for the whole content, because a buffer boundary may split a multi-byte
    // character.
    if (!text::is_valid_utf8(content)) return Error("stream did not contain valid UTF-8");
    return content;
}

// The two contexts let the user tell a file that cannot be read from one that is read but does not
// map onto the records.
Result<RawConfig> read_file(const fs::path& path, std::string_view read_context, std::string_view map_context) {
    auto content = read_text(path);
    if (!content) return std::move(content).error().context(fmt::format("{} {}", read_context, text::display(path)));
    auto raw = read_raw(content.value());
    if (!raw) return std::move(raw).error().context(fmt::format("{} {}", map_context, text::display(path)));
    return raw;
}

// The folder part of the path as given: "" for a bare file name, none for a root or an empty path.
std::optional<fs::path> config_folder(const fs::path& path) {
    // Trailing slashes go first, but a lone "/" is kept so that the root can be recognised.
    // "conf/launcher.toml" gives "conf", "launcher.toml" gives "", and "//" shrinks to "/" and
    // gives none.
    std::string native = path.native();
    while (native.size() > 1 && native.back() == '/') native.pop_back();
    if (native.empty() || native == "/") return std::nullopt;
    return fs::path(native).parent_path();
}

void merge_instance(RawInstanceConfig& base, RawInstanceConfig&& overlay) {
    if (overlay.lock_file) base.lock_file = std::move(overlay.lock_file);
}

void merge_health(RawHealthConfig& base, RawHealthConfig&& overlay) {
    if (overlay.required) base.required = overlay.required;
    if (overlay.startup_timeout_secs) base.startup_timeout_secs = overlay.startup_timeout_secs;
    if (overlay.poll_interval_ms) base.poll_interval_ms = overlay.poll_interval_ms;
    if (overlay.request_timeout_ms) base.request_timeout_ms = overlay.request_timeout_ms;
}

// Keys are merged one at a time: an overlay that sets only max_delay_ms leaves the delay, factor
// and window of the base as they were.
void merge_restart(RawRestartConfig& base, RawRestartConfig&& overlay) {
    if (overlay.initial_delay_ms) base.initial_delay_ms = overlay.initial_delay_ms;
    if (overlay.max_delay_ms) base.max_delay_ms = overlay.max_delay_ms;
    if (overlay.backoff_factor) base.backoff_factor = overlay.backoff_factor;
    if (overlay.max_restarts_in_window) base.max_restarts_in_window = overlay.max_restarts_in_window;
    if (overlay.window_secs) base.window_secs = overlay.window_secs;
}

void merge_monitor(RawMonitorConfig& base, RawMonitorConfig&& overlay) {
    if (overlay.loop_interval_ms) base.loop_interval_ms = overlay.loop_interval_ms;
}

void merge_logging(RawLoggingConfig& base, RawLoggingConfig&& overlay) {
    if (overlay.level) base.level = std::move(overlay.level);
    if (overlay.child_log_dir) base.child_log_dir = std::move(overlay.child_log_dir);
}

}  // namespace

void merge_program(RawProgramConfig& base, RawProgramConfig&& overlay) {
    if (overlay.command) base.command = std::move(overlay.command);
    if (!overlay.args.empty()) base.args = std::move(overlay.args);  // an overlay cannot empty the list
    if (overlay.cwd) base.cwd = std::move(overlay.cwd);
    // Variables merge by name: a base of A=1, B=2 with an overlay of B=3 gives A=1, B=3. A plain
    // emplace would keep the old B.
    for (auto& [name, value] : overlay.env) base.env.insert_or_assign(name, std::move(value));
    if (overlay.restart_on_crash) base.restart_on_crash = overlay.restart_on_crash;
}

// Sections merge independently, and merge_opt takes a section whole when the base lacks it.
void merge(RawConfig& base, RawConfig&& overlay) {
    merge_opt(base.instance, std::move(overlay.instance), merge_instance);
    merge_opt(base.backend, std::move(overlay.backend), merge_program);
    merge_opt(base.frontend, std::move(overlay.frontend), merge_program);
    merge_opt(base.health, std::move(overlay.health), merge_health);
    merge_opt(base.restart, std::move(overlay.restart), merge_restart);
    merge_opt(base.monitor, std::move(overlay.monitor), merge_monitor);
    merge_opt(base.logging, std::move(overlay.logging), merge_logging);
}

fs::path resolve_pathlike(std::string_view value, const fs::path& cfg_dir, const paths::RuntimePaths& paths) {
    // Expansion comes before the test for a leading slash: a value such as "${CACHE_DIR}/x" starts
    // with "$" as written and can only show itself as absolute afterwards.
    const std::string expanded = paths.expand_tokens(value);
    if (!expanded.empty() && expanded.front() == '/') return fs::path(expanded);
    return cfg_dir / expanded;  // an empty folder adds no separator; an empty value leaves a trailing one
}

// Takes its record by value, so the caller's copy is used up if moved in. The section name serves
// only the error message.
Result<ResolvedProgram> resolve_program(RawProgramConfig raw, const fs::path& cfg_dir, const paths::RuntimePaths& paths,
                                        std::string_view section) {
    if (!raw.command) return Error(fmt::format("missing [{}].command in launcher config", section));
    ResolvedProgram program;
    const std::string expanded = paths.expand_tokens(*raw.command);
    const bool absolute = !expanded.empty() && expanded.front() == '/';
    // "/opt/app/run" is absolute; "bin/run", "./run" and ".run" are joined to the configuration
    // folder; "python3" has neither a separator nor a leading dot and stays a bare name. A
    // backslash counts as a separator too.
    const bool joined = !absolute && (expanded.find_first_of("/\\") != std::string::npos ||
                                      (!expanded.empty() && expanded.front() == '.'));
    if (absolute || joined) {
        const fs::path path = absolute ? fs::path(expanded) : cfg_dir / expanded;
        // A missing command is reported while loading instead of when the child starts. Only
        // existence is tested, and only for paths: a bare name is passed on unchecked.
        if (!path_exists(path)) return Error(fmt::format("command path does not exist: {}", text::display(path)));
        program.command = text::display(path);
        // The child changes into its own cwd before exec, where a relative path would name another file:
        // anchor it to the launcher's working directory, where it was just found.
        if (path.is_relative()) program.command = text::display(paths.cwd) + "/" + program.command;
    } else {
        program.command = expanded;  // a program name, looked up along the child's PATH
    }
    // Arguments get their tokens expanded but are never joined to the configuration folder, since
    // nothing here tells a path from any other argument.
    for (const auto& arg : raw.args) program.args.push_back(paths.expand_tokens(arg));
    // Unlike the command, the working directory is not tested for existence and may stay relative
    // if the configuration folder is relative.
    if (raw.cwd) program.cwd = resolve_pathlike(*raw.cwd, cfg_dir, paths);
    // Only values are expanded; variable names are taken literally.
    for (const auto& [name, value] : raw.env) program.env.emplace(name, paths.expand_tokens(value));
    return program;
}

Result<Config> load(Profile profile, const std::optional<fs::path>& config_path, const paths::RuntimePaths& paths) {
    const fs::path path = config_path ? *config_path : paths.exe_dir / "config/launcher.toml";
    auto base = read_file(path, "failed to read launcher config", "invalid launcher config");
    if (!base) return std::move(base).error();
    RawConfig raw = std::move(base).value();

    if (profile == Profile::Dev) {
        // The overlay has a fixed name whatever the main file is called: "/etc/app/custom.toml"
        // leads to "/etc/app/launcher.dev.toml". The temporary copy is needed because
        // replace_filename changes its object.
        const fs::path overlay_path = fs::path(path).replace_filename("launcher.dev.toml");
        // A missing overlay is normal and skipped, but one that exists and cannot be read or
        // mapped fails the whole load.
        if (path_exists(overlay_path)) {
            auto overlay = read_file(overlay_path, "failed to read dev launcher config", "invalid dev launcher config");
            if (!overlay) return std::move(overlay).error();
            merge(raw, std::move(overlay).value());
        }
    }

    // The same folder anchors relative values from both files.
    const auto cfg_dir = config_folder(path);
    if (!cfg_dir) return Error("launcher config path has no parent directory");
    // Checked after the merge, so the overlay may supply the whole section.
    if (!raw.backend) return Error("missing [backend] section in launcher config");
    if (!raw.frontend) return Error("missing [frontend] section in launcher config");

    Config config;
    const RawInstanceConfig instance = raw.instance.value_or(RawInstanceConfig{});
    config.lock_file =
        resolve_pathlike(instance.lock_file.value_or("${CACHE_DIR}/qldesk/QuillonDesk.lock"), *cfg_dir, paths);

    // Read before the record is moved away below; ResolvedProgram has no place for this flag.
    const bool frontend_restart = raw.frontend->restart_on_crash.value_or(false);
    auto backend = resolve_program(std::move(*raw.backend), *cfg_dir, paths, "backend");
    if (!backend) return std::move(backend).error();
    config.backend = std::move(backend).value();
    auto frontend = resolve_program(std::move(*raw.frontend), *cfg_dir, paths, "frontend");
    if (!frontend) return std::move(frontend).error();
    config.frontend = std::move(frontend).value();
    config.frontend_restart_on_crash = frontend_restart;

    const RawRestartConfig restart = raw.restart.value_or(RawRestartConfig{});
    // A default-constructed record supplies the fallbacks, so the numbers are kept in one place,
    // the member initialisers in the header.
    const RestartConfig defaults;
    config.restart.initial_delay_ms = restart.initial_delay_ms.value_or(defaults.initial_delay_ms);
    config.restart.max_delay_ms = restart.max_delay_ms.value_or(defaults.max_delay_ms);
    config.restart.backoff_factor = restart.backoff_factor.value_or(defaults.backoff_factor);
    config.restart.max_restarts_in_window = restart.max_restarts_in_window.value_or(defaults.max_restarts_in_window);
    config.restart.window_secs = restart.window_secs.value_or(defaults.window_secs);

    // Two fallbacks in a row: a missing section becomes an empty record, and a missing key in it
    // becomes the default.
    config.monitor.loop_interval_ms =
        raw.monitor.value_or(RawMonitorConfig{}).loop_interval_ms.value_or(MonitorConfig{}.loop_interval_ms);
    // Zero can only come from a file, as the default is not zero. The test runs on the merged
    // value, so an overlay can repair or cause the error.
    if (config.monitor.loop_interval_ms == 0)
        return Error("monitor.loop_interval_ms must be > 0 (0 busy-loops the supervisor)");
    if (config.restart.max_restarts_in_window == 0)
        return Error("restart.max_restarts_in_window must be > 0 (0 flags every restart as flooding)");

    const RawLoggingConfig logging = raw.logging.value_or(RawLoggingConfig{});
    config.logging.level = logging.level.value_or("info");
    // Without this key the folder stays unset; no default path is made up.
    if (logging.child_log_dir)
        config.logging.child_log_dir = text::display(resolve_pathlike(*logging.child_log_dir, *cfg_dir, paths));

    const RawHealthConfig health = raw.health.value_or(RawHealthConfig{});
    const HealthConfig health_defaults;
    config.health.required = health.required.value_or(health_defaults.required);
    config.health.startup_timeout_secs = health.startup_timeout_secs.value_or(health_defaults.startup_timeout_secs);
    config.health.poll_interval_ms = health.poll_interval_ms.value_or(health_defaults.poll_interval_ms);
    config.health.request_timeout_ms = health.request_timeout_ms.value_or(health_defaults.request_timeout_ms);
    return config;
}

}  // namespace QuillonDesk::config
