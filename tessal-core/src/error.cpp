/*
 * Turns a CoreError into text in two forms: a sentence for callers and a constructor-like dump for
 * failure reports. Both forms visit the stored variant with one lambda per alternative, so the
 * active alternative alone picks the wording. System error numbers take another path: they are
 * rendered to text first and then stored as an Io error, which both forms treat like any other
 * text.
 */
#include "error.hpp"

#include <system_error>

#include "text.hpp"

namespace tessal {

namespace {

// Merges the lambdas into one callable whose overload resolution picks the branch. There is no
// catch-all, so a new alternative in CoreError::Variant stops both visits from compiling until
// each handles it.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Wraps text in quotes and escapes it so that it stays on one line: a"b becomes "a\"b".
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Other bytes pass unchanged, including remaining control characters and the bytes of
        // multi-byte UTF-8 characters.
        default: out += c;
        }
    }
    return out + "\"";
}

}  // namespace

std::string CoreError::message() const {
    return std::visit(
        Overloaded{
            [](const Io& e) { return cat("IO error: ", e.text); },
            [](const Sqlite& e) { return cat("SQLite error: ", e.text); },
            [](const Fiff& e) { return cat("FIFF parse error: ", e.text); },
            [](const Npy& e) { return cat("NPY parse error: ", e.text); },
            [](const DimensionMismatch& e) {
                return cat("Invalid input dimensions: data length ", e.data_length, " is not divisible by ",
                           e.n_channels, " channels");
            },
            [](const InvalidSamplingRate& e) { return cat("Invalid sampling rate: ", e.rate, " (must be > 0)"); },
            [](const InvalidChannelCount& e) { return cat("Number of channels must be positive, got ", e.count); },
            [](const InsufficientData& e) {
                return cat("Data segment too short: ", e.given, " samples, minimum required is ", e.minimum);
            },
            [](const InvalidParameter& e) { return cat("Invalid parameter: ", e.text); },
        },
        variant_);
}

// Text fields go through quoted(), while numeric fields are written bare.
std::string CoreError::debug() const {
    return std::visit(
        Overloaded{
            [](const Io& e) { return cat("Io(", quoted(e.text), ")"); },
            [](const Sqlite& e) { return cat("Sqlite(", quoted(e.text), ")"); },
            [](const Fiff& e) { return cat("Fiff(", quoted(e.text), ")"); },
            [](const Npy& e) { return cat("Npy(", quoted(e.text), ")"); },
            [](const DimensionMismatch& e) {
                return cat("DimensionMismatch(", e.data_length, ", ", e.n_channels, ")");
            },
            [](const InvalidSamplingRate& e) { return cat("InvalidSamplingRate(", e.rate, ")"); },
            [](const InvalidChannelCount& e) { return cat("InvalidChannelCount(", e.count, ")"); },
            [](const InsufficientData& e) { return cat("InsufficientData(", e.given, ", ", e.minimum, ")"); },
            [](const InvalidParameter& e) { return cat("InvalidParameter(", quoted(e.text), ")"); },
        },
        variant_);
}

// Works from the number passed in and does not read errno, so callers must save errno before
// another call can overwrite it.
std::string os_error_text(int errnum) {
    // std::system_category avoids the GNU/XSI strerror_r split and is thread-safe.
    return cat(std::system_category().message(errnum), " (os error ", errnum, ")");
}

// The number survives only inside the text; Io has no field for it.
CoreError CoreError::from_errno(int errnum) { return Io{os_error_text(errnum)}; }

}  // namespace tessal
