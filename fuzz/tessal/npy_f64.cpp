// The float64 NPY reader on any blob: a value or an NPY error, never more values than bytes.
#include "io/db/npy.hpp"
#include "support.hpp"
#include "unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto blob = fuzz::as_bytes(data, size);
    auto read = tessal::db::read_npy_f64(blob);
    if (!read) {
        fuzz::require(read.error().is<tessal::CoreError::Npy>(), "an NPY blob fails with an NPY error");
        fuzz::require(!tessal::first_invalid_utf8(read.error().message()), "the message is UTF-8");
        return 0;
    }
    fuzz::require(read->values.size() * sizeof(double) <= size, "values come from the bytes present");
    // Appending reads the same values after those already there.
    std::vector<double> appended{1.0};
    auto layout = tessal::db::append_npy_f64(blob, appended);
    fuzz::require(layout && layout->count == read->values.size() && appended.size() == read->values.size() + 1,
                  "appending agrees with reading");
    return 0;
}
