/*
 * These tests pin down the launcher's logger: the text of one record, the parsing of the filter
 * variable, and where records end up. Layout and filter checks call pure functions directly. The
 * rest fork a child through run_in_child, because logger state and environment changes would
 * otherwise leak into later tests. Inside such a child the environment is prepared first, then
 * init() runs, then records are logged. The parent afterwards compares the captured standard error
 * with the log file in a temporary cache folder.
 */
#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "logging.hpp"
#include "test_support.hpp"

namespace QuillonDesk::logging {
namespace {
using QuillonDesk::testing::read_file;
using QuillonDesk::testing::run_in_child;
using QuillonDesk::testing::TempDir;
using QuillonDesk::testing::write_file;

std::chrono::system_clock::time_point at(std::time_t seconds, int millis = 0) {
    return std::chrono::system_clock::from_time_t(seconds) + std::chrono::milliseconds(millis);
}

TEST(RecordLayout, TimeLevelTargetAndContinuationLines) {
    const std::time_t t = 1772356502;  // 2026-03-01T09:15:02Z
    // Level names are padded to five characters so that targets line up. Each newline inside a
    // message is followed by four spaces, so "two\nlines\n" ends with a line holding nothing but
    // the indent.
    const std::vector<std::tuple<Level, std::string, std::string, std::string>> rows{
        {Level::Warn, "QuillonDesk::supervisor", "backend readiness failed: x",
         "[2026-03-01T09:15:02Z WARN  QuillonDesk::supervisor] backend readiness failed: x\n"},
        {Level::Error, "QuillonDesk", "fatal: a: b", "[2026-03-01T09:15:02Z ERROR QuillonDesk] fatal: a: b\n"},
        {Level::Info, "QuillonDesk", "", "[2026-03-01T09:15:02Z INFO  QuillonDesk] \n"},
        {Level::Debug, "t", "d", "[2026-03-01T09:15:02Z DEBUG t] d\n"},
        {Level::Trace, "t", "two\nlines\n", "[2026-03-01T09:15:02Z TRACE t] two\n    lines\n    \n"},
    };
    // The 999 ms must be dropped, not rounded: the expected stamp stays at second 02.
    for (const auto& [level, target, message, record] : rows)
        EXPECT_EQ(format_record(level, target, at(t, 999), message, false), record);
}

TEST(RecordLayout, ColourMarksTheLevelAndBothBrackets) {
    const std::string record = format_record(Level::Error, "QuillonDesk", at(0), "m", true);
    // The pattern accepts any colour numbers but insists on a reset after the opening bracket, the
    // level and the closing bracket, so colour cannot spill into the time, target or message.
    const std::regex layout(R"(^\x1b\[[0-9;]*m\[\x1b\[0m1970-01-01T00:00:00Z \x1b\[[0-9;]*mERROR\x1b\[0m QuillonDesk)"
                            R"(\x1b\[[0-9;]*m\]\x1b\[0m m\n$)");
    EXPECT_TRUE(std::regex_search(record, layout)) << record;
}

TEST(LevelFilter, DirectivesTable) {
    struct Row {
        const char* value;  // nullptr: the variable is absent
        Level main, supervisor, other;
        std::optional<std::string> contains;
    };
    // An absent variable enables everything, while an empty or unknown value falls back to Error.
    // A bare level is the default for targets without their own directive, wherever it stands in
    // the list; with no bare level they are Off. "QuillonDesk::super" does not cover
    // "QuillonDesk::supervisor", so targets match by whole path parts, and the more specific match
    // wins. Malformed directives are skipped without spoiling the others. Text after a slash
    // becomes the message filter, and "/" alone yields an empty text, which differs from none.
    const std::vector<Row> rows{
        {nullptr, Level::Trace, Level::Trace, Level::Trace, std::nullopt},
        {"", Level::Error, Level::Error, Level::Error, std::nullopt},
        {"warn", Level::Warn, Level::Warn, Level::Warn, std::nullopt},
        {"DeBuG", Level::Debug, Level::Debug, Level::Debug, std::nullopt},
        {"off", Level::Off, Level::Off, Level::Off, std::nullopt},
        {"verbose", Level::Error, Level::Error, Level::Error, std::nullopt},
        {"QuillonDesk=info", Level::Info, Level::Info, Level::Off, std::nullopt},
        {"warn,QuillonDesk::supervisor=trace", Level::Warn, Level::Trace, Level::Warn, std::nullopt},
        {"QuillonDesk=error, QuillonDesk::supervisor=debug ,info", Level::Error, Level::Debug, Level::Info,
         std::nullopt},
        {"QuillonDesk::super=trace,info", Level::Info, Level::Info, Level::Info, std::nullopt},
        {"info/spawned", Level::Info, Level::Info, Level::Info, "spawned"},
        {"a=b=c,=info,x=loud,trace", Level::Trace, Level::Trace, Level::Trace, std::nullopt},
        {"/", Level::Error, Level::Error, Level::Error, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value ? row.value : "(absent)");
        const Filter filter = Filter::parse(row.value);
        EXPECT_EQ(filter.level_for("QuillonDesk"), row.main);
        EXPECT_EQ(filter.level_for("QuillonDesk::supervisor"), row.supervisor);
        EXPECT_EQ(filter.level_for("other"), row.other);
        EXPECT_EQ(filter.message_contains, row.contains);
    }
    // The most verbose level comes from all directives, so Debug counts although it applies to one
    // submodule.
    EXPECT_EQ(Filter::parse("QuillonDesk=warn,QuillonDesk::process=debug").most_verbose(), Level::Debug);
}

// The logger is installed once per process, so each case runs in a child with its own cache folder.
struct LoggerRun {
    std::string err;
    std::string file;
};

// Runs the same four records under a given filter variable and configured level; a null filter
// means the variable is absent.
LoggerRun run_logger(const char* filter, const std::string& config_level, const std::function<void()>& body = {}) {
    TempDir cache;
    const auto run = run_in_child([&] {
        ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
        // Both branches matter: a value inherited from the tester's shell would otherwise decide
        // the outcome. This has to happen before init().
        if (filter != nullptr) ::setenv(kFilterVariable, filter, 1);
        else ::unsetenv(kFilterVariable);
        ::unsetenv(kStyleVariable);
        init();
        set_level_from_config(config_level);
        log(Level::Error, kMain, "e");
        log(Level::Warn, kMain, "w");
        log(Level::Info, kMain, "i");
        log(Level::Debug, kMain, "d");
        if (body) body();
        return 0;
    });
    // The file is read here while the temporary cache folder is still in scope.
    return {run.err, read_file(cache / "qldesk/launcher.log")};
}

// Reduces the output to initials, such as "EWI". The letters follow the order of this list, not of
// the output. Requiring "] " straight after the target keeps out records of submodules such as
// QuillonDesk::logging.
std::string levels_seen(const std::string& err) {
    std::string seen;
    for (const char* name : {"ERROR", "WARN ", "INFO ", "DEBUG"})
        if (err.find(std::string(name) + " QuillonDesk] ") != std::string::npos) seen += name[0];
    return seen;
}

TEST(LevelVariable, DecidesOverTheConfiguredLevel) {
    // The configured level counts only when the variable is absent. An empty variable is still
    // present, so it gives Error despite "trace", and "bogus" draws no warning because the
    // variable has already decided.
    const std::vector<std::tuple<const char*, std::string, std::string>> rows{
        {nullptr, "info", "EWI"}, {nullptr, "warn", "EW"},  {nullptr, "Debug", "EWID"}, {nullptr, "off", ""},
        {"", "trace", "E"},       {"info", "error", "EWI"}, {"warn", "bogus", "EW"},
    };
    for (const auto& [filter, level, seen] : rows) {
        SCOPED_TRACE(std::string(filter ? filter : "(absent)") + " / " + level);
        const LoggerRun run = run_logger(filter, level);
        EXPECT_EQ(levels_seen(run.err), seen) << run.err;
        EXPECT_EQ(run.err, run.file);  // the Tee writes every byte to both
        EXPECT_EQ(run.err.find("malformed"), std::string::npos);
    }
}

TEST(LevelVariable, MalformedConfiguredLevelWarnsAndKeepsTrace) {
    // The quote inside the value shows that the warning prints it escaped, so the message stays
    // unambiguous.
    const LoggerRun run = run_logger(nullptr, "verb\"ose");
    EXPECT_NE(
        run.err.find("WARN  QuillonDesk::logging] ignoring malformed logging.level \"verb\\\"ose\"; keeping TRACE\n"),
        std::string::npos)
        << run.err;
    // Debug is the most verbose record run_logger emits, so its presence is the sign that the
    // level was not lowered. The warning itself has another target and does not supply the W.
    EXPECT_EQ(levels_seen(run.err), "EWID");
}

TEST(LogFile, TruncatedOnlyWhenLargerThanFiveMiB) {
    // Both sides of the boundary: a file of exactly the limit is appended to, one byte more and it
    // is emptied first.
    for (const std::uintmax_t size : {kTruncateAboveBytes, kTruncateAboveBytes + 1}) {
        TempDir cache;
        const auto file = cache / "qldesk/launcher.log";
        write_file(file, std::string(size, 'x'));
        run_in_child([&] {
            ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
            init();
            log(Level::Error, kMain, "after");
            return 0;
        });
        // A kept file has grown by one record; an emptied one holds just that record, well under
        // 100 bytes.
        const std::string content = read_file(file);
        if (size == kTruncateAboveBytes) EXPECT_GT(content.size(), size);
        else EXPECT_LT(content.size(), 100u);
    }
}

TEST(LogFile, UnusableCacheFolderMeansStandardErrorAloneAndNoWarning) {
    TempDir dir;
    // A regular file stands where the cache folder should be, so no folder can be created beneath
    // it.
    write_file(dir / "regular", "");
    const auto run = run_in_child([&] {
        ::setenv("XDG_CACHE_HOME", (dir / "regular").c_str(), 1);
        ::unsetenv(kFilterVariable);
        init();
        log(Level::Info, kMain, "only here");
        return LOGGER_INITIALIZED ? 0 : 1;
    });
    EXPECT_EQ(run.exit_code, 0);
    // regex_match must cover the whole output, so an additional warning line would fail the test.
    EXPECT_TRUE(std::regex_match(run.err, std::regex(R"(\[[-0-9T:]+Z INFO  QuillonDesk\] only here\n)"))) << run.err;
}

TEST(Tee, WriteAllReachesBothOnceAndVectoredFormsTakeTheFirstNonEmptyBuffer) {
    TempDir dir;
    const auto run = run_in_child([&] {
        const int fd = ::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        Tee tee(fd);
        (void)tee.write_all(std::string_view("abc"));
        const std::string_view empty, de = "de";
        // The empty first buffer is skipped, "de" is written and "zz" is not. The result is 2, so
        // a caller has to submit the remainder itself.
        const std::vector<std::span<const char>> buffers{empty, de, std::string_view("zz")};
        const auto n = tee.write_vectored(buffers);
        (void)tee.write_fmt("{}-{}", 1, 2);
        return n && n.value() == 2 && tee.flush() && !tee.is_write_vectored() ? 0 : 1;
    });
    EXPECT_EQ(run.exit_code, 0);
    // "abc", "de" and "1-2" appear once each and in call order, in both destinations.
    EXPECT_EQ(run.err, "abcde1-2");
    EXPECT_EQ(read_file(dir / "f"), "abcde1-2");
}

}  // namespace
}  // namespace QuillonDesk::logging
