"""FIF bytes for the tests, built with struct alone: tags, blocks, channel records, sample buffers,
files with a tag directory, and the exact file that write_fif must produce."""

import struct

import numpy as np

FILE_ID, DIR_POINTER, BLOCK_START, BLOCK_END = 100, 101, 104, 105
NCHAN, SFREQ, CH_INFO, COMMENT, FIRST_SAMPLE, RAW_BUFFER, DATA_SKIP, EVENT_LIST = 200, 201, 203, 206, 208, 300, 301, 601
REF_ROLE, REF_FILE_NAME = 115, 118
MEAS, MEAS_INFO, RAW_DATA, CONTINUOUS_DATA, EVENTS, REF, ANNOTATIONS = 100, 101, 102, 112, 115, 118, 3810
ROLE_PREV_FILE, ROLE_NEXT_FILE = 1, 2
SAMPLE_DTYPES = {2: ">i2", 16: ">i2", 3: ">i4", 4: ">f4", 5: ">f8"}


def tag(kind, type_, data, next_=0, size=None):
    return struct.pack(">iiii", kind, type_, len(data) if size is None else size, next_) + data


def i32(kind, value, next_=0):
    return tag(kind, 3, struct.pack(">i", value), next_)


def be_f32(values):
    """Big-endian float32 bytes, each value rounded from float64 as a C cast rounds it (inf beyond range)."""
    with np.errstate(over="ignore"):
        return np.asarray(values, dtype=np.float64).astype(">f4").tobytes()


def f32(kind, value):
    return tag(kind, 4, be_f32([value]))


def start(block):
    return i32(BLOCK_START, block)


def end(block, next_=0):
    return i32(BLOCK_END, block, next_)


def file_id():
    return tag(FILE_ID, 31, struct.pack(">5i", 0x00010001, 0, 0, 0, 0))


def cut_name(name):
    """The name bytes of a channel record: at most 15, never half a character."""
    raw = name.encode("utf-8")
    if len(raw) <= 15:
        return raw
    cut = 15
    while cut > 0 and raw[cut] & 0xC0 == 0x80:
        cut -= 1
    return raw[:cut]


def ch_info_record(name, kind=2, range_=1.0, cal=1.0, loc=(0.0, 0.0, 0.0), number=1, coil=1, unit=107,
                   unit_mul=0, raw_name=None):
    loc = list(loc) + [0.0] * (12 - len(loc))
    name_bytes = cut_name(name) if raw_name is None else raw_name
    return (struct.pack(">iiiffi", number, number, kind, range_, cal, coil) + be_f32(loc)
            + struct.pack(">ii", unit, unit_mul) + name_bytes.ljust(16, b"\0"))


def ch_info(name, **fields):
    return tag(CH_INFO, 30, ch_info_record(name, **fields))


def raw_buffer(samples, type_=4):
    """A sample buffer tag of (n_channels, n_samples) values, interleaved by sample."""
    with np.errstate(over="ignore"):
        values = np.asarray(samples).T.astype(SAMPLE_DTYPES[type_])
    return tag(RAW_BUFFER, type_, values.tobytes())


def floats_tag(kind, values):
    return tag(kind, 4, struct.pack(f">{len(values)}f", *values))


def text_tag(kind, text):
    return tag(kind, 10, text.encode("utf-8") if isinstance(text, str) else text)


def event_tag(triples):
    flat = [v for triple in triples for v in triple]
    return tag(EVENT_LIST, 3, struct.pack(f">{len(flat)}i", *flat))


def measurement(nchan, sfreq, records=(), buffers=(), extra_info=b"", after=b"", directory_pointer=-1,
                first_sample=0, raw_data=True):
    """A file of one measurement: file id, directory pointer, the measurement information and one
    raw-data block (unless `raw_data` is false) holding the first-sample tag and the given buffer tags,
    then `after` inside the measurement block."""
    info = start(MEAS_INFO) + i32(NCHAN, nchan) + f32(SFREQ, sfreq) + b"".join(records) + extra_info + end(MEAS_INFO)
    raw = start(RAW_DATA) + i32(FIRST_SAMPLE, first_sample) + b"".join(buffers) + end(RAW_DATA) if raw_data else b""
    return (file_id() + i32(DIR_POINTER, directory_pointer) + start(MEAS) + info + raw + after
            + end(MEAS, next_=-1))


def skip(count):
    """A data skip tag: `count` buffers left out."""
    return i32(DATA_SKIP, count)


def reference(file_name, role=ROLE_NEXT_FILE):
    """A reference block naming another part of a split measurement."""
    return start(REF) + i32(REF_ROLE, role) + text_tag(REF_FILE_NAME, file_name) + end(REF)


def tags_of(data):
    """(offset, kind, type, size) of each tag, following the size words from offset 0."""
    out, at = [], 0
    while at + 16 <= len(data):
        kind, type_, size, _ = struct.unpack_from(">iiii", data, at)
        out.append((at, kind, type_, size))
        if size < 0:
            break
        at += 16 + size
    return out


def with_directory(data, directory_at_end=True, entries=None):
    """The file with a tag directory appended and its pointer (the file's second tag) set to it. The
    directory lists `entries` ((offset, kind, type, size) each), by default every tag of the file."""
    entries = tags_of(data) if entries is None else entries
    pointer_at = next(at for at, kind, _, _ in entries if kind == DIR_POINTER)
    directory_offset = len(data)
    body = b"".join(struct.pack(">iiiI", kind, type_, size, at) for at, kind, type_, size in entries)
    out = bytearray(data + tag(102, 32, body))
    struct.pack_into(">i", out, pointer_at + 16, directory_offset)
    return bytes(out)


def relabel_blocks(data, old, new):
    """The file with every block-start and block-end tag of kind `old` made kind `new`."""
    out = bytearray(data)
    for at, kind, _, size in tags_of(data):
        if kind in (BLOCK_START, BLOCK_END) and size >= 4 and struct.unpack_from(">i", data, at + 16)[0] == old:
            struct.pack_into(">i", out, at + 16, new)
    return bytes(out)


def write_fif_bytes(data, srate, names, positions=None):
    """The file write_fif writes, from its description alone."""
    data = np.atleast_2d(np.asarray(data, dtype=np.float64))
    n_channels, _ = data.shape
    records = []
    for i, name in enumerate(names):
        loc = (0.0, 0.0, 0.0) if positions is None else tuple(positions[i])
        records.append(ch_info(name, number=i + 1, loc=loc))
    info = start(MEAS_INFO) + i32(NCHAN, n_channels) + f32(SFREQ, srate) + b"".join(records) + end(MEAS_INFO)
    raw = start(RAW_DATA) + i32(FIRST_SAMPLE, 0) + raw_buffer(data, 4) + end(RAW_DATA)
    return file_id() + i32(DIR_POINTER, -1) + start(MEAS) + info + raw + end(MEAS, next_=-1)
