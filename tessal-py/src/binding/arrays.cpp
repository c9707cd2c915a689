/*
 * Converts between NumPy arrays and contiguous runs of doubles in both directions. On the way in,
 * the shape is checked first, then data_ is pointed either at the array's own memory or at a
 * stride-by-stride copy held in owned_. Both conversions refuse empty arrays, so a non-empty
 * owned_ marks that a copy was made, and the two buffer-taking methods rely on this. On the way
 * out, array_over ties a buffer to a capsule that becomes the array's base, and
 * reshape_to_channels lays two dimensions over it. Elements are read as native doubles with no
 * dtype check here, so callers must pass float64 arrays.
 */
#include "arrays.hpp"

#include <cstring>
#include <string>

#include "text.hpp"

namespace tessal::py {

namespace {

// Shape (4, 0) gives "[4, 0]"; a zero-dimensional array gives "[]".
std::string shape_text(PyArrayObject* array) {
    std::string out = "[";
    const int ndim = PyArray_NDIM(array);
    for (int i = 0; i < ndim; ++i) out += cat(i > 0 ? ", " : "", static_cast<std::int64_t>(PyArray_DIM(array, i)));
    return out + "]";
}

bool borrowable(PyArrayObject* array) {
    // A misaligned buffer cannot be read through double pointers, so it is copied like a strided one.
    return PyArray_IS_C_CONTIGUOUS(array) && PyArray_ISALIGNED(array);
}

// Copies a 1D or 2D array in logical row-major order, whatever its strides.
WorkBuffer copy_row_major(PyArrayObject* array, std::size_t rows, std::size_t columns) {
    WorkBuffer out(rows * columns);
    const char* base = static_cast<const char*>(PyArray_DATA(array));
    // Strides are in bytes and may be negative, hence the signed arithmetic. A 2x3 column-major
    // array has strides 8 and 16, so element (1, 2) is read at byte 1*8 + 2*16 = 40 and lands in
    // out[5]. A 1D array has a single row, so its row stride can be 0.
    const npy_intp row_stride = PyArray_NDIM(array) == 2 ? PyArray_STRIDE(array, 0) : 0;
    const npy_intp column_stride = PyArray_STRIDE(array, PyArray_NDIM(array) - 1);
    for (std::size_t r = 0; r < rows; ++r) {
        const char* row = base + static_cast<npy_intp>(r) * row_stride;
        for (std::size_t j = 0; j < columns; ++j) {
            double value;
            std::memcpy(&value, row + static_cast<npy_intp>(j) * column_stride, sizeof value);
            out[r * columns + j] = value;
        }
    }
    return out;
}

// Pairs a type-erased buffer holder with the function that deletes it, so one capsule destructor
// serves every buffer type.
struct BufferOwner {
    void* owner;
    void (*release)(void*);
};

// Runs when the last reference to the capsule goes. The name must equal the one given to
// PyCapsule_New, or the lookup returns null.
void capsule_free(PyObject* capsule) {
    auto* owner = static_cast<BufferOwner*>(PyCapsule_GetPointer(capsule, "tessal.buffer"));
    owner->release(owner->owner);
    delete owner;
}

}  // namespace

WorkBuffer SampleMatrix::into_owned() && {
    if (!owned_.empty()) return std::move(owned_);
    // With the interpreter lock held, like the conversion itself: the copy belongs to the argument
    // handling, before the lock is released for the work.
    WorkBuffer copy(n_channels_ * n_samples_);
    std::memcpy(copy.data(), data_, copy.size() * sizeof(double));
    return copy;
}

// When the conversion made a copy, input and output are the same memory, so the operation must
// read a sample before overwriting it. samples() then stays valid only as long as the returned
// buffer lives.
WorkBuffer SampleMatrix::take_result_buffer() {
    if (!owned_.empty()) return std::move(owned_);  // the heap block and with it data_ stay put
    return WorkBuffer(n_channels_ * n_samples_);
}

SampleMatrix to_sample_matrix(PyArrayObject* array) {
    const int ndim = PyArray_NDIM(array);
    if (ndim != 1 && ndim != 2) raise_error(PyExc_ValueError, "Input must be 1D or 2D array");
    SampleMatrix m;
    m.ndim_ = ndim;
    m.n_channels_ = ndim == 1 ? 1 : static_cast<std::size_t>(PyArray_DIM(array, 0));
    m.n_samples_ = static_cast<std::size_t>(PyArray_DIM(array, ndim - 1));
    if (m.n_channels_ == 0 || m.n_samples_ == 0) {
        raise_error(PyExc_ValueError, cat("Input array must be non-empty, got shape ", shape_text(array)));
    }
    if (borrowable(array)) {
        // No reference to the array is taken, so the caller must keep it alive while the matrix is
        // in use.
        m.data_ = static_cast<const double*>(PyArray_DATA(array));
    } else {
        m.owned_ = copy_row_major(array, m.n_channels_, m.n_samples_);
        m.data_ = m.owned_.data();
    }
    return m;
}

SampleMatrix to_vector_1d(PyArrayObject* array) {
    const int ndim = PyArray_NDIM(array);
    const bool one_d = ndim == 1 && PyArray_DIM(array, 0) >= 1;
    const bool row = ndim == 2 && PyArray_DIM(array, 0) == 1 && PyArray_DIM(array, 1) >= 1;
    // A (1, 1) array matches both row and column; either axis then serves, as there is just one
    // sample.
    const bool column = ndim == 2 && PyArray_DIM(array, 1) == 1 && PyArray_DIM(array, 0) >= 1;
    if (!one_d && !row && !column) {
        raise_error(PyExc_ValueError, cat("Expected 1D array, got shape ", shape_text(array)));
    }
    SampleMatrix v;
    v.ndim_ = 1;
    v.n_channels_ = 1;
    v.n_samples_ = static_cast<std::size_t>(PyArray_SIZE(array));
    // A (1, n) or (n, 1) array is contiguous in the sense that matters when its one long axis is.
    const int long_axis = column ? 0 : ndim - 1;
    // Only the long axis counts: the first column of a row-major (100, 4) array, taken as (100,
    // 1), has stride 32 and is copied, while a reversed series has stride -8 and is copied too. A
    // single sample has no successor, so its stride is irrelevant.
    const bool contiguous =
        PyArray_STRIDE(array, long_axis) == static_cast<npy_intp>(sizeof(double)) || v.n_samples_ == 1;
    if (contiguous && PyArray_ISALIGNED(array)) {
        v.data_ = static_cast<const double*>(PyArray_DATA(array));
    } else {
        v.owned_.resize(v.n_samples_);
        const char* base = static_cast<const char*>(PyArray_DATA(array));
        const npy_intp stride = PyArray_STRIDE(array, long_axis);
        for (std::size_t i = 0; i < v.n_samples_; ++i) {
            std::memcpy(&v.owned_[i], base + static_cast<npy_intp>(i) * stride, sizeof(double));
        }
        v.data_ = v.owned_.data();
    }
    return v;
}

// A wrong shape returns an empty optional without setting a Python exception, so reporting it is
// up to the caller. A (0, 3) array with n_rows 0 is a match and gives an empty vector.
std::optional<std::vector<std::array<double, 3>>> to_triples(PyArrayObject* array, std::size_t n_rows) {
    if (PyArray_NDIM(array) != 2 || PyArray_DIM(array, 0) != static_cast<npy_intp>(n_rows) ||
        PyArray_DIM(array, 1) != 3) {
        return std::nullopt;
    }
    std::vector<std::array<double, 3>> rows(n_rows);
    const char* base = static_cast<const char*>(PyArray_DATA(array));
    for (std::size_t r = 0; r < n_rows; ++r) {
        for (std::size_t j = 0; j < 3; ++j) {
            std::memcpy(&rows[r][j],
                        base + static_cast<npy_intp>(r) * PyArray_STRIDE(array, 0) +
                            static_cast<npy_intp>(j) * PyArray_STRIDE(array, 1),
                        sizeof(double));
        }
    }
    return rows;
}

namespace detail {

Ref array_over(double* data, std::size_t n, void* owner, void (*release)(void*)) {
    BufferOwner* record;
    try {
        record = new BufferOwner{owner, release};
    } catch (...) {
        release(owner);
        throw;
    }
    // Until the capsule exists nothing else frees the owner, so both failure paths up to here
    // release it by hand. From then on the capsule's destructor does, and a manual release would
    // free it twice.
    Ref capsule = Ref::steal(PyCapsule_New(record, "tessal.buffer", capsule_free));
    if (!capsule) {
        release(owner);
        delete record;
        throw InternalFailure("creating the owner of a result array failed");
    }
    npy_intp length = static_cast<npy_intp>(n);
    // The array does not own data; it is the base object set below that keeps the memory alive.
    Ref array = Ref::steal(PyArray_SimpleNewFromData(1, &length, NPY_DOUBLE, data));
    if (!array) throw InternalFailure("creating a result array failed");  // the capsule frees the buffer
    // SetBaseObject takes over the capsule's reference even when it fails.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) != 0) {
        throw InternalFailure("attaching the owner of a result array failed");
    }
    return array;
}

}  // namespace detail

// The product of the two sizes must equal the array's length, or NumPy reports an error. With 6
// values as (2, 3), element (1, 0) is value 3. The view holds its own reference to the memory, so
// dropping the argument on return is fine.
Ref reshape_to_channels(Ref array, std::size_t n_channels, std::size_t n_samples) {
    npy_intp dims[2] = {static_cast<npy_intp>(n_channels), static_cast<npy_intp>(n_samples)};
    PyArray_Dims shape = {dims, 2};
    return check(PyArray_Newshape(reinterpret_cast<PyArrayObject*>(array.get()), &shape, NPY_CORDER));
}

}  // namespace tessal::py
