#pragma once
// A byte source over memory that counts the bytes its reads take, for tests that show a reader
// reads no more of a file than it uses.

#include <cstdint>
#include <optional>
#include <span>

#include "bytes/source.hpp"

namespace tessal::testing {

class CountingSource final : public bytes::Source {
public:
    explicit CountingSource(std::span<const std::byte> bytes) : inner_(bytes) {}
    bytes::IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> out) override {
        auto n = inner_.read_at(offset, out);
        if (n) taken += *n;
        return n;
    }
    std::optional<std::uint64_t> size() const override { return inner_.size(); }
    bool seekable() const override { return true; }
    std::uint64_t taken = 0;

private:
    bytes::MemorySource inner_;
};

}  // namespace tessal::testing
