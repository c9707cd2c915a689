#pragma once
// The launcher's logger: spdlog loggers, one per target, sharing one sink that writes each record to
// standard error and to launcher.log (the Tee), with this program's own record layout and level filter.
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "error.hpp"

namespace QuillonDesk::logging {

// Ordered by verbosity: a record passes when its level is at most the level admitted.
enum class Level : int { Off = 0, Error, Warn, Info, Debug, Trace };

inline constexpr std::string_view kMain = "QuillonDesk";
inline constexpr std::string_view kSupervisor = "QuillonDesk::supervisor";
inline constexpr std::string_view kProcess = "QuillonDesk::process";
inline constexpr std::string_view kLogging = "QuillonDesk::logging";

// The level-filter and colour-style variables.
inline constexpr const char* kFilterVariable = "QLDESK_LOG";
inline constexpr const char* kStyleVariable = "QLDESK_LOG_STYLE";

// Log files are emptied at start when larger than this.
inline constexpr std::uintmax_t kTruncateAboveBytes = std::uintmax_t{5} * 1024 * 1024;

extern bool LOGGER_INITIALIZED;

// Installs the process-wide logger; never fails (without a usable log file, standard error alone).
void init();
// Applies `logging.level` unless the level-filter variable is present.
void set_level_from_config(std::string_view level);

Level max_level();

std::optional<Level> parse_level(std::string_view name);  // any letter case
std::string_view level_name(Level level);                 // "ERROR", "WARN", ...

// The level filter: comma-separated directives, each a level name (the default) or `target=level` for that
// target and the targets below it, optionally followed by "/" and a text that every message must contain.
struct Filter {
    Level default_level = Level::Trace;
    std::vector<std::pair<std::string, Level>> directives;
    std::optional<std::string> message_contains;

    static Filter parse(const char* value);  // nullptr: the variable is absent
    Level level_for(std::string_view target) const;
    Level most_verbose() const;
};

// One record in the launcher's layout: "[2026-03-01T09:15:02Z WARN  target] message\n".
std::string format_record(Level level, std::string_view target, std::chrono::system_clock::time_point time,
                          std::string_view message, bool colour);

// Byte writer over launcher.log that copies every byte to standard error first.
class Tee {
public:
    explicit Tee(int file_fd) : file_fd_(file_fd) {}
    Tee(const Tee&) = delete;
    Tee& operator=(const Tee&) = delete;
    ~Tee();

    Result<std::size_t> write(std::span<const char> buffer);
    Status write_all(std::span<const char> buffer);
    Result<std::size_t> write_vectored(std::span<const std::span<const char>> buffers);
    Status write_all_vectored(std::span<const std::span<const char>> buffers);
    template <typename... Args>
    Status write_fmt(fmt::format_string<Args...> format, Args&&... args) {
        const std::string text = fmt::format(format, std::forward<Args>(args)...);
        return write_all(text);
    }
    Status flush();
    bool is_write_vectored() const { return false; }

private:
    int file_fd_;
};

namespace detail {
// The logger of `target`, or nullptr before the logger is installed.
spdlog::logger* logger_for(std::string_view target);
spdlog::level::level_enum to_spdlog(Level level);
}  // namespace detail

// Formats and writes one record when the filter admits it; a record that is filtered out is never formatted.
template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (spdlog::logger* logger = detail::logger_for(target))
        logger->log(detail::to_spdlog(level), format, std::forward<Args>(args)...);
}

}  // namespace QuillonDesk::logging
