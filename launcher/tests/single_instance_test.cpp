/*
 * Checks the launcher's instance lock: acquire, the error it returns when refused, and
 * holder_pid_part, which turns a lock file's text into part of that error. Refusal is tested
 * against a real second process, started by ForeignHolder, and a forked child shows whether the
 * lock's descriptor survives exec. Tests that touch the disk work in their own TempDir, so their
 * lock paths do not collide.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "single_instance.hpp"
#include "test_support.hpp"

namespace QuillonDesk::single_instance {
namespace {
namespace fs = std::filesystem;
using QuillonDesk::testing::read_file;
using QuillonDesk::testing::TempDir;
using QuillonDesk::testing::write_file;

// Holds an flock on `path` in another process (util-linux flock) until destroyed.
class ForeignHolder {
public:
    explicit ForeignHolder(const fs::path& path) {
        int ready[2];
        if (::pipe(ready) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);  // the whole group goes at the end
            ::close(ready[0]);
            ::dup2(ready[1], STDOUT_FILENO);
            ::execl("/usr/bin/flock", "flock", "-n", "-o", path.c_str(), "sh", "-c", "echo held; exec sleep 30",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(ready[1]);
        // Closing the parent's write end first matters: if flock cannot take the lock it exits
        // without output, and read then returns 0 instead of blocking.
        char buffer[8];
        held_ = ::read(ready[0], buffer, sizeof buffer) > 0;  // "held" once flock has the lock
        ::close(ready[0]);
    }
    // The constructor waited for output or end of file, so setpgid has run and pid_ names the
    // group. waitpid reaps flock itself, whose exit frees the lock; -o kept the descriptor from sh
    // and sleep.
    ~ForeignHolder() {
        ::killpg(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool held() const { return held_; }

private:
    pid_t pid_;
    bool held_ = false;
};

TEST(HolderPid, FirstPidLineTrimmed) {
    // Only a line that starts with pid= counts, so the leading space in " pid=1" yields nothing.
    // In the row with two pid lines the first wins and its carriage return is trimmed, giving 7.
    const std::vector<std::pair<std::string, std::string>> rows{
        {"pid=4242\n", " (pid=4242)"},         {"pid=  abc  \n", " (pid=abc)"}, {"", ""},         {"no pid here\n", ""},
        {"x\r\npid=7\r\npid=8\n", " (pid=7)"}, {"pid=9", " (pid=9)"},           {" pid=1\n", ""}, {"pid=\n", " (pid=)"},
    };
    for (const auto& [content, part] : rows) EXPECT_EQ(holder_pid_part(content), part) << content;
}

TEST(Acquire, CreatesFoldersAndWritesOnlyItsPid) {
    TempDir dir;
    const fs::path lock = dir / "a/b/QuillonDesk.lock";
    {
        auto guard = acquire(lock);
        ASSERT_TRUE(guard) << guard.error().full();
        EXPECT_EQ(read_file(lock), "pid=" + std::to_string(::getpid()) + "\n");
    }
    EXPECT_TRUE(fs::exists(lock));  // never removed

    // Longer than a pid line, so an acquire that wrote without truncating would leave a tail and
    // fail the comparison below.
    write_file(lock, "pid=999999999 and a long stale line\nmore\n");
    auto again = acquire(lock);
    ASSERT_TRUE(again);
    EXPECT_EQ(read_file(lock), "pid=" + std::to_string(::getpid()) + "\n");
}

TEST(Acquire, RefusesWhileAnotherProcessHoldsTheLock) {
    TempDir dir;
    const fs::path lock = dir / "QuillonDesk.lock";
    const std::vector<std::pair<std::string, std::string>> rows{
        {"pid=4242\n", " (pid=4242)"},
        {"", ""},
        {"pid=  abc  \n", " (pid=abc)"},
        {"\xff\xfepid=1\n", ""},
    };
    // The content goes in before flock starts, and the holder dies at the end of each round, so
    // the next round can lock the same path.
    for (const auto& [content, part] : rows) {
        write_file(lock, content);
        ForeignHolder holder(lock);
        // Without this check a missing flock program would show up as acquire wrongly succeeding.
        ASSERT_TRUE(holder.held());
        auto refused = acquire(lock);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().full(),
                  "another launcher instance is already running" + part + " (" + lock.string() + "): lock held");
        EXPECT_EQ(read_file(lock), content);  // the holder's file is left alone
    }
    auto free_again = acquire(lock);
    EXPECT_TRUE(free_again);
}

TEST(Acquire, LockDescriptorIsNotInheritedByChildren) {
    TempDir dir;
    const fs::path lock = dir / "QuillonDesk.lock";
    auto guard = acquire(lock);
    ASSERT_TRUE(guard);
    // Children live in their own process groups and may outlive the launcher: they must not hold the lock.
    const pid_t child = ::fork();
    // The exec matters: fork copies the descriptors, and only close-on-exec drops the lock's one.
    // Status 127 would mean that sh did not start.
    if (child == 0) {
        ::execl("/bin/sh", "sh", "-c", "ls -l /proc/self/fd | grep -c QuillonDesk.lock >/dev/null",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 1);  // grep found nothing
}

TEST(Acquire, UnusablePathsFailAtTheirStep) {
    TempDir dir;
    write_file(dir / "file", "");
    const auto d = dir.path().string();
    // The explicit lengths 8 and 10 keep the text after the NUL, where a plain literal would end.
    const std::vector<std::pair<fs::path, std::string>> rows{
        {dir / "file/sub/x.lock", "failed to create lock dir " + d + "/file/sub: Not a directory (os error 20)"},
        {dir.path(), "failed to open lock file " + d + ": Is a directory (os error 21)"},
        // A NUL byte must not lock the file or create the folder named by the part before it.
        {dir / std::string("a\0b.lock", 8),
         "failed to open lock file " + d + "/a" + std::string("\0", 1) + "b.lock: Invalid argument (os error 22)"},
        {dir / std::string("s\0t/x.lock", 10),
         "failed to create lock dir " + d + "/s" + std::string("\0", 1) + "t: Invalid argument (os error 22)"},
    };
    for (const auto& [path, message] : rows) {
        const auto failed = acquire(path);
        ASSERT_FALSE(failed) << message;
        EXPECT_EQ(failed.error().full(), message);
    }
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_FALSE(fs::exists(dir / "s"));
}

}  // namespace
}  // namespace QuillonDesk::single_instance
