// The QLDESK_LOG level filter: any value an environment variable can hold, and the record layout of any
// message under it.
#include <chrono>
#include <string>

#include "logging.hpp"
#include "support.hpp"
#include "text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace QuillonDesk::logging;
    const std::string value(fuzz::as_text(data, size).substr(0, fuzz::as_text(data, size).find('\0')));
    const Filter filter = Filter::parse(value.c_str());
    const Level most = filter.most_verbose();
    for (std::string_view target : {kMain, kSupervisor, kProcess, kLogging, std::string_view("QuillonDesk::x::y")}) {
        fuzz::require(filter.level_for(target) <= most, "no target is more verbose than the most verbose");
    }
    for (const auto& [target, level] : filter.directives) (void)filter.level_for(target);
    const std::string record =
        format_record(Level::Warn, kMain, std::chrono::system_clock::time_point{}, value, size % 2 == 1);
    fuzz::require(!record.empty() && record.back() == '\n', "one record ends with one line break");
    return 0;
}
