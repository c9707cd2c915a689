/*
 * Checks how launcher configuration text becomes a resolved Config: reading, merging the
 * development overlay, validation, and the expansion and joining of paths. The fixture's
 * load_text() writes real files into a temporary folder and runs load() on them, because messages
 * and relative values depend on where the file lies. Other tests call the resolving and token
 * functions or read_raw() directly, often with made-up folders. Error texts are compared in full
 * or by fragment, so their wording, their positions and the order of the checks are fixed here
 * too.
 */
#include <unistd.h>

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "config.hpp"
#include "test_support.hpp"

namespace QuillonDesk::config {
namespace {
namespace fs = std::filesystem;
using QuillonDesk::testing::TempDir;
using QuillonDesk::testing::write_file;

// The smallest document that passes validation. Both commands are bare words, so no file has to
// exist for them. It ends inside [frontend], so only whole tables can be appended; bare top-level
// keys have to go in front.
const std::string kPrograms = "[backend]\ncommand = \"be\"\n[frontend]\ncommand = \"fe\"\n";

// GoogleTest builds a new fixture for each test, so files written by one test are not seen by the
// next. dir_ serves as both configuration folder and working directory unless a test chooses
// otherwise.
class ConfigTest : public ::testing::Test {
protected:
    // The order is executable folder, working directory, cache folder. The exe and cache folders
    // are only names until a test creates them.
    ConfigTest() { runtime_ = {dir_ / "exe", dir_.path(), dir_ / "cache"}; }

    // The overlay always goes to launcher.dev.toml, whatever `name` is. Passing none does not
    // delete one written by an earlier call in the same test, so a later Dev load would still read
    // it.
    Result<Config> load_text(const std::string& base, std::optional<std::string> overlay = std::nullopt,
                             Profile profile = Profile::Packaged, const std::string& name = "launcher.toml") {
        write_file(dir_ / name, base);
        if (overlay) write_file(dir_ / "launcher.dev.toml", *overlay);
        return load(profile, dir_ / name, runtime_);
    }
    std::string path_of(const std::string& name) const { return (dir_ / name).string(); }

    TempDir dir_;
    paths::RuntimePaths runtime_;
};

// ---- what the reader rejects ------------------------------------------------------------------------------
TEST_F(ConfigTest, ReaderRejectsUndeclaredNamesWrongTypesAndShortArrays) {
    // Each message is a fragment of the expected text. Lines and columns count from 1 and point at
    // the faulty element itself: in `args = ["a", 1]` the 1 stands in column 14. The numeric rows
    // sit just past a limit, such as 2147483648 for a signed 32-bit value and 9223372036854775808
    // for TOML's 64-bit integers. Key and section names are case-sensitive, and a section written
    // as an array has a minimum length.
    const std::vector<std::pair<std::string, std::string>> rows{
        {"[monitor]\nloop_ms = 1\n", "unknown key `loop_ms` in [monitor] at line 2, column 1"},
        {"[monitor]\nLoop_interval_ms = 1\n", "unknown key `Loop_interval_ms` in [monitor]"},
        {"foo = 1\n", "unknown section `foo` at line 1, column 1"},
        {"[Monitor]\n", "unknown section `Monitor`"},
        {"[backend]\ncommand = \"x\"\nbogus = 1\n", "unknown key `bogus` in [backend] at line 3"},
        {"[monitor]\nloop_interval_ms = 400.0\n",
         "`loop_interval_ms` in [monitor]: expected a non-negative integer, found a float at line 2"},
        {"[health]\nrequest_timeout_ms = 2147483648\n",
         "expected a 32-bit integer, found 2147483648, which is out of range"},
        {"[health]\nrequest_timeout_ms = -2147483649\n", "out of range"},
        {"[restart]\ninitial_delay_ms = -1\n", "expected a non-negative integer, found -1"},
        {"[monitor]\nloop_interval_ms = 9223372036854775808\n", "line 2"},
        {"[health]\nrequired = 1\n", "`required` in [health]: expected a boolean, found an integer"},
        {"[backend]\ncommand = { a = 1 }\n", "`command` in [backend]: expected a string, found a table"},
        {"[backend]\nrestart_on_crash = \"yes\"\n", "expected a boolean, found a string"},
        {"[backend]\nargs = [\"a\", 1]\n",
         "`args` in [backend]: expected a string element, found an integer at line 2, column 14"},
        {"[backend]\nargs = \"a\"\n", "expected an array of strings, found a string"},
        {"[backend]\nenv = { A = 1 }\n",
         "`env` in [backend]: env entry `A`: expected a string, found an integer at line 2, column 13"},
        {"[restart]\nbackoff_factor = \"2\"\n", "expected a float or an integer, found a string"},
        {"[logging]\nlevel = 1979-05-27\n", "expected a string, found a date"},
        {"[logging]\nchild_log_dir = 1979-05-27T07:32:00Z\n", "found a date-time"},
        {"backend = \"x\"\n", "section [backend]: expected a table or an array, found a string"},
        {"monitor = []\n", "[monitor] written as an array needs at least 1 elements, found 0"},
        {"backend = [\"be\", []]\n", "[backend] written as an array needs at least 3 elements, found 2"},
        {"health = [true, 45, 300]\n", "[health] written as an array needs at least 4 elements, found 3"},
        {"restart = [1, 2, 1.5, 4]\n", "[restart] written as an array needs at least 5 elements"},
        {"backend = [\"x\", [\"a\", 2], \"w\"]\n",
         "`args` in [backend]: expected a string element, found an integer at line 1, column 23"},
        {"monitor = [400.0]\n", "`loop_interval_ms` in [monitor]: expected a non-negative integer, found a float"},
        {"a = 1\na = 2\n", "line 2"},
        {"[monitor]\n[monitor]\n", "line 2"},
        {"[backend\n", "line 1"},
    };
    for (const auto& [document, message] : rows) {
        SCOPED_TRACE(document);
        // Many rows lack the required sections, yet the reader's error is expected: a document is
        // read completely before validation asks what is missing.
        const auto loaded = load_text(document);
        ASSERT_FALSE(loaded);
        // One entry names the file and one carries the reader's message. This has to be an ASSERT
        // because the second entry is indexed below.
        ASSERT_EQ(loaded.error().chain().size(), 2u) << loaded.error().full();
        EXPECT_EQ(loaded.error().outer(), "invalid launcher config " + path_of("launcher.toml"));
        const std::string& reader_message = loaded.error().chain()[1];
        EXPECT_NE(reader_message.find(message), std::string::npos) << reader_message;
        // One position per message: the node at fault, an element inside a value included.
        EXPECT_EQ(reader_message.find(" at line "), reader_message.rfind(" at line ")) << reader_message;
    }
}

// These failures say "failed to read", not "invalid", since the text never reaches the TOML
// reader.
TEST_F(ConfigTest, FileThatCannotBeReadFailsBeforeMapping) {
    const std::string shown = path_of("launcher.toml");
    // A folder in the file's place gives a name that exists but cannot be read as a file.
    fs::create_directories(dir_ / "launcher.toml");
    auto loaded = load(Profile::Packaged, dir_ / "launcher.toml", runtime_);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().full(), "failed to read launcher config " + shown + ": Is a directory (os error 21)");
    // The name must be free again: the next case needs it missing, and the last one writes a file
    // there.
    fs::remove(dir_ / "launcher.toml");

    loaded = load(Profile::Packaged, dir_ / "launcher.toml", runtime_);
    EXPECT_EQ(loaded.error().full(),
              "failed to read launcher config " + shown + ": No such file or directory (os error 2)");

    // 0xE9 announces a three-byte sequence, and the newline after it is no continuation byte.
    // Standing in a comment, it shows that the encoding check covers the whole file and not just
    // the values.
    loaded = load_text(kPrograms + "# caf\xe9\n");  // valid TOML apart from the Latin-1 byte
    EXPECT_EQ(loaded.error().full(),
              "failed to read launcher config " + shown + ": stream did not contain valid UTF-8");
}

// ---- what it accepts --------------------------------------------------------------------------------------
TEST_F(ConfigTest, BareCommandsGetEveryDefault) {
    const auto loaded = load_text(kPrograms);
    ASSERT_TRUE(loaded) << loaded.error().full();
    const Config& c = loaded.value();
    // The default lock file lies under the cache folder, whereas a configured relative one is
    // joined to the configuration folder.
    EXPECT_EQ(c.lock_file, runtime_.cache_dir / "qldesk/QuillonDesk.lock");
    EXPECT_EQ(c.backend.command, "be");
    EXPECT_TRUE(c.backend.args.empty());
    // An absent cwd stays unset; it is not the same as an empty one, which resolves to the
    // configuration folder.
    EXPECT_FALSE(c.backend.cwd);
    EXPECT_TRUE(c.backend.env.empty());
    EXPECT_TRUE(c.health.required);
    EXPECT_EQ(c.health.startup_timeout_secs, 45u);
    EXPECT_EQ(c.health.poll_interval_ms, 300u);
    // This field is signed, unlike the other durations here, and the next test shows negative
    // values being accepted.
    EXPECT_EQ(c.health.request_timeout_ms, 1000);
    EXPECT_EQ(c.restart.initial_delay_ms, 1000u);
    EXPECT_EQ(c.restart.max_delay_ms, 30000u);
    // The f suffix matters: the field is a float, and 1.7 as a double would not compare equal to
    // it.
    EXPECT_EQ(c.restart.backoff_factor, 1.7f);
    EXPECT_EQ(c.restart.max_restarts_in_window, 20u);
    EXPECT_EQ(c.restart.window_secs, 180u);
    EXPECT_EQ(c.monitor.loop_interval_ms, 400u);
    EXPECT_EQ(c.logging.level, "info");
    EXPECT_FALSE(c.logging.child_log_dir);
    EXPECT_FALSE(c.frontend_restart_on_crash);
}

TEST_F(ConfigTest, ValuesAreTakenInEveryFormTheReaderAllows) {
    using Check = std::function<void(const Config&)>;
    // Apart from their type and size, these numbers are taken without a range check, negative and
    // non-finite factors included. 1e300 is too large for a float and becomes infinity, while
    // 3.4028235e38 still rounds to FLT_MAX. A section may be a table, dotted keys, an inline table
    // or an array, and array elements beyond the declared ones are ignored whatever their type.
    const std::vector<std::pair<std::string, Check>> rows{
        {"[restart]\nbackoff_factor = 2\n", [](const Config& c) { EXPECT_EQ(c.restart.backoff_factor, 2.0f); }},
        {"[restart]\nbackoff_factor = 0.5\n", [](const Config& c) { EXPECT_EQ(c.restart.backoff_factor, 0.5f); }},
        {"[restart]\nbackoff_factor = -inf\n", [](const Config& c) { EXPECT_EQ(c.restart.backoff_factor, -INFINITY); }},
        {"[restart]\nbackoff_factor = nan\n",
         [](const Config& c) { EXPECT_TRUE(std::isnan(c.restart.backoff_factor)); }},
        {"[restart]\nbackoff_factor = 1e300\n", [](const Config& c) { EXPECT_EQ(c.restart.backoff_factor, INFINITY); }},
        {"[restart]\nbackoff_factor = 3.4028235e38\n",
         [](const Config& c) { EXPECT_EQ(c.restart.backoff_factor, FLT_MAX); }},
        {"[restart]\nwindow_secs = 0\nmax_delay_ms = 0\n",
         [](const Config& c) {
             // Zero is a value in its own right and does not bring back the defaults of 180 and
             // 30000.
             EXPECT_EQ(c.restart.window_secs, 0u);
             EXPECT_EQ(c.restart.max_delay_ms, 0u);
         }},
        {"[restart]\ninitial_delay_ms = 0x10\nmax_delay_ms = 0o17\nwindow_secs = 0b11\n",
         [](const Config& c) {
             // Hexadecimal 10 is 16, octal 17 is 8 + 7 = 15 and binary 11 is 3.
             EXPECT_EQ(c.restart.initial_delay_ms, 16u);
             EXPECT_EQ(c.restart.max_delay_ms, 15u);
             EXPECT_EQ(c.restart.window_secs, 3u);
         }},
        {"[health]\nrequest_timeout_ms = -1\n", [](const Config& c) { EXPECT_EQ(c.health.request_timeout_ms, -1); }},
        {"[health]\nrequest_timeout_ms = -2147483648\n",
         [](const Config& c) { EXPECT_EQ(c.health.request_timeout_ms, INT32_MIN); }},
        {"[health]\nstartup_timeout_secs = 9223372036854775807\n",
         [](const Config& c) { EXPECT_EQ(c.health.startup_timeout_secs, 9223372036854775807u); }},
        {"[monitor]\n", [](const Config& c) { EXPECT_EQ(c.monitor.loop_interval_ms, 400u); }},
        {"monitor = [250, \"ignored\"]\n", [](const Config& c) { EXPECT_EQ(c.monitor.loop_interval_ms, 250u); }},
        {"monitor.loop_interval_ms = 7\n", [](const Config& c) { EXPECT_EQ(c.monitor.loop_interval_ms, 7u); }},
        {"monitor = { loop_interval_ms = 8 }\n", [](const Config& c) { EXPECT_EQ(c.monitor.loop_interval_ms, 8u); }},
        {"health = [false, 1, 2, 3]\n",
         [](const Config& c) {
             // Array positions follow the order required, startup timeout, poll interval, request
             // timeout; reordering them would change the meaning of existing files.
             EXPECT_FALSE(c.health.required);
             EXPECT_EQ(c.health.startup_timeout_secs, 1u);
             EXPECT_EQ(c.health.poll_interval_ms, 2u);
             EXPECT_EQ(c.health.request_timeout_ms, 3);
         }},
        {"restart = [1, 2, 3, 4, 5]\n",
         [](const Config& c) {
             // The third position is the backoff factor, which takes an integer as well, so 3
             // becomes 3.0.
             EXPECT_EQ(c.restart.initial_delay_ms, 1u);
             EXPECT_EQ(c.restart.backoff_factor, 3.0f);
             EXPECT_EQ(c.restart.window_secs, 5u);
         }},
        {"[logging]\nlevel = \"Debug\"\n", [](const Config& c) { EXPECT_EQ(c.logging.level, "Debug"); }},
        {"instance = [\"my.lock\"]\n", [this](const Config& c) { EXPECT_EQ(c.lock_file, dir_ / "my.lock"); }},
    };
    for (const auto& [document, check] : rows) {
        SCOPED_TRACE(document);
        // The row goes first because a bare key such as `monitor = [250]` placed after kPrograms
        // would belong to the [frontend] table.
        const auto loaded = load_text(document + kPrograms);
        ASSERT_TRUE(loaded) << loaded.error().full();
        check(loaded.value());
    }
}

TEST_F(ConfigTest, ProgramSectionsMayBePositionalArraysEndingAfterCwdOrEnv) {
    // The positions are command, args, cwd, env and the restart flag. The first three are
    // required; the backend row stops there and the frontend row uses all five.
    auto loaded =
        load_text("backend = [\"be\", [\"-a\"], \"/w\"]\nfrontend = [\"fe\", [], \"\", { A = \"1\" }, true]\n");
    ASSERT_TRUE(loaded) << loaded.error().full();
    EXPECT_EQ(loaded.value().backend.args, std::vector<std::string>{"-a"});
    EXPECT_EQ(loaded.value().backend.cwd, fs::path("/w"));
    EXPECT_EQ(loaded.value().frontend.env.at("A"), "1");
    // Joining an empty cwd leaves a trailing slash. Paths compare element by element, so the
    // folder without the slash would not be equal.
    EXPECT_EQ(loaded.value().frontend.cwd, fs::path(dir_.path().string() + "/"));
    EXPECT_TRUE(loaded.value().frontend_restart_on_crash);
}

// ---- validation order and texts ---------------------------------------------------------------------------
TEST_F(ConfigTest, ValidationRunsInItsFixedOrder) {
    // Rows with several faults fix which one is reported. A missing backend comes before a missing
    // frontend, a missing frontend command before a bad monitor value, the backend's nonexistent
    // path before the frontend's, and the monitor check before the restart check.
    const std::vector<std::pair<std::string, std::string>> rows{
        {"", "missing [backend] section in launcher config"},
        {"[frontend]\ncommand = \"fe\"\n", "missing [backend] section in launcher config"},
        {"[backend]\ncommand = \"be\"\n", "missing [frontend] section in launcher config"},
        {"[backend]\n[frontend]\n", "missing [backend].command in launcher config"},
        {"[backend]\ncommand = \"be\"\n[frontend]\n[monitor]\nloop_interval_ms = 0\n",
         "missing [frontend].command in launcher config"},
        {"[backend]\ncommand = \"/nonexistent/be\"\n[frontend]\ncommand = \"/nonexistent/fe\"\n",
         "command path does not exist: /nonexistent/be"},
        {kPrograms + "[monitor]\nloop_interval_ms = 0\n[restart]\nmax_restarts_in_window = 0\n",
         "monitor.loop_interval_ms must be > 0 (0 busy-loops the supervisor)"},
        {kPrograms + "[restart]\nmax_restarts_in_window = 0\n",
         "restart.max_restarts_in_window must be > 0 (0 flags every restart as flooding)"},
    };
    for (const auto& [document, message] : rows) {
        SCOPED_TRACE(document);
        const auto loaded = load_text(document);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().full(), message);  // these stand alone, with no context above them
    }
}

// ---- programs, tokens and path-like values ----------------------------------------------------------------
TEST_F(ConfigTest, CommandsAreClassifiedAndJoinedToTheConfigurationFolder) {
    // Differs from the working directory in runtime_, so a result below it proves that the
    // configuration folder was the base.
    const fs::path cfg = dir_ / "conf";
    // On Linux a backslash is an ordinary character, so "a\\b" is one file and not a file in a
    // folder. The files are created because a command that counts as a path must exist.
    for (const char* name : {"x", "a/b", "a\\b", ".x"}) write_file(cfg / name, "");
    write_file(dir_ / "exe/backend", "");
    const std::string c = cfg.string();
    // A command with a slash or backslash, or one that begins with a dot, is treated as a path and
    // must exist; a bare word passes through unchanged. Tokens are expanded first: "x${EXE_EXT}"
    // becomes the bare word "x" and is not joined, although conf/x exists. An unknown token such
    // as "${exe_dir}" stays as text, and the slash after it makes the command a path.
    const std::vector<std::pair<std::string, std::string>> rows{
        {"be", "be"},
        {"", ""},
        {"./x", c + "/./x"},
        {"a/b", c + "/a/b"},
        {"a\\b", c + "/a\\b"},
        {".x", c + "/.x"},
        {"${EXE_DIR}/backend", (dir_ / "exe/backend").string()},
        {"/", "/"},
        {"/nonexistent/be", "error: command path does not exist: /nonexistent/be"},
        {"./missing", "error: command path does not exist: " + c + "/./missing"},
        {"${exe_dir}/backend", "error: command path does not exist: " + c + "/${exe_dir}/backend"},
        {"x${EXE_EXT}", "x"},
        // The file named by the part before a NUL byte is not the one configured.
        {std::string("./x\0y", 5), "error: command path does not exist: " + c + "/./x" + std::string("\0y", 2)},
    };
    for (const auto& [command, expected] : rows) {
        SCOPED_TRACE(command);
        RawProgramConfig raw;
        raw.command = command;
        const auto resolved = resolve_program(raw, cfg, runtime_, "backend");
        // The prefix keeps a failure from being mistaken for a resolved command, so one column can
        // hold both.
        EXPECT_EQ(resolved ? resolved.value().command : "error: " + resolved.error().full(), expected);
    }
}

TEST_F(ConfigTest, JoinedCommandUnderARelativeConfigFolderIsAnchoredToTheLauncherCwd) {
    write_file(dir_ / "conf/bin/be", "");
    const fs::path previous = fs::current_path();
    // The relative folder "conf" is looked up from the real working directory of the process, so
    // the fixture's runtime_ alone is not enough here.
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    RawProgramConfig raw;
    raw.command = "./bin/be";
    // The child is to start in another folder than the launcher. A command left as conf/./bin/be
    // would then be searched for under /srv, which is why the result has to be absolute.
    raw.cwd = "/srv";
    const auto found = resolve_program(raw, "conf", runtime_, "backend");
    raw.command = "./bin/missing";
    const auto missing = resolve_program(raw, "conf", runtime_, "backend");
    // Restored before the checks on the results, since a failed ASSERT returns at once and would
    // leave later tests in this test's temporary folder.
    ASSERT_EQ(::chdir(previous.c_str()), 0);

    ASSERT_TRUE(found) << found.error().full();
    EXPECT_EQ(found.value().command, dir_.path().string() + "/conf/./bin/be");  // not normalised
    EXPECT_EQ(found.value().cwd, fs::path("/srv"));
    // Only a command that was found is anchored; the error shows the path as it was joined, still
    // relative.
    EXPECT_EQ(missing.error().full(), "command path does not exist: conf/./bin/missing");
}

// Each token has its own pass over the whole text, with EXE_DIR ahead of both EXE_EXT and CWD. A
// pass moves on behind what it has just inserted, so a folder name that contains its own token
// cannot cause endless expansion.
TEST(PathTokens, FourOrderedPassesThatNeverRescanTheirOwnInsertions) {
    const paths::RuntimePaths p{"/e", "/c", "/k"};
    // EXE_EXT expands to nothing here. Names are case-sensitive, and unknown tokens, "~", "$CWD"
    // without braces and an unclosed "${CWD" stay as written.
    const std::vector<std::pair<std::string, std::string>> rows{
        {"${EXE_DIR}/backend", "/e/backend"},
        {"a${EXE_EXT}b", "ab"},
        {"${CWD}${CACHE_DIR}${CWD}", "/c/k/c"},
        {"${exe_dir} ${HOME} ~/x $CWD ${CWD", "${exe_dir} ${HOME} ~/x $CWD ${CWD"},
        {"${EXE_${EXE_EXT}DIR}", "${EXE_DIR}"},  // the first pass ran before the second made this token
    };
    for (const auto& [value, expected] : rows) EXPECT_EQ(p.expand_tokens(value), expected) << value;

    // These folder names contain tokens themselves. "${EXE_DIR}" first becomes "/e${CWD}", and the
    // CWD pass turns that into "/e/c${EXE_DIR}${CWD}". There it stops: the EXE_DIR pass is over,
    // and the new "${CWD}" is the CWD pass's own insertion.
    const paths::RuntimePaths nested{"/e${CWD}", "/c${EXE_DIR}${CWD}", "/k\xff"};
    EXPECT_EQ(nested.expand_tokens("${EXE_DIR}"), "/e/c${EXE_DIR}${CWD}");
    EXPECT_EQ(nested.expand_tokens("${CWD}"), "/c${EXE_DIR}${CWD}");
    // A folder is inserted as text, so a byte that is not valid UTF-8 becomes U+FFFD.
    EXPECT_EQ(nested.expand_tokens("${CACHE_DIR}"), "/k\xEF\xBF\xBD");
}

// Only joins text and does not ask whether anything exists, so made-up folders are enough.
TEST(PathLike, AbsoluteAsWrittenElseJoinedWithoutNormalising) {
    const paths::RuntimePaths p{"/e", "/c", "/k"};
    // Kept as "cfg/." and not shortened to "cfg"; the same holds for ".." below, in relative and
    // absolute paths alike.
    EXPECT_EQ(resolve_pathlike(".", "cfg", p), fs::path("cfg/."));
    EXPECT_EQ(resolve_pathlike("", "cfg", p), fs::path("cfg/"));
    EXPECT_EQ(resolve_pathlike("../x", "cfg", p), fs::path("cfg/../x"));
    EXPECT_EQ(resolve_pathlike("/abs/../y", "cfg", p), fs::path("/abs/../y"));
    // With an empty folder no slash is added, so the value stays relative instead of becoming
    // "/rel".
    EXPECT_EQ(resolve_pathlike("rel", "", p), fs::path("rel"));
    // Expansion comes before the test for an absolute path; as written, the value does not begin
    // with a slash and would have been joined to cfg.
    EXPECT_EQ(resolve_pathlike("${CWD}/x", "cfg", p), fs::path("/c/x"));
}

TEST(ResolveProgram, ArgsAndEnvValuesAreExpandedButEnvNamesAreNot) {
    const paths::RuntimePaths p{"/e", "/c", "/k"};
    RawProgramConfig raw;
    // A bare word needs no file on disk, so the made-up folders do no harm.
    raw.command = "be";
    raw.args = {"--root=${CWD}", "${EXE_EXT}"};
    raw.env = {{"${CWD}", "${EXE_DIR}/lib"}};
    raw.cwd = "";
    const auto resolved = resolve_program(raw, "cfg", p, "backend");
    ASSERT_TRUE(resolved);
    // An argument that expands to nothing stays in the list as an empty one, so the positions of
    // the others do not shift.
    EXPECT_EQ(resolved.value().args, (std::vector<std::string>{"--root=/c", ""}));
    EXPECT_EQ(resolved.value().env, (std::map<std::string, std::string>{{"${CWD}", "/e/lib"}}));
    EXPECT_EQ(resolved.value().cwd, fs::path("cfg/"));
}

// ---- the development overlay ------------------------------------------------------------------------------
TEST_F(ConfigTest, DevOverlayMergesKeyByKey) {
    // Has no [backend], so it would fail validation alone; each overlay row has to supply one.
    const std::string base =
        "[frontend]\ncommand = \"fe\"\nargs = [\"a\", \"b\"]\nenv = { A = \"1\", B = \"2\" }\nrestart_on_crash = true\n"
        "[restart]\ninitial_delay_ms = 5\nmax_delay_ms = 6\n";
    using Check = std::function<void(const Config&)>;
    // Single values replace the base when present, env is merged by variable name, and args are
    // replaced as a whole, but only by a list that is not empty.
    const std::vector<std::pair<std::string, Check>> rows{
        {"[backend]\ncommand = \"be2\"\n[frontend]\nenv = { B = \"3\" }\n",
         [](const Config& c) {
             EXPECT_EQ(c.backend.command, "be2");  // a base without [backend] is completed by the overlay
             // B is taken from the overlay, while A, which the overlay does not mention, survives
             // from the base.
             EXPECT_EQ(c.frontend.env, (std::map<std::string, std::string>{{"A", "1"}, {"B", "3"}}));
             EXPECT_EQ(c.frontend.args, (std::vector<std::string>{"a", "b"}));
             EXPECT_TRUE(c.frontend_restart_on_crash);
         }},
        {"backend = [\"be\", [], \"w\"]\n[frontend]\nargs = []\n",
         [](const Config& c) {
             // An empty list counts as not given, so an overlay cannot clear the base's arguments.
             EXPECT_EQ(c.frontend.args, (std::vector<std::string>{"a", "b"}));
         }},
        {"backend = [\"be\", [], \"w\"]\n[frontend]\nargs = [\"only\"]\n",
         [](const Config& c) { EXPECT_EQ(c.frontend.args, std::vector<std::string>{"only"}); }},
        {"backend = [\"be\", [], \"w\"]\n[restart]\nwindow_secs = 9\n",
         [](const Config& c) {
             // Three sources meet in one section: 9 comes from the overlay, 5 and 6 from the base,
             // and 20 is the default. Defaults must therefore be filled in after merging, or they
             // would hide the base's values.
             EXPECT_EQ(c.restart.window_secs, 9u);
             EXPECT_EQ(c.restart.initial_delay_ms, 5u);
             EXPECT_EQ(c.restart.max_delay_ms, 6u);
             EXPECT_EQ(c.restart.max_restarts_in_window, 20u);
         }},
        // Positions left out of an overlay array are absent: they do not override the base.
        {"backend = [\"be\", [], \"w\"]\nfrontend = [\"fe2\", [], \"w\"]\n",
         [](const Config& c) {
             EXPECT_EQ(c.frontend.command, "fe2");
             EXPECT_EQ(c.frontend.env.size(), 2u);
             EXPECT_TRUE(c.frontend_restart_on_crash);
             EXPECT_EQ(c.frontend.args, (std::vector<std::string>{"a", "b"}));
         }},
        {"backend = [\"be\", [], \"w\"]\n[frontend]\nrestart_on_crash = false\n",
         [](const Config& c) { EXPECT_FALSE(c.frontend_restart_on_crash); }},
    };
    for (const auto& [overlay, check] : rows) {
        SCOPED_TRACE(overlay);
        const auto loaded = load_text(base, overlay, Profile::Dev);
        ASSERT_TRUE(loaded) << loaded.error().full();
        check(loaded.value());
    }
}

TEST_F(ConfigTest, OverlayIsReadOnlyInDevAndOnlyBesideTheFileUsed) {
    // Works as a detector: a load that reads this text fails, so a load that succeeds has not read
    // it.
    const std::string bad_overlay = "nonsense = 1\n";
    EXPECT_TRUE(load_text(kPrograms, bad_overlay, Profile::Packaged));

    auto loaded = load_text(kPrograms, bad_overlay, Profile::Dev);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().outer(), "invalid dev launcher config " + path_of("launcher.dev.toml"));

    // --config naming another file name still finds the overlay beside it.
    loaded = load_text(kPrograms, bad_overlay, Profile::Dev, "my.toml");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().outer(), "invalid dev launcher config " + path_of("launcher.dev.toml"));

    // The file has to go first, because a folder cannot be created under a name that is taken.
    fs::remove(dir_ / "launcher.dev.toml");
    fs::create_directories(dir_ / "launcher.dev.toml");
    // No overlay text is passed, since load_text() would otherwise try to write to the folder.
    loaded = load_text(kPrograms, std::nullopt, Profile::Dev);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().full(),
              "failed to read dev launcher config " + path_of("launcher.dev.toml") + ": Is a directory (os error 21)");

    fs::remove(dir_ / "launcher.dev.toml");
    EXPECT_TRUE(load_text(kPrograms, std::nullopt, Profile::Dev));  // no overlay is no failure

    // Validation looks at the merged result: the base alone is valid, and the message carries no
    // overlay file name because the overlay itself was read without error.
    loaded = load_text(kPrograms, "[monitor]\nloop_interval_ms = 0\n", Profile::Dev);
    EXPECT_EQ(loaded.error().full(), "monitor.loop_interval_ms must be > 0 (0 busy-loops the supervisor)");
}

TEST_F(ConfigTest, ResolvedValuesComeFromTheConfigurationFolder) {
    // The lock file, the working directory and the log folder are path-like values, but unlike a
    // command they need not exist: neither run nor cache is created here.
    const auto ok = load_text(
        "[backend]\ncommand = \"be\"\ncwd = \".\"\n[frontend]\ncommand = \"fe\"\n"
        "[instance]\nlock_file = \"run/x.lock\"\n[logging]\nchild_log_dir = \"${CACHE_DIR}/logs\"\n");
    ASSERT_TRUE(ok) << ok.error().full();
    EXPECT_EQ(ok.value().lock_file, dir_ / "run/x.lock");
    EXPECT_EQ(ok.value().backend.cwd, fs::path(dir_.path().string() + "/."));
    // Already absolute once the token is expanded, so it is not joined to the configuration
    // folder.
    EXPECT_EQ(ok.value().logging.child_log_dir, (dir_ / "cache/logs").string());
}

// A non-ASCII character where whitespace, a key or the end of a value may stand sends the TOML reader
// through its whitespace classifier, which must answer (one character of each range that the library's
// own table got wrong) instead of reaching undefined behaviour.
TEST(TomlReader, NonAsciiCharactersWhereWhitespaceMayStand) {
    // TOML itself counts only space and tab as whitespace within a line, so even the wide space
    // U+3000 is refused; the message shows it as an escape, the other characters as themselves.
    // Columns count characters, not bytes.
    const std::vector<std::pair<std::string, std::string>> rows{
        {"[backend]\ncommand =\u00e9\"be\"\n",
         "Error while parsing value: could not determine value type at line 2, column 10"},
        {"[frontend]\n\u3001 = 1\n",
         "Error while parsing root table: expected keys, tables, whitespace or comments, saw '\u3001' at line 2, "
         "column 1"},
        {"[health]\nrequired = true\ufe50\n",
         "Error while parsing boolean: expected value-terminator, saw '\ufe50' at line 2, column 16"},
        {"[monitor]\nloop_interval_ms =\u30001\n",
         "Error while parsing key-value pair: expected space or tab, saw '\\u3000' at line 2, column 19"},
    };
    for (const auto& [document, message] : rows) {
        SCOPED_TRACE(document);
        // Called without a file, so the reader's message stands alone and can be compared whole.
        const auto raw = read_raw(document);
        ASSERT_FALSE(raw);
        EXPECT_EQ(raw.error().full(), message);
    }
    // Valid TOML takes the same road: the first character after a line-ending backslash is classified too.
    const auto raw = read_raw("[backend]\ncommand = \"\"\"\\\n   \u00e9be\"\"\"\n");
    ASSERT_TRUE(raw) << raw.error().full();
    EXPECT_EQ(raw.value().backend->command, "\u00e9be");
}

}  // namespace
}  // namespace QuillonDesk::config
