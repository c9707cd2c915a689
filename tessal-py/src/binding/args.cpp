/*
 * Turns the arguments of a Python call into C++ values and raises Python exceptions when they do
 * not fit. match_arguments first sorts positional and keyword arguments into one slot per
 * parameter; the converters then each take one object together with the parameter's name for the
 * error text. Type checks made here raise through raise_argument_type_error, while failures of the
 * interpreter's own conversions go through rethrow_conversion. The code uses the Python C API
 * throughout, so the interpreter lock must be held.
 */
#include "args.hpp"

#include "text.hpp"

namespace tessal::py {

namespace {

// Joins names for a sentence: 'x' alone, 'x' and 'fs' for two, 'x', 'fs', and 'mode' for three.
std::string quoted_names(const std::vector<std::string_view>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += cat("'", names[i], "'");
    }
    return out;
}

// The view borrows the type's own string, so it is for immediate use while the object is alive.
// Types from extension modules may include the module, as in numpy.ndarray.
std::string_view type_name(PyObject* object) { return Py_TYPE(object)->tp_name; }

// Re-raises a failed interpreter conversion: a TypeError with the argument's name in front, any
// other exception (OverflowError, ValueError, encoding errors) unchanged.
[[noreturn]] void rethrow_conversion(std::string_view name) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) rethrow_python();
    PyObject *type, *value, *traceback;
    // Takes the pending exception out of the interpreter and hands over three references, any of
    // which may be null. The Refs release them when the new exception leaves this function.
    PyErr_Fetch(&type, &value, &traceback);
    Ref owned_type = Ref::steal(type), owned_traceback = Ref::steal(traceback);
    Ref owned_value = Ref::steal(value);
    std::string text;
    if (owned_value) {
        // Turning the exception into text can itself fail. The text then stays empty, and the new
        // error is cleared so that it does not mix with the one raised below. The characters
        // belong to str, so they are copied before it goes away.
        Ref str = Ref::steal(PyObject_Str(owned_value.get()));
        const char* utf8 = str ? PyUnicode_AsUTF8(str.get()) : nullptr;
        if (utf8 != nullptr) text = utf8;
        PyErr_Clear();
    }
    raise_argument_type_error(name, text);
}

}  // namespace

// For a string passed as beta the result reads: argument 'beta': must be real number, not str.
void raise_argument_type_error(std::string_view name, std::string_view text) {
    raise_error(PyExc_TypeError, cat("argument '", name, "': ", text));
}

namespace detail {

// Expects values to hold n_params slots preset to null. An omitted optional argument leaves its
// slot null, which is how it can be told apart later. The stored references are borrowed and last
// only as long as args and kwargs.
void match_arguments(std::string_view display, std::size_t n_required, const std::string_view* names,
                     std::size_t n_params, PyObject* args, PyObject* kwargs, PyObject** values) {
    const std::size_t n_positional = args ? static_cast<std::size_t>(PyTuple_GET_SIZE(args)) : 0;
    if (n_positional > n_params) {
        // Unlike the interpreter's own text, "arguments" stays plural after a maximum of one.
        std::string text = n_required < n_params ? cat(display, " takes from ", n_required, " to ", n_params)
                                                 : cat(display, " takes ", n_params);
        // Six arguments to a function with three required of five give "takes from 3 to 5
        // positional arguments but 6 were given". The singular "was" can only appear for a
        // function without parameters.
        text += cat(" positional arguments but ", n_positional, n_positional == 1 ? " was" : " were", " given");
        raise_error(PyExc_TypeError, text);
    }
    for (std::size_t i = 0; i < n_positional; ++i) values[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));

    if (kwargs != nullptr) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        // Key and value are borrowed, and the dictionary must not be changed during the walk.
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            Py_ssize_t length = 0;
            const char* utf8 = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &length) : nullptr;
            if (utf8 == nullptr) {
                // Two cases end here: a key that is not a str, and a str that has no UTF-8 form.
                // The second leaves an encoding error pending, which is cleared so that both give
                // the same TypeError.
                PyErr_Clear();
                raise_error(PyExc_TypeError, cat(display, " keywords must be strings"));
            }
            const std::string_view keyword(utf8, static_cast<std::size_t>(length));
            std::size_t index = 0;
            while (index < n_params && names[index] != keyword) ++index;
            if (index == n_params) {
                raise_error(PyExc_TypeError, cat(display, " got an unexpected keyword argument '", keyword, "'"));
            }
            // Slots below n_positional are already taken. In atar(x, 128, winsize=64) the keyword
            // has index 1 and two positions are filled, so it is a duplicate.
            if (index < n_positional) {
                raise_error(PyExc_TypeError, cat(display, " got multiple values for argument '", keyword, "'"));
            }
            values[index] = value;
        }
    }

    // Checked after both passes, so a required argument may also come by keyword. All the missing
    // names are collected to appear in one message.
    std::vector<std::string_view> missing;
    for (std::size_t i = 0; i < n_required; ++i) {
        if (values[i] == nullptr) missing.push_back(names[i]);
    }
    if (!missing.empty()) {
        raise_error(PyExc_TypeError, cat(display, " missing ", missing.size(), " required positional ",
                                         missing.size() == 1 ? "argument" : "arguments", ": ", quoted_names(missing)));
    }
}

}  // namespace detail

// Returns the caller's own object, without a new reference, a copy or a cast: an integer array is
// refused, not converted. The memory layout is not checked here, so a strided view passes and the
// user of the array has to handle it.
PyArrayObject* to_array(PyObject* object, std::string_view name) {
    if (!PyArray_Check(object)) {
        raise_argument_type_error(name, cat("expected a NumPy float64 array, got ", type_name(object)));
    }
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    // A byte-swapped float64 array has the same type number, so the byte order needs its own test.
    if (PyArray_TYPE(array) != NPY_DOUBLE || !PyArray_ISNOTSWAPPED(array)) {
        Ref dtype = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))));
        const char* dtype_text = dtype ? PyUnicode_AsUTF8(dtype.get()) : nullptr;
        // Drops any error from building the dtype text, which then shows as "?".
        PyErr_Clear();
        raise_argument_type_error(name, cat("expected a NumPy float64 array in native byte order, got dtype ",
                                            dtype_text ? dtype_text : "?"));
    }
    return array;
}

double to_f64(PyObject* object, std::string_view name) {
    const double value = PyFloat_AsDouble(object);
    // -1.0 is both a legal value and the failure marker; only a pending exception tells them
    // apart.
    if (value == -1.0 && PyErr_Occurred()) rethrow_conversion(name);
    return value;
}

std::uint64_t to_u64(PyObject* object, std::string_view name) {
    // __index__ only: a float is refused with TypeError.
    Ref index = Ref::steal(PyNumber_Index(object));
    if (!index) rethrow_conversion(name);
    // A negative number or one above 2^64 - 1 raises OverflowError, which rethrow_conversion
    // passes on without the argument's name. The value 2^64 - 1 itself equals the failure marker,
    // hence the check for a pending exception below.
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) rethrow_conversion(name);
    return static_cast<std::uint64_t>(value);
}

std::string to_str(PyObject* object, std::string_view name) {
    if (!PyUnicode_Check(object)) raise_argument_type_error(name, cat("expected str, got ", type_name(object)));
    Py_ssize_t length = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(object, &length);
    if (utf8 == nullptr) rethrow_python();  // a str that cannot be encoded: the encoding error unchanged
    // The explicit length keeps any null characters inside the string.
    return std::string(utf8, static_cast<std::size_t>(length));
}

namespace {

// The interpreter's sequence check, else an instance of collections.abc.Sequence (a class registered
// there need not have __getitem__).
bool is_sequence(PyObject* object) {
    if (PySequence_Check(object)) return true;
    Ref abc = check(PyImport_ImportModule("collections.abc"));
    Ref sequence = check(PyObject_GetAttrString(abc.get(), "Sequence"));
    // A class may define its own instance check, which can raise; -1 reports that.
    const int is_instance = PyObject_IsInstance(object, sequence.get());
    if (is_instance < 0) rethrow_python();
    return is_instance == 1;
}

template <class Item>
std::vector<Item> to_list(PyObject* object, std::string_view name, Item (*convert)(PyObject*, std::string_view)) {
    // Must come before the sequence test, which a str would pass: "abc" would turn into the three
    // items "a", "b" and "c".
    if (PyUnicode_Check(object)) raise_argument_type_error(name, "a str cannot be taken as a list");
    if (!is_sequence(object)) raise_argument_type_error(name, cat("expected a sequence, got ", type_name(object)));
    // A list or tuple comes back as itself with a new reference, and any other sequence is copied
    // into a list. The text given here replaces the interpreter's TypeError for an object that
    // cannot be iterated, and rethrow_conversion puts the argument's name in front.
    Ref fast = Ref::steal(PySequence_Fast(object, "the sequence cannot be iterated"));
    if (!fast) rethrow_conversion(name);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    std::vector<Item> items;
    items.reserve(static_cast<std::size_t>(n));
    // An item that fails to convert is reported under the name of the whole list, without its
    // position.
    for (Py_ssize_t i = 0; i < n; ++i) items.push_back(convert(PySequence_Fast_GET_ITEM(fast.get(), i), name));
    return items;
}

}  // namespace

std::vector<std::uint64_t> to_u64_list(PyObject* object, std::string_view name) {
    return to_list<std::uint64_t>(object, name, to_u64);
}

std::vector<std::string> to_str_list(PyObject* object, std::string_view name) {
    return to_list<std::string>(object, name, to_str);
}

// Accepts tuples only, so a list of two numbers is a TypeError. A wrong length is a ValueError and
// does not name the argument.
std::pair<double, double> to_f64_pair(PyObject* object, std::string_view name) {
    if (!PyTuple_Check(object)) raise_argument_type_error(name, cat("expected tuple, got ", type_name(object)));
    const Py_ssize_t n = PyTuple_GET_SIZE(object);
    if (n != 2) raise_error(PyExc_ValueError, cat("expected tuple of length 2, but got tuple of length ", n));
    // Converted in order, so if both elements are bad the first one is reported.
    const double first = to_f64(PyTuple_GET_ITEM(object, 0), name);
    const double second = to_f64(PyTuple_GET_ITEM(object, 1), name);
    return {first, second};
}

}  // namespace tessal::py
