// spdlog carries the loggers and the record dispatch; the layout, the level names, the filter syntax and
// the unbuffered Tee are this program's own (spdlog's pattern flags and env loader give other texts).
#include "logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>

#include <spdlog/details/null_mutex.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "paths.hpp"
#include "text.hpp"

namespace QuillonDesk::logging {
namespace fs = std::filesystem;

// While false, logger_for returns nullptr and max_level reports Off, so log calls do nothing. init
// sets it last, once the sink is in place.
bool LOGGER_INITIALIZED = false;

namespace {

// write may take only part of the buffer: if 60 of 100 bytes go out, the next round sends the
// remaining 40. EINTR is retried, and a return of 0 counts as an error because looping on it might
// never end.
Status write_all_fd(int fd, std::span<const char> buffer) {
    while (!buffer.empty()) {
        const ssize_t n = ::write(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::system(errno);
        if (n == 0) return Error("failed to write whole buffer");
        buffer = buffer.subspan(static_cast<std::size_t>(n));
    }
    return Ok{};
}

std::string trim(std::string_view s) {
    // isspace is undefined for negative values, which a plain char can hold for non-ASCII bytes;
    // hence the cast.
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return std::string(s);
}

Level from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    // Also takes spdlog's critical and off, so every record gets a printable level.
    default: return Level::Error;
    }
}

class RecordFormatter final : public spdlog::formatter {
public:
    explicit RecordFormatter(bool colour) : colour_(colour) {}
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        // The logger's name is the target, because logger_for creates one logger per target under
        // that name.
        const std::string record =
            format_record(from_spdlog(msg.level), {msg.logger_name.data(), msg.logger_name.size()}, msg.time,
                          {msg.payload.data(), msg.payload.size()}, colour_);
        dest.append(record.data(), record.data() + record.size());
    }
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<RecordFormatter>(colour_); }

private:
    bool colour_;
};

// Writes whole records, unbuffered, to the Tee or to standard error alone.
class RecordSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    RecordSink(std::unique_ptr<Tee> tee, std::optional<std::string> message_contains)
        : tee_(std::move(tee)), message_contains_(std::move(message_contains)) {}

protected:
    // The base class is instantiated with null_mutex and locks nothing, so records must arrive
    // from one thread at a time.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view payload(msg.payload.data(), msg.payload.size());
        // The search covers the message alone, not time stamp, level or target. An empty search
        // text is found in every message and filters nothing.
        if (message_contains_ && payload.find(*message_contains_) == std::string_view::npos) return;
        spdlog::memory_buf_t buffer;
        formatter_->format(msg, buffer);
        const std::span<const char> bytes(buffer.data(), buffer.size());
        if (tee_) {
            (void)tee_->write_all(bytes);  // a file error loses log text and nothing else
            (void)tee_->flush();
        } else {
            (void)write_all_fd(STDERR_FILENO, bytes);
        }
    }
    void flush_() override {}

private:
    std::unique_ptr<Tee> tee_;
    std::optional<std::string> message_contains_;
};

// Each cached logger holds a level computed from `filter` and `max`, so a change to either needs
// apply_levels to reach loggers that already exist. std::less<> lets the map be searched with a
// string_view without building a string.
struct State {
    Filter filter;
    Level max = Level::Trace;
    std::shared_ptr<RecordSink> sink;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

    // The smaller value is the stricter one: a target admitted up to Debug under a maximum of Info
    // logs up to Info.
    Level effective(std::string_view target) const { return std::min(filter.level_for(target), max); }
    void apply_levels() {
        for (auto& [target, logger] : loggers) logger->set_level(detail::to_spdlog(effective(target)));
    }
};

State& state() {
    static State instance;
    return instance;
}

// launcher.log in the cache directory's qldesk folder, or -1 when any step fails (silently).
int open_log_file() {
    const auto cache = paths::user_cache_dir();
    if (!cache) return -1;
    const fs::path folder = *cache / "qldesk";
    if (!paths::create_folders(folder)) return -1;
    const fs::path file = folder / "launcher.log";
    struct stat info {};
    // A missing file makes stat fail and skips this step. The comparison is strict, so a file of
    // exactly 5242880 bytes is kept; a failed truncation is ignored and the log simply grows on.
    if (::stat(file.c_str(), &info) == 0 && static_cast<std::uintmax_t>(info.st_size) > kTruncateAboveBytes) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
    // O_APPEND puts every write at the current end of the file, and O_CLOEXEC closes the
    // descriptor in programs started by exec.
    return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

}  // namespace

// ---- levels and filter -------------------------------------------------------------------------------------
std::optional<Level> parse_level(std::string_view name) {
    // Only these six names count, so "warning" yields nothing. Blanks are not trimmed here;
    // Filter::parse trims whole directives beforehand.
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "off") return Level::Off;
    if (lower == "error") return Level::Error;
    if (lower == "warn") return Level::Warn;
    if (lower == "info") return Level::Info;
    if (lower == "debug") return Level::Debug;
    if (lower == "trace") return Level::Trace;
    return std::nullopt;
}

std::string_view level_name(Level level) {
    switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    }
    return "OFF";
}

// As an example, "info,net=debug/retry" admits Info by default and Debug for net and the targets
// below it, and keeps only messages containing "retry".
Filter Filter::parse(const char* value) {
    Filter filter;
    if (value == nullptr) return filter;  // absent: everything passes
    std::string_view rest(value);
    // The first slash ends the directives and later ones belong to the text: "warn/a/b" searches
    // for "a/b".
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
        filter.message_contains = std::string(rest.substr(slash + 1));
        rest = rest.substr(0, slash);
    }
    std::optional<Level> default_level;
    for (std::size_t start = 0;;) {
        const auto comma = rest.find(',', start);
        const std::string directive = trim(rest.substr(start, comma == std::string_view::npos ? comma : comma - start));
        const auto equals = directive.find('=');
        // Of several bare levels the last valid one wins. A directive with an empty target, such
        // as "=info", or with two equals signs is ignored, as is "net = debug", because the blank
        // before the level is not trimmed.
        if (equals == std::string::npos) {
            if (auto level = parse_level(directive)) default_level = level;
        } else if (equals > 0 && directive.find('=', equals + 1) == std::string::npos) {
            if (auto level = parse_level(directive.substr(equals + 1)))
                filter.directives.emplace_back(directive.substr(0, equals), *level);
        }  // anything else is ignored
        // The loop body runs at least once, so a present but empty variable gives one empty
        // directive, which is ignored, and only errors pass.
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // Without any usable directive only errors pass; with target directives alone, other targets are off.
    if (default_level) filter.default_level = *default_level;
    else filter.default_level = filter.directives.empty() ? Level::Error : Level::Off;
    return filter;
}

// The longest covering name wins, and the later entry among equals. With QuillonDesk=warn and
// QuillonDesk::process=debug, the target QuillonDesk::process gets Debug and
// QuillonDesk::supervisor gets Warn. The "::" test keeps a name from covering a target that merely
// starts with the same letters.
Level Filter::level_for(std::string_view target) const {
    std::size_t best_length = 0;
    Level level = default_level;
    for (const auto& [name, directive_level] : directives) {
        const bool covers =
            target == name || (target.size() > name.size() + 1 && target.substr(0, name.size()) == name &&
                               target.substr(name.size(), 2) == "::");
        if (covers && name.size() >= best_length) {
            best_length = name.size();
            level = directive_level;
        }
    }
    return level;
}

// init takes this as the overall maximum, so at first the cap cuts off nothing that a directive
// admits.
Level Filter::most_verbose() const {
    Level level = default_level;
    for (const auto& directive : directives) level = std::max(level, directive.second);
    return level;
}

// ---- record layout ---------------------------------------------------------------------------------------
std::string format_record(Level level, std::string_view target, std::chrono::system_clock::time_point time,
                          std::string_view message, bool colour) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    // UTC matches the literal Z in the stamp; fractions of a second are not shown.
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);

    std::string body;
    for (const char c : message) {
        body += c;
        // Indents continuation lines by four spaces, so that only the first line of a record
        // starts at the margin.
        if (c == '\n') body += "    ";
    }
    // Padded to five characters before any colour is added, since escape bytes would otherwise
    // count towards the width and spoil the alignment.
    const std::string padded_level = fmt::format("{:<5}", level_name(level));
    if (!colour) return fmt::format("[{} {} {}] {}\n", stamp, padded_level, target, body);

    std::string_view level_colour = "\x1b[0m";
    switch (level) {
    case Level::Error: level_colour = "\x1b[31m"; break;
    case Level::Warn: level_colour = "\x1b[33m"; break;
    case Level::Info: level_colour = "\x1b[32m"; break;
    case Level::Debug: level_colour = "\x1b[34m"; break;
    case Level::Trace: level_colour = "\x1b[36m"; break;
    case Level::Off: break;
    }
    return fmt::format("\x1b[2m[\x1b[0m{} {}{}\x1b[0m {}\x1b[2m]\x1b[0m {}\n", stamp, level_colour, padded_level,
                       target, body);
}

// ---- Tee ------------------------------------------------------------------------------------------------------
Tee::~Tee() { ::close(file_fd_); }

// The count returned is the file's share alone, while standard error has already been given the
// whole buffer. Looping over this method would repeat text there, so write_all uses the
// descriptors directly.
Result<std::size_t> Tee::write(std::span<const char> buffer) {
    (void)write_all_fd(STDERR_FILENO, buffer);
    for (;;) {
        const ssize_t n = ::write(file_fd_, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::system(errno);
        return static_cast<std::size_t>(n);
    }
}

Status Tee::write_all(std::span<const char> buffer) {
    // Standard error takes the buffer once; only the file's share is retried.
    (void)write_all_fd(STDERR_FILENO, buffer);
    return write_all_fd(file_fd_, buffer);
}

// Handles just the first non-empty buffer, which a caller must treat as a short write: for "",
// "ab" and "cd" the result is at most 2. With nothing to write it returns 0.
Result<std::size_t> Tee::write_vectored(std::span<const std::span<const char>> buffers) {
    for (const auto& buffer : buffers)
        if (!buffer.empty()) return write(buffer);
    return std::size_t{0};
}

Status Tee::write_all_vectored(std::span<const std::span<const char>> buffers) {
    for (const auto& buffer : buffers) {
        // The first file error ends the loop: earlier buffers are already out, later ones reach
        // neither destination.
        if (Status status = write_all(buffer); !status) return status;
    }
    return Ok{};
}

Status Tee::flush() {
    return Ok{};  // both descriptors are unbuffered
}

// ---- the process-wide logger ------------------------------------------------------------------------------------
namespace detail {

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: return spdlog::level::off;
    }
    return spdlog::level::off;
}

// Loggers are made on first use with the level in force at that time, and all share one sink.
// Entries are never removed from the map, so the returned pointer stays valid while the state
// exists.
spdlog::logger* logger_for(std::string_view target) {
    if (!LOGGER_INITIALIZED) return nullptr;
    State& s = state();
    auto found = s.loggers.find(target);
    if (found == s.loggers.end()) {
        auto logger = std::make_shared<spdlog::logger>(std::string(target), s.sink);
        logger->set_level(to_spdlog(s.effective(target)));
        found = s.loggers.emplace(std::string(target), std::move(logger)).first;
    }
    return found->second.get();
}

}  // namespace detail

// A second call changes nothing. The filter is parsed first because the sink needs its message
// text and the maximum comes from its directives.
void init() {
    if (LOGGER_INITIALIZED) return;
    State& s = state();
    s.filter = Filter::parse(std::getenv(kFilterVariable));
    const char* style_value = std::getenv(kStyleVariable);
    const std::string_view style = style_value != nullptr ? style_value : "";

    const int file_fd = open_log_file();
    std::unique_ptr<Tee> tee = file_fd >= 0 ? std::make_unique<Tee>(file_fd) : nullptr;
    // Unless the style variable says otherwise, colour is used only without a log file and on a
    // terminal. The Tee sends the same bytes to both places, so "always" puts the escape codes
    // into the file too.
    bool colour = false;
    if (style == "always") colour = true;
    else if (style != "never") colour = tee == nullptr && ::isatty(STDERR_FILENO) == 1;

    s.sink = std::make_shared<RecordSink>(std::move(tee), s.filter.message_contains);
    s.sink->set_formatter(std::make_unique<RecordFormatter>(colour));
    s.max = s.filter.most_verbose();
    LOGGER_INITIALIZED = true;
}

// Reporting Off before init lets callers skip work for a logger that does not exist yet.
Level max_level() { return LOGGER_INITIALIZED ? state().max : Level::Off; }

void set_level_from_config(std::string_view level) {
    if (std::getenv(kFilterVariable) != nullptr) return;  // the variable decides, even when empty
    if (auto parsed = parse_level(level)) {
        // Here the variable is absent, so the filter admits Trace for every target and this
        // maximum alone decides. Loggers created earlier are brought up to date by apply_levels.
        state().max = *parsed;
        state().apply_levels();
        return;
    }
    // A malformed level leaves the maximum as it was, and the warning names the level that stays
    // in force.
    if (max_level() >= Level::Warn)
        log(Level::Warn, kLogging, "ignoring malformed logging.level {}; keeping {}", text::quoted(level),
            level_name(max_level()));
}

}  // namespace QuillonDesk::logging
