"""The wavelet packet layer under ATAR against PyWavelets: filters, single splits and merges, whole packet
levels and rebuilds from changed leaves (where every split node is at least as long as the filter, since
PyWavelets keeps splitting shorter nodes); and bit for bit against a scalar transcription."""

import numpy as np
import pytest
import pywt

import tessal_testing as tt
import atar_scalar_reference as scalar
from atar_reference import END_TAPS, packet_levels, rebuild

WAVELETS = ["db3", "db4", "sym4"]
rng = np.random.default_rng(5)


def filter_length(name):
    return 6 if name == "db3" else 8


def level_lengths(h0, name, levels):
    lengths = [h0]
    for _ in range(levels):
        lengths.append((lengths[-1] + filter_length(name) - 1) // 2)
    return lengths


@pytest.mark.parametrize("name", WAVELETS)
def test_filters_are_the_published_tables(name):
    ours = tt.wavelet_filters(name)
    w = pywt.Wavelet(name)
    for got, published in zip(ours, (w.dec_lo, w.dec_hi, w.rec_lo, w.rec_hi)):
        np.testing.assert_allclose(got, published, rtol=0, atol=1e-13)
    dec_lo = ours[0]
    assert (dec_lo[0], dec_lo[-1]) == END_TAPS[name]
    np.testing.assert_array_equal(dec_lo[1:-1], np.array(w.dec_lo)[1:-1])


@pytest.mark.parametrize("name", WAVELETS)
def test_one_split_matches_dwt(name):
    for h in list(range(filter_length(name), 40)) + [127, 128, 299, 300]:
        x = rng.normal(size=h)
        leaves, coefficients, _ = tt.wavelet_packets(x, name, 1)
        assert leaves == [1, 2]
        a, d = pywt.dwt(x, name, mode="symmetric")
        np.testing.assert_allclose(coefficients[0], a, rtol=0, atol=1e-12)
        np.testing.assert_allclose(coefficients[1], d, rtol=0, atol=1e-12)


@pytest.mark.parametrize("name", WAVELETS)
def test_one_merge_matches_idwt(name):
    for h in list(range(filter_length(name), 40)) + [127, 128, 299, 300]:
        x = rng.normal(size=h)
        c = (h + filter_length(name) - 1) // 2
        new = rng.normal(size=(2, c))
        expected = pywt.idwt(new[0], new[1], name, mode="symmetric")[:h]
        np.testing.assert_allclose(tt.wavelet_rebuild(x, name, 1, new), expected, rtol=0, atol=1e-12)


def full_split_cases():
    """(wavelet, h0, depth) where every split node is at least as long as the filter."""
    for name in WAVELETS:
        for h0 in (64, 75, 128, 129, 256, 375):
            for depth in (2, 3, 4):
                if min(level_lengths(h0, name, depth)[:-1]) >= filter_length(name):
                    yield name, h0, depth


@pytest.mark.parametrize("name, h0, depth", list(full_split_cases()))
def test_packet_level_and_rebuild_match_wavelet_packet(name, h0, depth):
    x = rng.normal(size=h0)
    packet = pywt.WaveletPacket(x, name, "symmetric", maxlevel=depth)
    nodes = packet.get_level(depth, "natural")
    leaves, coefficients, _ = tt.wavelet_packets(x, name, depth)
    assert leaves == list(range(2 ** depth - 1, 2 ** (depth + 1) - 1))
    np.testing.assert_allclose(coefficients, np.array([node.data for node in nodes]), rtol=0, atol=1e-12)

    changed = rng.normal(size=coefficients.shape)
    for node, row in zip(nodes, changed):
        node.data = row
    expected = packet.reconstruct(update=False)[:h0]
    np.testing.assert_allclose(tt.wavelet_rebuild(x, name, depth, changed), expected, rtol=0, atol=1e-12)


@pytest.mark.parametrize("name", WAVELETS)
def test_node_table_lengths(name):
    expected = {"db3": [128, 66, 35, 20], "db4": [128, 67, 37, 22], "sym4": [128, 67, 37, 22]}[name]
    _, coefficients, lengths = tt.wavelet_packets(rng.normal(size=128), name, 3)
    assert [lengths[2 ** d - 1] for d in range(4)] == expected
    assert len(lengths) == 15 and coefficients.shape == (8, expected[-1])
    _, _, lengths = tt.wavelet_packets(rng.normal(size=375), "db3", 3)
    assert [lengths[2 ** d - 1] for d in range(4)] == [375, 190, 97, 51]


@pytest.mark.parametrize("name", WAVELETS)
def test_short_nodes_are_not_split(name):
    # Unlike PyWavelets, nodes shorter than the filter stay leaves; the transcription agrees.
    x = rng.normal(size=7)
    leaves, coefficients, _ = tt.wavelet_packets(x, name, 3)
    reference = packet_levels(x, name, 3)[-1]
    assert leaves == ([3, 4, 5, 6] if name == "db3" else [0])
    np.testing.assert_allclose(coefficients, np.array(reference), rtol=0, atol=1e-13)
    np.testing.assert_allclose(tt.wavelet_rebuild(x, name, 3, coefficients), rebuild(reference, name, 7),
                               rtol=0, atol=1e-13)
    if name != "db3":
        np.testing.assert_array_equal(tt.wavelet_rebuild(x, name, 3, coefficients), x)


def test_huge_depth_allocates_no_table():
    # Levels below the last one that can be split hold nothing and get no entries.
    x = rng.normal(size=128)
    _, coefficients, lengths = tt.wavelet_packets(x, "db3", 2 ** 64 - 1)
    _, saturated, saturated_lengths = tt.wavelet_packets(x, "db3", 7)
    assert lengths == saturated_lengths and len(lengths) == 255
    np.testing.assert_array_equal(coefficients, saturated)


def test_unknown_wavelet():
    with pytest.raises(ValueError, match=r"^Invalid parameter: unknown wavelet 'haar', expected one of: db3, db4, "
                                         r"sym4$"):
        tt.wavelet_filters("Haar")


@pytest.mark.parametrize("name", WAVELETS)
def test_splits_and_merges_are_bit_exact(name):
    # Every sum in the stated order: a reordered tap loop or product pair changes the last bits.
    for h0, depth in ((7, 3), (29, 2), (128, 3), (375, 4)):
        x = rng.normal(size=h0) * 37.0
        leaves, coefficients, _ = tt.wavelet_packets(x, name, depth)
        nodes, split = scalar.decompose(list(x), name, depth)
        assert leaves == scalar.leaves(nodes, split)
        np.testing.assert_array_equal(coefficients, np.array([nodes[i] for i in leaves]))
        changed = rng.normal(size=coefficients.shape) * 5.0
        for i, row in zip(leaves, changed):
            nodes[i] = list(row)
        np.testing.assert_array_equal(tt.wavelet_rebuild(x, name, depth, changed),
                                      scalar.reconstruct(nodes, split, name))
