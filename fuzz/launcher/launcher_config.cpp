// The launcher configuration as read from disk: launcher.toml, and in the dev profile launcher.dev.toml
// beside it. The input is the base file, then after a NUL byte the overlay (which may hold NULs itself);
// without a NUL there is no overlay and the packaged profile is read.
#include "config.hpp"
#include "support.hpp"
#include "text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace QuillonDesk;
    static const fuzz::ScratchDir dir;
    static const paths::RuntimePaths runtime{dir.path() / "exe", dir.path(), dir.path() / "cache"};
    const std::string_view input = fuzz::as_text(data, size);
    const std::size_t nul = input.find('\0');
    dir.write("launcher.toml", input.substr(0, nul));
    const bool dev = nul != std::string_view::npos;
    if (dev) dir.write("launcher.dev.toml", input.substr(nul + 1));
    else dir.remove("launcher.dev.toml");

    const auto loaded =
        config::load(dev ? config::Profile::Dev : config::Profile::Packaged, dir.path() / "launcher.toml", runtime);
    if (!loaded) {
        for (const std::string& message : loaded.error().chain())
            fuzz::require(!message.empty() && text::is_valid_utf8(message), "every message is UTF-8 text");
        return 0;
    }
    const config::Config& c = loaded.value();
    fuzz::require(c.monitor.loop_interval_ms > 0 && c.restart.max_restarts_in_window > 0, "validated limits");
    return 0;
}
