"""Polynomial fit and evaluation against NumPy, and the block-wise polynomial detrend."""

import math

import numpy as np
import pytest
from numpy.polynomial import polynomial as P

import tessal
from layouts import layouts

rng = np.random.default_rng(17)


def test_docstrings():
    assert tessal.polyfit.__doc__ is None and tessal.polyval.__doc__ is None
    doc = tessal.poly_detrend.__doc__
    assert doc.startswith("Remove polynomial trends from the data.\n\nParameters\n----------\n")
    assert "\nReturns\n-------\n" in doc


@pytest.mark.parametrize("order", range(8))   # normal equations up to 3, QR from 4
def test_polyfit_against_numpy(order):
    x = np.linspace(-1.0, 1.0, 200) + rng.normal(size=200) * 1e-3
    y = P.polyval(x, rng.normal(size=order + 1) * 3) + rng.normal(size=200) * 0.1
    coeffs = tessal.polyfit(x, y, order)
    assert coeffs.shape == (order + 1,)
    np.testing.assert_allclose(coeffs, P.polyfit(x, y, order), rtol=1e-9, atol=1e-10)


# CPython rounds every float operation once, so these transcriptions of the two solvers give the bits
# that the specified order of operations gives.
def gauss_jordan_fit(x, y, d):
    m = d + 1
    a = [[0.0] * m for _ in range(m)]
    b = [0.0] * m
    for xi, yi in zip(x, y):
        x2 = xi * xi
        p = [1.0, xi, x2, xi * x2][:m]
        for r in range(m):
            b[r] += yi * p[r]
            for c in range(m):
                a[r][c] += p[c] * p[r]
    for i in range(m):
        pivot, kept = i, abs(a[i][i])
        for r in range(i + 1, m):
            if abs(a[r][i]) > kept:
                pivot, kept = r, abs(a[r][i])
        if not kept > 1e-12:
            return None
        a[i][i:], a[pivot][i:] = a[pivot][i:], a[i][i:]
        b[i], b[pivot] = b[pivot], b[i]
        h = a[i][i]
        a[i][i:] = [v / h for v in a[i][i:]]
        b[i] /= h
        for row in range(m):
            if row != i:
                f = a[row][i]
                a[row][i:] = [v - w * f for v, w in zip(a[row][i:], a[i][i:])]
                b[row] -= f * b[i]
    return b


def householder_fit(x, y, d):
    n, m = len(x), d + 1
    columns = [[1.0] * n]   # the Vandermonde matrix, column by column
    for _ in range(d):
        columns.append([v * xi for v, xi in zip(columns[-1], x)])
    z = list(y)
    for k in range(m):
        squares = 0.0
        for v in columns[k][k:]:
            squares += v * v
        norm = math.sqrt(squares)
        if norm < 1e-15 or not math.isfinite(norm):
            return None
        head = columns[k][k]
        u = [head + norm if head >= 0.0 else head - norm] + columns[k][k + 1:]
        w = 0.0
        for uj in u:
            w += uj * uj
        if w < 1e-30:
            continue
        beta = 2.0 / w
        for v in columns[k:] + [z]:
            dot = 0.0
            for uj, vj in zip(u, v[k:]):
                dot += uj * vj
            s = beta * dot
            v[k:] = [vj - uj * s for uj, vj in zip(u, v[k:])]
    coeffs = [0.0] * m
    for k in reversed(range(m)):
        v = z[k]
        for c in range(k + 1, m):
            v -= columns[c][k] * coeffs[c]
        if not math.isfinite(columns[k][k]) or abs(columns[k][k]) < 1e-12:
            return None
        coeffs[k] = v / columns[k][k]
    return coeffs


def test_polyfit_follows_the_specified_operations():
    # The x sum to -3 = -n: both pivot candidates of the first column have magnitude 3, and taking the
    # second row would change the last bit of the constant term.
    tie = (np.array([-2.019236367077472, -0.41835114974342613, -0.5624124831791024]),
           np.array([0.2146591225063409, 0.3553727090399214, -0.6538286094183394]), 1)
    cases = [tie]
    for n, order in [(5, 0), (9, 1), (30, 2), (4, 3), (60, 3), (5, 4), (40, 6), (200, 9)]:
        x = rng.normal(size=n) * rng.uniform(0.5, 20.0)
        cases.append((x, rng.normal(size=n) * 100.0, order))
    for x, y, order in cases:
        solve = gauss_jordan_fit if order <= 3 else householder_fit
        expected = solve([float(v) for v in x], [float(v) for v in y], order)
        assert tessal.polyfit(x, y, order).tolist() == expected, (len(x), order)


@pytest.mark.parametrize("order", [2, 5])
def test_exact_quadratic(order):
    x = np.linspace(-1.0, 1.0, 20)
    coeffs = tessal.polyfit(x, 0.5 - 2.0 * x + 3.0 * x * x, order)
    np.testing.assert_allclose(coeffs[:3], [0.5, -2.0, 3.0], rtol=1e-12)
    np.testing.assert_allclose(coeffs[3:], 0.0, atol=1e-11)


def test_polyfit_values():
    np.testing.assert_array_equal(tessal.polyfit(np.array([0.0, 1.0]), np.array([1.0, 3.0]), 1), [1.0, 2.0])
    y = np.array([0.1, 0.7, 0.2, 1e-3, 5.0])
    s = 0.0
    for v in y:
        s += v
    assert tessal.polyfit(np.arange(5.0), y, 0).tolist() == [s / 5]   # the mean, summed in index order
    x = np.array([-2.0, -0.5, 0.3, 1.0, 2.5, 3.0])
    for order in (3, 5):   # order + 1 points are interpolated
        xs = x[:order + 1]
        ys = np.cos(xs)
        np.testing.assert_allclose(tessal.polyval(tessal.polyfit(xs, ys, order), xs), ys, atol=1e-12)
    assert tessal.polyfit(x[:, None], np.cos(x)[None, :], 2).shape == (3,)


@pytest.mark.parametrize("x, y, order", [
    ([0.0, 1.0, 2.0], [1.0, 2.0, 3.0], 3),            # no more points than the order
    ([0.0, 1.0, 2.0, 3.0, 4.0], [1.0] * 5, 5),
    ([2.0, 2.0, 2.0, 2.0], [1.0, 2.0, 3.0, 4.0], 1),  # singular
    ([2.0, 2.0, 2.0, 2.0], [1.0, 2.0, 3.0, 4.0], 2),
    ([2.0] * 6, [1.0, 2.0, 3.0, 4.0, 5.0, 6.0], 4),
    ([0.0, 1.0, 2.0], [1.0, 2.0], 1),                 # unequal lengths
    ([0.0, np.nan, 2.0], [1.0, 2.0, 3.0], 1),
    ([0.0, 1.0, 2.0], [1.0, np.inf, 3.0], 1),
    ([0.0, 1.0, 2.0], [1.0, 2.0, 3.0], 2 ** 64 - 1),
])
def test_polyfit_failures(x, y, order):
    with pytest.raises(ValueError) as info:
        tessal.polyfit(np.array(x), np.array(y), order)
    assert str(info.value) == "polyfit failed"


def test_polyval():
    np.testing.assert_array_equal(tessal.polyval(np.array([1.0, 2.0]), np.array([0.0, 1.0, 2.0])), [1.0, 3.0, 5.0])
    c = rng.normal(size=6)
    x = rng.normal(size=50) * 3
    np.testing.assert_array_equal(tessal.polyval(c, x), P.polyval(x, c))
    assert math.isnan(tessal.polyval(np.array([4.0]), np.array([np.inf]))[0])
    for shaped in (x[None, :], x[:, None]):
        out = tessal.polyval(c[None, :], shaped)
        assert out.shape == (50,)
        np.testing.assert_array_equal(out, P.polyval(x, c))
    with pytest.raises(ValueError) as info:
        tessal.polyval(np.ones((2, 2)), np.ones((3, 3)))
    assert str(info.value) == "Expected 1D array, got shape [2, 2]"


def test_argument_errors():
    x = np.ones(4)
    with pytest.raises(OverflowError):
        tessal.polyfit(x, x, -1)
    with pytest.raises(TypeError, match="^argument 'order': "):
        tessal.polyfit(x, x, 1.0)
    with pytest.raises(ValueError) as info:
        tessal.polyfit(np.ones(0), np.ones((2, 2)), 1)
    assert str(info.value) == "Expected 1D array, got shape [0]"
    with pytest.raises(TypeError, match="^argument 'orders': "):
        tessal.poly_detrend(x, "12", 4)
    with pytest.raises(TypeError, match="^argument 'orders': "):
        tessal.poly_detrend(x, [1, 2.0], 4)
    with pytest.raises(OverflowError):
        tessal.poly_detrend(x, [1, -1], 4)
    with pytest.raises(OverflowError):
        tessal.poly_detrend(x, [1], -4)
    with pytest.raises(ValueError, match=r"^Input array must be non-empty, got shape \[0\]$"):
        tessal.poly_detrend(np.ones(0), [1], 4)


def detrend_reference(row, orders, window):
    """The window loop with NumPy's least-squares fits."""
    out = row.copy()
    for s in range(0, len(row), window):
        block = out[s:s + window]
        mean = block.sum() / len(block)
        if ((block - mean) ** 2).sum() / len(block) < 1e-12:
            continue
        block -= mean
        b = len(block)
        if b < 2:
            continue
        grid = np.arange(b) * 2.0 / (b - 1) - 1.0
        for q in orders:
            if b > q:
                block -= P.polyval(grid, P.polyfit(grid, block, q))
    return out


@pytest.mark.parametrize("orders, window", [([1], 100), ([2, 1], 64), ([3], 50), ([4, 2], 128), ([1, 1, 6], 90)])
def test_poly_detrend_against_numpy_fits(orders, window):
    t = np.arange(700) / 700.0
    x = rng.normal(size=(5, 700)) + 20 * t ** 2 - 5 * t + 3.0
    out = tessal.poly_detrend(x, orders, window)
    expected = np.array([detrend_reference(row, orders, window) for row in x])
    np.testing.assert_allclose(out, expected, atol=1e-9)
    np.testing.assert_array_equal(out[:3], tessal.poly_detrend(x[:3], orders, window))   # pool and calling thread


def test_poly_detrend_edge_cases():
    x = rng.normal(size=(2, 10))
    for orders, window in (([], 4), ([1], 0)):
        out = tessal.poly_detrend(x, orders, window)
        assert out is not x
        np.testing.assert_array_equal(out, x)
    np.testing.assert_array_equal(tessal.poly_detrend(np.full(40, 0.5), [1, 2], 8), np.full(40, 0.5))
    line = 2.0 + 0.3 * np.arange(64.0)
    np.testing.assert_allclose(tessal.poly_detrend(line, [1], 64), 0.0, atol=1e-12)
    # Windows [0, 4), [4, 8), [8, 10): the two-sample window has no more points than order 2.
    row = x[0]
    out = tessal.poly_detrend(row, [2], 4)
    np.testing.assert_allclose(out[:8], detrend_reference(row[:8], [2], 4), atol=1e-12)
    np.testing.assert_array_equal(out[8:], row[8:] - row[8:].sum() / 2)
    three = np.array([1.0, 4.0, 2.0])
    np.testing.assert_array_equal(tessal.poly_detrend(three, [5], 3), three - three.sum() / 3)
    np.testing.assert_array_equal(tessal.poly_detrend(three, [2 ** 64 - 1], 2 ** 64 - 1), three - three.sum() / 3)
    np.testing.assert_array_equal(tessal.poly_detrend(np.array([3.0, 4.0, 5.0]), [1], 1), [3.0, 4.0, 5.0])
    assert tessal.poly_detrend(x[:1], [1], 4).shape == (1, 10)


def test_poly_detrend_nan_window():
    x = rng.normal(size=(3, 12))
    clean = tessal.poly_detrend(x, [1], 4)
    x[1, 5] = np.nan
    out = tessal.poly_detrend(x, [1], 4)
    assert np.isnan(out[1, 4:8]).all()
    np.testing.assert_array_equal(out[1, :4], clean[1, :4])
    np.testing.assert_array_equal(out[1, 8:], clean[1, 8:])
    np.testing.assert_array_equal(out[[0, 2]], clean[[0, 2]])


def test_poly_detrend_layouts_and_input_unchanged():
    x = rng.normal(size=(4, 90)) + np.linspace(0, 3, 90)
    expected = tessal.poly_detrend(np.ascontiguousarray(x), [1, 2], 30)
    for name, view in layouts(x):
        before = view.copy()
        np.testing.assert_array_equal(tessal.poly_detrend(view, [1, 2], 30), expected, err_msg=name)
        np.testing.assert_array_equal(view, before, err_msg=name)


def test_results_do_not_depend_on_the_worker_count(run_python):
    code = (
        "import hashlib, numpy as np, tessal\n"
        "x = np.random.default_rng(3).normal(size=(37, 1001))\n"
        "h = hashlib.sha256()\n"
        "h.update(tessal.poly_detrend(x, [1, 4, 2], 200).tobytes())\n"
        "print(h.hexdigest())\n")
    assert run_python(code, TESSAL_NUM_THREADS=1) == run_python(code, TESSAL_NUM_THREADS=8)
