#include "error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace QuillonDesk {

Error Error::system(int code) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in `buffer`.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return Error(fmt::format("{} (os error {})", text, code));
}

std::string Error::full() const {
    std::string joined = chain_.front();
    for (std::size_t i = 1; i < chain_.size(); ++i) joined += ": " + chain_[i];
    return joined;
}

}  // namespace QuillonDesk
