#pragma once
// NPY blobs of the recording database: float64 arrays (samples, time stamps) and string arrays
// (marker descriptions). Both readers size their output from the bytes actually present, never from
// a declared count alone, so a crafted header costs no more than the blob itself.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace tessal::db {

// The accepted float64 subset: versions 1.0, 2.0 and 3.0; descr '<f8' or '>f8'; fortran_order a
// boolean; any shape, of which only the element count is used. Failures are CoreError::Npy.
struct NpyLayout {
    std::uint64_t count = 0;  // product of the shape
    bool fortran_order = false;
};

// Appends the values, in storage order and converted to native float64, to `out`.
Result<NpyLayout> append_npy_f64(std::span<const std::byte> blob, std::vector<double>& out);

struct NpyF64 {
    std::vector<double> values;
    bool fortran_order = false;
};
Result<NpyF64> read_npy_f64(std::span<const std::byte> blob);

// A string array '<U<N>' (UTF-32LE items) or '|S<N>' (UTF-8 items), one-dimensional or with a single
// row or column, in C order. A blob of 9 bytes or fewer is an empty list; a data section shorter
// than the shape gives fewer items.
Result<std::vector<std::string>> read_npy_strings(std::span<const std::byte> blob);

// The item count of the header's 'shape': (n,) gives n, (a, b) with a or b equal to 1 gives a * b;
// anything else is not accepted.
std::optional<std::uint64_t> parse_npy_shape(std::string_view header);

}  // namespace tessal::db
