/*
 * Declares two layers of configuration and the functions that lead from one to the other. The raw
 * records keep "not written" apart from a written value, which is what lets an overlay replace
 * single keys; the resolved records hold final values together with their defaults. read_raw
 * produces the first layer, merge combines two of them, and load runs the whole path and returns
 * the second layer.
 */
#pragma once
// launcher.toml and its development overlay, resolved into one Config.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "paths.hpp"

namespace QuillonDesk::config {

// Dev makes load look for an overlay beside the main file; Packaged reads the main file alone.
enum class Profile { Packaged, Dev };
std::string_view profile_name(Profile profile);

// ---- raw records: what a file says, every key optional --------------------------------------------------
struct RawInstanceConfig {
    std::optional<std::string> lock_file;
};

struct RawProgramConfig {
    std::optional<std::string> command;
    // Not optional, unlike its neighbours: an absent list and a written empty one look the same,
    // so the merge takes empty as "not given".
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    std::map<std::string, std::string> env;
    std::optional<bool> restart_on_crash;
};

struct RawHealthConfig {
    std::optional<bool> required;
    std::optional<std::uint64_t> startup_timeout_secs;
    std::optional<std::uint64_t> poll_interval_ms;
    // Signed and 32 bits wide, so its reader checks a range that the 64-bit keys do not need.
    std::optional<std::int32_t> request_timeout_ms;
};

struct RawRestartConfig {
    std::optional<std::uint64_t> initial_delay_ms;
    std::optional<std::uint64_t> max_delay_ms;
    std::optional<float> backoff_factor;
    std::optional<std::uint64_t> max_restarts_in_window;
    std::optional<std::uint64_t> window_secs;
};

struct RawMonitorConfig {
    std::optional<std::uint64_t> loop_interval_ms;
};

struct RawLoggingConfig {
    std::optional<std::string> level;
    std::optional<std::string> child_log_dir;
};

// An absent section differs from a present but empty one: an empty [backend] passes the section
// test in load and then fails for its missing command.
struct RawConfig {
    std::optional<RawInstanceConfig> instance;
    std::optional<RawProgramConfig> backend;
    std::optional<RawProgramConfig> frontend;
    std::optional<RawHealthConfig> health;
    std::optional<RawRestartConfig> restart;
    std::optional<RawMonitorConfig> monitor;
    std::optional<RawLoggingConfig> logging;
};

// Maps a TOML document onto the raw records; the error is the reader's message with line and column.
Result<RawConfig> read_raw(std::string_view document);

// ---- resolved configuration ------------------------------------------------------------------------------
struct ResolvedProgram {
    // Either a path that existed during loading or a bare program name.
    std::string command;
    std::vector<std::string> args;
    // Unset when the configuration names no working directory.
    std::optional<std::filesystem::path> cwd;
    std::map<std::string, std::string> env;
};

// These initialisers are the values load uses for keys that neither file sets. Changing one
// changes the behaviour of every configuration that omits the key.
struct HealthConfig {
    bool required = true;
    std::uint64_t startup_timeout_secs = 45;
    std::uint64_t poll_interval_ms = 300;
    std::int32_t request_timeout_ms = 1000;
};

struct RestartConfig {
    std::uint64_t initial_delay_ms = 1000;
    std::uint64_t max_delay_ms = 30000;
    float backoff_factor = 1.7f;
    std::uint64_t max_restarts_in_window = 20;
    std::uint64_t window_secs = 180;
};

struct MonitorConfig {
    // load refuses zero here, and likewise for max_restarts_in_window.
    std::uint64_t loop_interval_ms = 400;
};

struct LoggingConfig {
    std::string level = "info";
    std::optional<std::string> child_log_dir;
};

struct Config {
    std::filesystem::path lock_file;
    ResolvedProgram backend;
    ResolvedProgram frontend;
    bool frontend_restart_on_crash = false;
    HealthConfig health;
    RestartConfig restart;
    MonitorConfig monitor;
    LoggingConfig logging;
};

// An explicit config_path replaces the default location under exe_dir; it is not searched in
// addition to it.
Result<Config> load(Profile profile, const std::optional<std::filesystem::path>& config_path,
                    const paths::RuntimePaths& paths);

// A value that names a path: absolute as written, else joined to the configuration folder.
std::filesystem::path resolve_pathlike(std::string_view value, const std::filesystem::path& cfg_dir,
                                       const paths::RuntimePaths& paths);

// Fails when the command is missing or is a path that does not exist.
Result<ResolvedProgram> resolve_program(RawProgramConfig raw, const std::filesystem::path& cfg_dir,
                                        const paths::RuntimePaths& paths, std::string_view section);

// The overlay wins key by key and never removes anything.
void merge_program(RawProgramConfig& base, RawProgramConfig&& overlay);
void merge(RawConfig& base, RawConfig&& overlay);

// Three cases: no overlay leaves the base alone, no base takes the overlay whole, and with both
// merge_records decides key by key. Both objects are then certain to hold a value, so the
// dereferences are valid.
template <typename Record, typename MergeRecords>
void merge_opt(std::optional<Record>& base, std::optional<Record>&& overlay, MergeRecords merge_records) {
    if (!overlay) return;
    if (!base) base = std::move(overlay);
    else merge_records(*base, std::move(*overlay));
}

}  // namespace QuillonDesk::config
