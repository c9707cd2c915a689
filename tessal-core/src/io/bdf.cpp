/*
 * Decodes a BDF recording from a file or a stream into one device with channels, scaled samples
 * and annotations. The header is read strictly front to back as fixed-width ASCII fields, since
 * each read moves the reader on to the next field; its sizes are validated before any sample
 * memory is allocated. Each record then holds one equal block of 24-bit samples per signal, which
 * is scaled and written to that channel's row. The first status channel also yields 16-bit codes,
 * whose non-zero runs become annotations once every record is in. Failures come back as error
 * results, and the first one ends the load.
 */
#include "bdf.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "text.hpp"
#include "unicode.hpp"

namespace tessal::bdf {

namespace {

// The first byte is above 0x7F, so the tag has to be compared as raw bytes: read_ascii_field would
// refuse it.
constexpr unsigned char kMagic[8] = {0xFF, 'B', 'I', 'O', 'S', 'E', 'M', 'I'};
constexpr std::size_t kBytesPerSample = 3;

Unexpected<CoreError> io_error(const bytes::IoFailure& failure) { return fail(CoreError::Io{failure.text()}); }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Strips both ends only, so inner blanks stay. NUL is not in the blank set: a number padded with
// NUL bytes keeps them and is refused by the parsers.
std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Folds both sides, so the case of either argument is irrelevant. Only ASCII letters fold.
bool equals_ignoring_case(std::string_view s, std::string_view lower_word) {
    if (s.size() != lower_word.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (ascii_upper(s[i]) != ascii_upper(lower_word[i])) return false;
    }
    return true;
}

Unexpected<CoreError> float_error(std::string_view field, const char* reason) {
    return invalid_parameter(cat("BDF header float parse: ", escape_quoted(field), ": ", reason));
}

// The value of a decimal literal that std::from_chars found out of range: infinite when its
// magnitude is large, zero when it is tiny.
double out_of_range_value(std::string_view digits, bool negative) {
    long long magnitude = 0;  // decimal exponent of the first non-zero digit
    std::size_t point = digits.find('.');
    const std::size_t exponent_at = digits.find_first_of("eE");
    const std::string_view mantissa = digits.substr(0, exponent_at);
    // Without a point, the units digit is the last one of the mantissa, so the point is taken to
    // sit at its end.
    if (point == std::string_view::npos || point > mantissa.size()) point = mantissa.size();
    const std::size_t first = mantissa.find_first_of("123456789");
    if (first != std::string_view::npos) {
        // With the point at index p and the first non-zero digit at f, the exponent is p - f - 1
        // before the point and p - f after it. "120" has p = 3, f = 0 and gives 2; ".01" has p =
        // 0, f = 2 and gives -2, to which an exponent of -400 adds up to -402, hence zero.
        magnitude = first < point ? static_cast<long long>(point - first - 1) : -static_cast<long long>(first - point);
    }
    if (exponent_at != std::string_view::npos) {
        std::string_view e = digits.substr(exponent_at + 1);
        bool minus = false;
        if (!e.empty() && (e.front() == '+' || e.front() == '-')) {
            minus = e.front() == '-';
            e.remove_prefix(1);
        }
        long long exponent = 0;
        // The clamp keeps a long run of exponent digits from overflowing; the result depends only
        // on the sign of the sum, not on its exact size.
        for (char c : e) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
        magnitude += minus ? -exponent : exponent;
    }
    const double value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -value : value;
}

// Physical value = digital value * gain + offset.
struct Scaling {
    double gain = 1.0;
    double offset = 0.0;
};

// Decodes one channel's samples of a record: 24-bit two's complement, least significant byte
// first, scaled to physical values; the status channel also keeps its low 16 bits.
void decode_channel(const std::byte* in, std::size_t spr, Scaling scale, double* out, std::uint16_t* codes) {
    for (std::size_t s = 0; s < spr; ++s, in += kBytesPerSample) {
        const auto b0 = std::to_integer<std::int32_t>(in[0]);
        const auto b1 = std::to_integer<std::int32_t>(in[1]);
        const auto b2 = std::to_integer<std::int32_t>(in[2]);
        // The bytes are combined as an unsigned number first; a set top bit then means 2^24 too
        // much. FF FF FF gives 16777215 - 16777216 = -1, and 00 00 80 gives 8388608 - 16777216 =
        // -8388608.
        std::int32_t value = b0 + 256 * b1 + 65536 * b2;
        if (b2 >= 0x80) value -= 16'777'216;
        out[s] = static_cast<double>(value) * scale.gain + scale.offset;
        // Taken from the raw bytes, not from the scaled value, so gain and offset do not affect
        // the codes. The third byte is left out. A null `codes` marks a channel that is not the
        // status source.
        if (codes != nullptr) codes[s] = static_cast<std::uint16_t>(b0 + 256 * b1);
    }
}

// The vectors hold one entry per signal in header order, annotation signals included, so they are
// indexed by signal number and not by channel number. `spr` is the one samples-per-record count
// that all signals share.
struct Header {
    std::uint64_t header_bytes = 0;
    std::uint64_t num_records = 0;
    double duration = 0.0;
    std::size_t ns = 0;
    std::vector<std::string> labels, dimensions;
    std::vector<double> physical_min, physical_max, digital_min, digital_max;
    std::uint64_t spr = 0;
};

Result<std::vector<double>> read_float_array(bytes::BufferedReader& reader, std::size_t count) {
    std::vector<double> values;
    values.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto v = read_float_field(reader);
        if (!v) return Unexpected(std::move(v).error());
        values.push_back(*v);
    }
    return values;
}

// The fixed part takes 256 bytes: 8 + 80 + 80 + 8 + 8 + 8 + 44 + 8 + 8 + 4. Another 256 follow per
// signal, stored field by field: all labels, then all transducers, and so on. Fields whose value
// is not kept must still be read, or every later field would be taken from the wrong place.
Result<Header> read_header(bytes::BufferedReader& reader) {
    std::byte magic[sizeof kMagic];
    if (auto read = reader.read_exact(magic); !read) return io_error(read.error());
    if (!std::equal(std::begin(magic), std::end(magic), std::begin(kMagic),
                    [](std::byte a, unsigned char b) { return std::to_integer<unsigned char>(a) == b; })) {
        return invalid_parameter("File is not a valid BDF (BIOSEMI) file");
    }
    Header h;
    for (std::size_t width : {80, 80, 8, 8}) {  // patient, recording, start date, start time
        if (auto field = read_ascii_field(reader, width); !field) return Unexpected(std::move(field).error());
    }
    auto header_bytes = read_int_field(reader, 8);
    if (!header_bytes) return Unexpected(std::move(header_bytes).error());
    h.header_bytes = *header_bytes;
    if (auto reserved = read_ascii_field(reader, 44); !reserved) return Unexpected(std::move(reserved).error());
    auto num_records = read_int_field(reader, 8);
    if (!num_records) return Unexpected(std::move(num_records).error());
    h.num_records = *num_records;
    auto duration = read_float_field(reader);
    if (!duration) return Unexpected(std::move(duration).error());
    // Written as a negated comparison so that NaN is refused too; parse_float_field accepts "nan"
    // and "inf". The sampling rate is later found by dividing by this value.
    if (!(*duration > 0.0) || !std::isfinite(*duration)) {
        return invalid_parameter("BDF: duration must be a positive finite value");
    }
    h.duration = *duration;
    auto ns = read_int_field(reader, 4);
    if (!ns) return Unexpected(std::move(ns).error());
    if (*ns == 0) return fail(CoreError::InvalidChannelCount{0});
    h.ns = static_cast<std::size_t>(*ns);  // four digits at most

    auto labels = read_field_array(reader, h.ns, 16);
    if (!labels) return Unexpected(std::move(labels).error());
    h.labels = std::move(*labels);
    if (auto transducers = read_field_array(reader, h.ns, 80); !transducers) {
        return Unexpected(std::move(transducers).error());
    }
    auto dimensions = read_field_array(reader, h.ns, 8);
    if (!dimensions) return Unexpected(std::move(dimensions).error());
    h.dimensions = std::move(*dimensions);
    // The order of the targets is the order of the four arrays in the header.
    for (std::vector<double>* target : {&h.physical_min, &h.physical_max, &h.digital_min, &h.digital_max}) {
        auto values = read_float_array(reader, h.ns);
        if (!values) return Unexpected(std::move(values).error());
        *target = std::move(*values);
    }
    if (auto prefiltering = read_field_array(reader, h.ns, 80); !prefiltering) {
        return Unexpected(std::move(prefiltering).error());
    }
    std::vector<std::uint64_t> spr;
    spr.reserve(h.ns);
    for (std::size_t i = 0; i < h.ns; ++i) {
        auto v = read_int_field(reader, 8);
        if (!v) return Unexpected(std::move(v).error());
        spr.push_back(*v);
    }
    if (auto reserved = read_field_array(reader, h.ns, 32); !reserved) return Unexpected(std::move(reserved).error());

    // A signal's place in a record is computed as signal * spr * 3 bytes, which holds only when
    // all signals share one count. Annotation signals are checked too, although they give no
    // channel. `ns` is at least 1 here, so `front()` exists.
    if (std::any_of(spr.begin(), spr.end(), [&](std::uint64_t v) { return v != spr.front(); })) {
        std::string list = "[";
        for (std::size_t i = 0; i < spr.size(); ++i) list += cat(i > 0 ? ", " : "", spr[i]);
        return invalid_parameter(cat("BDF: unequal samps_per_record across channels ", list,
                                     "]; mixed-rate streams (e.g. EDF+ Annotations) are not supported by this loader"));
    }
    h.spr = spr.front();
    if (h.spr == 0) return invalid_parameter("BDF: samps_per_record must be > 0");
    return h;
}

// Maps the digital range linearly onto the physical one. Physical 0 to 100 over digital -100 to
// 100 gives gain 0.5 and offset 0 + 100 * 0.5 = 50, so -100 decodes to 0 and 100 to 100. An empty
// digital range would divide by zero; gain 1 then leaves a plain shift.
Scaling scaling_of(const Header& h, std::size_t c) {
    const double digital_range = h.digital_max[c] - h.digital_min[c];
    const double gain = digital_range == 0.0 ? 1.0 : (h.physical_max[c] - h.physical_min[c]) / digital_range;
    return {gain, h.physical_min[c] - h.digital_min[c] * gain};
}

}  // namespace

// --- header fields -------------------------------------------------------------------------------

Result<std::string> read_ascii_field(bytes::BufferedReader& reader, std::size_t width) {
    std::string raw(width, '\0');
    if (auto read = reader.read_exact(std::as_writable_bytes(std::span(raw))); !read) return io_error(read.error());
    // The cast matters where `char` is signed: bytes from 0x80 up would be negative there and slip
    // past the comparison.
    if (std::any_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        return invalid_parameter("Non-ASCII byte in BDF header field; file is corrupt or not a BDF");
    }
    return std::string(trim_ascii(raw));
}

// Accepts one optional '+' and then digits only. A minus sign is refused, so a header giving -1 as
// its record count fails to load, as does a blank field, which arrives here empty after trimming.
Result<std::uint64_t> parse_int_field(std::string_view field) {
    auto refuse = [&](const char* reason) {
        return invalid_parameter(cat("BDF header integer parse: ", escape_quoted(field), ": ", reason));
    };
    if (field.empty()) return refuse("cannot parse integer from empty string");
    std::string_view digits = field;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return refuse("invalid digit found in string");
    std::uint64_t value = 0;
    for (char c : digits) {
        if (!is_digit(c)) return refuse("invalid digit found in string");
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests value * 10 + digit against the maximum without computing it. At
        // 1844674407370955161 a next digit 5 is accepted, reaching exactly 2^64 - 1, while a 6 is
        // refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return refuse("number too large to fit in target type");
        }
        value = value * 10 + digit;
    }
    return value;
}

Result<double> parse_float_field(std::string_view field) {
    if (field.empty()) return float_error(field, "cannot parse float from empty string");
    std::string_view body = field;
    bool negative = false;
    // The sign is taken off by hand because std::from_chars does not accept a leading '+'. It is
    // put back on each return, so "-0" keeps its negative zero.
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (equals_ignoring_case(body, "nan")) {
        return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
    }
    // digits [. digits] with at least one digit, then an optional exponent with at least one digit
    std::size_t i = 0, n_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++n_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_digit(body[i])) ++i, ++n_digits;
    }
    // Both "5." and ".5" pass, since digits on either side of the point count; a lone "." does
    // not.
    if (n_digits == 0) return float_error(field, "invalid float literal");
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        const std::size_t exponent_start = i;
        while (i < body.size() && is_digit(body[i])) ++i;
        if (i == exponent_start) return float_error(field, "invalid float literal");
    }
    if (i != body.size()) return float_error(field, "invalid float literal");

    double value = 0.0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    // std::from_chars leaves `value` unmodified in this case, so the result has to be worked out
    // from the text. "1e400" thus becomes infinity instead of an error.
    if (ec == std::errc::result_out_of_range) return out_of_range_value(body, negative);
    if (ec != std::errc() || end != body.data() + body.size()) return float_error(field, "invalid float literal");
    return negative ? -value : value;
}

Result<std::uint64_t> read_int_field(bytes::BufferedReader& reader, std::size_t width) {
    auto field = read_ascii_field(reader, width);
    if (!field) return Unexpected(std::move(field).error());
    return parse_int_field(*field);
}

Result<double> read_float_field(bytes::BufferedReader& reader) {
    auto field = read_ascii_field(reader, 8);
    if (!field) return Unexpected(std::move(field).error());
    return parse_float_field(*field);
}

// Reads `count` consecutive fields of the same width; the result has exactly `count` entries or is
// the first error. Blank fields stay in as empty strings, so positions still match signal numbers.
Result<std::vector<std::string>> read_field_array(bytes::BufferedReader& reader, std::size_t count, std::size_t width) {
    std::vector<std::string> fields;
    fields.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto field = read_ascii_field(reader, width);
        if (!field) return Unexpected(std::move(field).error());
        fields.push_back(std::move(*field));
    }
    return fields;
}

// The search is case-sensitive, so the caller has to pass the label already in upper case.
bool contains_status(std::string_view upper_label) { return upper_label.find("STATUS") != std::string_view::npos; }

bool is_annotation_signal(std::string_view label) { return label == "BDF Annotations" || label == "EDF Annotations"; }

std::vector<Annotation> status_to_annotations(std::span<const std::uint16_t> codes, double fs) {
    std::vector<Annotation> events;
    if (codes.empty() || !(fs > 0.0) || !std::isfinite(fs)) return events;
    std::uint16_t previous = 0;
    std::optional<std::size_t> start;
    // Labels the event with `previous`, so it must run before `previous` takes the new code.
    auto close = [&](std::size_t end) {
        events.push_back({static_cast<double>(*start) / fs, static_cast<double>(end - *start) / fs, cat(previous)});
        start.reset();
    };
    for (std::size_t i = 0; i < codes.size(); ++i) {
        if (codes[i] == previous) continue;
        // A direct change from one non-zero code to another ends one event and starts the next at
        // the same sample.
        if (start) close(i);
        if (codes[i] != 0) start = i;
        previous = codes[i];
    }
    // A run that lasts to the end of the recording has no change to close it.
    if (start) close(codes.size());
    return events;
}

// --- the reader ----------------------------------------------------------------------------------

Result<Recording> read_bdf(std::string_view path, bytes::InterruptHook hook) {
    auto file = bytes::FileSource::open(path, hook);
    if (!file) return io_error(file.error());
    return read_bdf_source(*file);
}

// A source that reports its size is checked up front and decoded straight into the final buffer.
// One without a size is gathered record by record, because the header's record count cannot be
// checked beforehand.
Result<Recording> read_bdf_source(bytes::Source& source) {
    bytes::BufferedReader reader(source);
    auto header = read_header(reader);
    if (!header) return Unexpected(std::move(header).error());
    const Header& h = *header;
    const std::size_t ns = h.ns;

    // The cap comes before any product with the record count.
    const std::uint64_t record_bytes = std::uint64_t{ns} * h.spr * kBytesPerSample;
    if (record_bytes > kRecordBytesCap) {
        return invalid_parameter(
            cat("BDF: record_bytes ", record_bytes, " exceeds the ", kRecordBytesCap, "-byte safety cap"));
    }
    const auto spr = static_cast<std::size_t>(h.spr);
    // Both factors come from 8-character fields, so the product stays below 10^16 and fits in 64
    // bits.
    const std::uint64_t per_channel = h.num_records * h.spr;
    const auto file_size = source.size();
    if (file_size) {
        const std::uint64_t required = h.header_bytes + record_bytes * h.num_records;
        // Only a file that is too short is refused; bytes after the last declared record are not
        // read.
        if (*file_size < required) {
            return invalid_parameter(
                cat("BDF: file size ", *file_size, " bytes < required ", required, " for header + records"));
        }
    }
    // Samples start where the header says, which need not be where reading the fields stopped.
    reader.seek(h.header_bytes);

    // The channels are the signals that hold samples, in header order; `signal[c]` is channel c's
    // place in a record.
    std::vector<std::size_t> signal;
    std::vector<Scaling> scale;
    Device device;
    device.id = "default";
    device.channels.reserve(ns);
    std::optional<std::size_t> status;
    for (std::size_t s = 0; s < ns; ++s) {
        // Annotation signals get no channel but still occupy their block in each record, which is
        // why `signal` is needed to find the samples.
        if (is_annotation_signal(h.labels[s])) continue;
        std::string upper = h.labels[s];
        std::transform(upper.begin(), upper.end(), upper.begin(), ascii_upper);
        const bool stim = contains_status(upper);
        // Only the first status channel supplies codes for annotations; later ones are still typed
        // "stim".
        if (stim && !status) status = device.channels.size();
        device.channels.push_back(Channel{h.labels[s], stim ? "stim" : "eeg", h.dimensions[s], std::nullopt});
        signal.push_back(s);
        scale.push_back(scaling_of(h, s));
    }
    const std::size_t n_channels = signal.size();

    std::vector<std::uint16_t> codes;
    std::vector<std::byte> record(h.num_records > 0 && file_size ? record_bytes : 0);
    if (file_size) {
        // The size check bounds the samples by the file: three bytes each.
        device.data = Buffer(n_channels * per_channel);
        if (status) codes.resize(per_channel);
        for (std::uint64_t r = 0; r < h.num_records; ++r) {
            if (auto read = reader.read_exact(record); !read) return io_error(read.error());
            const std::size_t column = r * spr;
            // Records interleave the channels while `device.data` keeps each channel's samples
            // together: channel c starts at c * per_channel, and record r fills its columns from r
            // * spr. An empty `status` compares unequal to every c, so no codes are written then.
            for (std::size_t c = 0; c < n_channels; ++c) {
                decode_channel(record.data() + signal[c] * spr * kBytesPerSample, spr, scale[c],
                               device.data.data() + c * per_channel + column,
                               status == c ? codes.data() + column : nullptr);
            }
        }
    } else {
        // A stream: rows grow only by records that have arrived whole.
        std::vector<std::vector<double>> rows(n_channels);
        for (std::uint64_t r = 0; r < h.num_records; ++r) {
            auto bytes = reader.read_bytes(record_bytes);
            if (!bytes) return io_error(bytes.error());
            const std::size_t column = r * spr;
            // Grown before decoding, so that the pointer handed to decode_channel covers this
            // record's `spr` codes.
            if (status) codes.resize(column + spr);
            for (std::size_t c = 0; c < n_channels; ++c) {
                rows[c].resize(column + spr);
                decode_channel(bytes->data() + signal[c] * spr * kBytesPerSample, spr, scale[c],
                               rows[c].data() + column, status == c ? codes.data() + column : nullptr);
            }
        }
        // By now every declared record has arrived, so the size reserved is backed by real data.
        // Rows are appended in channel order, giving the same layout as the sized path.
        device.data.reserve(n_channels * per_channel);
        for (std::vector<double>& row : rows) {
            device.data.insert(device.data.end(), row.begin(), row.end());
            row = {};
        }
    }

    device.srate = static_cast<double>(h.spr) / h.duration;
    // Runs after all records because a code run may cross record boundaries.
    if (status) device.annotations = status_to_annotations(codes, device.srate);
    Recording recording;
    recording.insert(std::move(device));
    return recording;
}

}  // namespace tessal::bdf
