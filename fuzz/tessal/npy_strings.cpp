// The NPY string reader on any blob: valid UTF-8 texts or an NPY error.
#include "io/db/npy.hpp"
#include "support.hpp"
#include "unicode.hpp"

// The string reader and, after a success, the shape parser get the same bytes. The shape result is
// dropped, so that call is checked only for returning normally.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto texts = tessal::db::read_npy_strings(fuzz::as_bytes(data, size));
    if (!texts) {
        fuzz::require(texts.error().is<tessal::CoreError::Npy>(), "a string blob fails with an NPY error");
        fuzz::require(!tessal::first_invalid_utf8(texts.error().message()), "the message is UTF-8");
        return 0;
    }
    // An empty blob may therefore yield no items at all.
    fuzz::require(texts->size() <= size, "never more items than bytes");
    for (const std::string& t : *texts) fuzz::require(!tessal::first_invalid_utf8(t), "every item is UTF-8");
    (void)tessal::db::parse_npy_shape(fuzz::as_text(data, size));
    return 0;
}
