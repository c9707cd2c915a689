/*
 * These tests start real processes through spawn and check what the child receives, what the
 * parent keeps, and how failures are reported. Most scripts run under /bin/sh and print facts
 * about themselves, which the test reads back from the child log file or from captured standard
 * error. Cases that alter signals, environment, working folder or standard input do so inside
 * run_in_child, leaving the test process untouched. There, distinct exit codes tell which step
 * failed. ChildGuard is tested last, for stopping a process group and for handling a child that
 * has already ended.
 */
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "logging.hpp"
#include "process.hpp"
#include "test_support.hpp"

namespace QuillonDesk::process {
namespace {
namespace fs = std::filesystem;
using QuillonDesk::testing::read_file;
using QuillonDesk::testing::run_in_child;
using QuillonDesk::testing::TempDir;
using QuillonDesk::testing::write_file;

// The four parts are program, arguments, working folder and extra environment; the last two are
// left unset here.
config::ResolvedProgram shell(const std::string& script) { return {"/bin/sh", {"-c", script}, std::nullopt, {}}; }

// Returns the raw wait status, so callers still apply WEXITSTATUS. A failed wait gives -1, which
// WEXITSTATUS turns into 255, so it cannot pass for success.
int wait_status(Child& child) {
    auto status = child.wait();
    return status ? status.value() : -1;
}

// The directory iterator's own descriptor is counted too. That adds the same amount to each call,
// so two counts can be compared but neither is exact.
std::size_t open_descriptors() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

TEST(ExitStatus, ShortAndPlatformTexts) {
    // Raw Linux wait statuses: the exit code sits in the second byte, so code 255 is 255 << 8 =
    // 65280. A fatal signal sits in the low seven bits, and 0x80 marks a core dump, making the
    // last row 11 + 128 = 139. The short text leaves out which signal it was.
    const std::vector<std::tuple<int, std::string, std::string>> rows{
        {0, "code=0", "exit status: 0"},
        {1 << 8, "code=1", "exit status: 1"},
        {255 << 8, "code=255", "exit status: 255"},
        {SIGKILL, "terminated by signal", "signal: 9 (SIGKILL)"},
        {SIGSEGV | 0x80, "terminated by signal", "signal: 11 (SIGSEGV) (core dumped)"},
    };
    for (const auto& [status, short_text, platform] : rows) {
        EXPECT_EQ(exit_status_string(status), short_text);
        EXPECT_EQ(exit_status_display(status), platform);
    }
}

TEST(Spawn, StartFailuresCarryTheCommandAndTheSystemError) {
    TempDir dir;
    const config::LoggingConfig logging;
    // A program that cannot be started must come back as an error from spawn, not as a child that
    // exits soon after. A missing working folder reads like a missing program, since both are
    // error 2. The strings with a NUL are built with explicit lengths; without them the literal
    // would end at the NUL and the row would test an ordinary value.
    const std::vector<std::pair<config::ResolvedProgram, std::string>> rows{
        {{"nosuch-qldesk", {}, std::nullopt, {}},
         "failed to spawn backend: nosuch-qldesk: No such file or directory (os error 2)"},
        {{"", {}, std::nullopt, {}}, "failed to spawn backend: : No such file or directory (os error 2)"},
        {{"/bin/true", {}, dir / "missing", {}},
         "failed to spawn backend: /bin/true: No such file or directory (os error 2)"},
        {{dir.path().string(), {}, std::nullopt, {}},
         "failed to spawn backend: " + dir.path().string() + ": Permission denied (os error 13)"},
        {{"/bin/true", {std::string("a\0b", 3)}, std::nullopt, {}},
         "failed to spawn backend: /bin/true: nul byte found in provided data"},
        {{"/bin/true", {}, std::nullopt, {{"A", std::string("1\0", 2)}}},
         "failed to spawn backend: /bin/true: nul byte found in provided data"},
    };
    for (const auto& [program, message] : rows) {
        auto spawned = spawn("backend", program, logging);
        ASSERT_FALSE(spawned) << message;
        EXPECT_EQ(spawned.error().full(), message);
    }
}

TEST(Spawn, ProgramIsSearchedAlongTheChildsOwnPath) {
    TempDir dir;
    // Exit code 7 serves as proof that this very script ran.
    write_file(dir / "bin/qldesk-tool", "#!/bin/sh\nexit 7\n");
    fs::permissions(dir / "bin/qldesk-tool", fs::perms::owner_all);
    config::ResolvedProgram program{"qldesk-tool", {}, std::nullopt, {{"PATH", (dir / "bin").string()}}};
    auto spawned = spawn("backend", program, {});
    ASSERT_TRUE(spawned) << spawned.error().full();
    EXPECT_EQ(WEXITSTATUS(wait_status(spawned.value())), 7);

    // Without the override the search uses the inherited PATH, where the tool does not exist. This
    // also shows that the earlier spawn left the launcher's own PATH alone.
    program.env.clear();
    EXPECT_FALSE(spawn("backend", program, {}));
}

TEST(Spawn, ChildLeadsItsGroupReadsNullAndGetsDefaultSigpipe) {
    TempDir dir;
    const auto run = run_in_child([&] {
        ::signal(SIGPIPE, SIG_IGN);  // as the launcher runs
        ::setenv("QLDESK_INHERITED", "kept", 1);
        ::setenv("QLDESK_REPLACED", "old", 1);
        // Field 5 of the stat file is the process group. The bare cat returns at once only because
        // standard input is /dev/null; with an inherited terminal it would hang.
        config::ResolvedProgram program = shell(
            "echo pgid=$(cut -d' ' -f5 /proc/$$/stat) pid=$$; readlink /proc/self/fd/0; cat; "
            "grep SigIgn /proc/self/status; echo $QLDESK_INHERITED $QLDESK_REPLACED; pwd; echo to-stderr >&2");
        // Entries here are laid over the inherited environment: one variable is replaced and the
        // other survives.
        program.env = {{"QLDESK_REPLACED", "new"}};
        program.cwd = dir.path();
        config::LoggingConfig logging;
        // Neither folder level exists yet, so spawn has to create both.
        logging.child_log_dir = (dir / "logs/deep").string();
        auto spawned = spawn("frontend", program, logging);
        if (!spawned) return 2;
        return WEXITSTATUS(wait_status(spawned.value()));
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::string out = read_file(dir / "logs/deep/frontend.log");
    std::smatch ids;
    ASSERT_TRUE(std::regex_search(out, ids, std::regex("pgid=(\\d+) pid=(\\d+)"))) << out;
    // Equal numbers mean the shell leads its own group, which is what lets terminate() reach its
    // descendants.
    EXPECT_EQ(ids[1], ids[2]);
    EXPECT_NE(out.find("\n/dev/null\n"), std::string::npos) << out;
    std::smatch ignored;
    ASSERT_TRUE(std::regex_search(out, ignored, std::regex("SigIgn:\\s*([0-9a-f]+)")));
    // SigIgn is a hexadecimal mask in which signal n has bit n - 1. SIGPIPE is 13, so the bit is
    // 0x1000, and it must be clear although the parent ignores the signal. Ignored signals survive
    // exec, so spawn has to restore the default itself.
    EXPECT_EQ(std::stoull(ignored[1], nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u);
    EXPECT_NE(out.find("kept new\n" + dir.path().string() + "\nto-stderr\n"), std::string::npos) << out;
}

TEST(Spawn, ChildGetsItsStreamsWhenTheLauncherStartedWithoutStandardInput) {
    TempDir dir;
    const auto run = run_in_child([&] {
        ::close(STDIN_FILENO);  // the child's /dev/null now opens on descriptor 0 itself
        config::LoggingConfig logging;
        logging.child_log_dir = dir.path().string();
        // Duplicating descriptor 0 onto itself with dup2 does nothing and leaves a close-on-exec
        // flag in place, which would cost the child its input. The readlink output shows that the
        // stream survived.
        auto spawned = spawn("backend", shell("readlink /proc/self/fd/0; echo err >&2"), logging);
        return spawned ? WEXITSTATUS(wait_status(spawned.value())) : 3;
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(read_file(dir / "backend.log"), "/dev/null\nerr\n");
}

TEST(Spawn, ParentKeepsNoDescriptorOfItsChildren) {
    TempDir dir;
    config::LoggingConfig logging;
    logging.child_log_dir = dir.path().string();
    const std::size_t before = open_descriptors();
    // Each round has one successful and one failed start, so a leak on either path adds up to five
    // descriptors and cannot be missed.
    for (int i = 0; i < 5; ++i) {
        auto spawned = spawn("backend", shell("exit 0"), logging);
        ASSERT_TRUE(spawned);
        wait_status(spawned.value());
        EXPECT_FALSE(spawn("backend", {"/nonexistent", {}, std::nullopt, {}}, logging));
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST(Spawn, ChildLogFolderIsResolvedAgainstTheWorkingFolder) {
    const std::vector<std::pair<std::string, std::string>> rows{
        {"", "backend.log"},  // a bare configuration name with an empty child_log_dir resolves to ""
        {".", "backend.log"},
        {"sub/dir/", "sub/dir/backend.log"},
    };
    for (const auto& row : rows) {
        const std::string& folder = row.first;  // a plain reference: lambdas may not capture structured bindings
        SCOPED_TRACE(folder);
        TempDir dir;
        const auto run = run_in_child([&] {
            // The folder is changed in the forked child, so relative paths in other tests keep
            // their meaning.
            if (::chdir(dir.path().c_str()) != 0) return 2;
            config::LoggingConfig logging;
            logging.child_log_dir = folder;
            auto spawned = spawn("backend", shell("echo out; echo err >&2"), logging);
            return spawned ? WEXITSTATUS(wait_status(spawned.value())) : 3;
        });
        EXPECT_EQ(run.exit_code, 0);
        // Nothing on standard error means "err" went to the log file along with "out".
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(read_file(dir / row.second), "out\nerr\n");
    }
}

TEST(Spawn, ChildLogProblemsOnlyWarnAndTheChildInheritsTheStreams) {
    TempDir dir;
    write_file(dir / "regular", "");
    // A folder occupies the name of the log file, so creating the log folder succeeds and opening
    // the file fails.
    fs::create_directories(dir / "taken/backend.log");
    const std::vector<std::pair<fs::path, std::string>> rows{
        {dir / "regular/logs", "failed to create child log dir " + (dir / "regular/logs").string()},
        // Not the folder named by the part before the NUL.
        {dir / std::string("a\0b", 3), "failed to create child log dir " + (dir / std::string("a\0b", 3)).string()},
        {dir / "taken", "failed to open " + (dir / "taken/backend.log").string()},
    };
    for (const auto& [path, cause] : rows) {
        const fs::path& folder = path;  // a plain reference: lambdas may not capture structured bindings
        SCOPED_TRACE(folder.string());
        const auto run = run_in_child([&] {
            ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
            ::unsetenv(logging::kFilterVariable);
            // The logger is needed here because the warning is part of what is checked, and it
            // shares standard error with the child's output.
            logging::init();
            config::LoggingConfig logging;
            logging.child_log_dir = folder.string();
            auto spawned = spawn("backend", shell("echo inherited >&2"), logging);
            return spawned ? WEXITSTATUS(wait_status(spawned.value())) : 2;
        });
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_NE(run.err.find("WARN  QuillonDesk::process] could not open child log file for backend; inheriting std "
                               "streams: " +
                               cause + "\n"),
                  std::string::npos)
            << run.err;
        // The leading newline requires the child's text to start a line of its own, after the
        // warning.
        EXPECT_NE(run.err.find("\ninherited\n"), std::string::npos);
    }
    // Passed on as a C string, the name "a\0b" would be cut short and a folder "a" would appear.
    EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST(Terminate, StopsTheWholeGroupAndNeverSignalsAReapedChild) {
    TempDir dir;
    const auto run = run_in_child([&] {
        ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
        ::unsetenv(logging::kFilterVariable);
        logging::init();
        ChildGuard guard("backend");
        // The shell starts a background sleep, records its pid and then waits, so the group has
        // two members when terminate() is called.
        auto grandparent =
            spawn("backend", shell("sleep 30 & echo $! > " + (dir / "grandchild").string() + "; wait"), {});
        if (!grandparent) return 2;
        guard.replace(grandparent.value());
        while (read_file(dir / "grandchild").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const pid_t grandchild = std::stoi(read_file(dir / "grandchild"));
        guard.terminate();
        // terminate() must leave the guard empty, so that a later call has no old pid to signal.
        if (guard.holds()) return 3;
        // The grandchild belonged to the group: SIGTERM reached it too (it is a zombie or gone).
        for (int i = 0; i < 100 && ::kill(grandchild, 0) == 0; ++i) {
            // A zombie still answers kill with signal 0, so the state is read as well. It follows
            // the command name's closing parenthesis. The loop gives up after 100 rounds of 20 ms,
            // about two seconds.
            if (read_file("/proc/" + std::to_string(grandchild) + "/stat").find(") Z") != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Checked again because the loop also ends when time runs out.
        const bool gone = ::kill(grandchild, 0) != 0 ||
                          read_file("/proc/" + std::to_string(grandchild) + "/stat").find(") Z") != std::string::npos;

        auto quick = spawn("frontend", shell("exit 4"), {});
        if (!quick) return 4;
        ChildGuard exited("frontend");
        exited.replace(quick.value());
        std::optional<int> first, second;
        while (!(first = exited.try_wait().value())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // A process can be reaped just once, so the second call has to return the remembered
        // status.
        second = exited.try_wait().value();
        exited.terminate();  // reaped already: logged, not signalled
        ChildGuard empty("frontend");
        // An empty guard reports success with no status, which is neither an error nor an exit.
        return gone && first == second && WEXITSTATUS(*first) == 4 && !empty.try_wait().value() ? 0 : 5;
    });
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("INFO  QuillonDesk::process] frontend already exited with status=exit status: 4\n"),
              std::string::npos)
        << run.err;
    // The shell ends on SIGTERM, so the path for a child that outlasts it must stay unused.
    EXPECT_EQ(run.err.find("did not exit after SIGTERM"), std::string::npos);
}

}  // namespace
}  // namespace QuillonDesk::process
