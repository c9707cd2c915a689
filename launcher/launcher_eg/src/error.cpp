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
  std::string joined;
  for (const auto& message : chain_) {
    if (!joined.empty()) joined += ": ";
    joined += message;
  }
  return joined;
}

}  // namespace QuillonDesk
