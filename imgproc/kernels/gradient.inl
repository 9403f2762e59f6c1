// The Sobel gradient as sums of squares gy*gy + gx*gx, and their roots.
//
// gx and gy are the correlations with the two 3 x 3 kernels: nine products
// summed from +0 in kernel order. Where the three image rows under a result
// row are finite, fewer operations give the same squares:
//   - a product with weight 0 is +-0, and adding +-0 to a sum that started at
//     +0 changes nothing (under round-to-nearest such a sum is never -0);
//   - a weight of 1, -1, 2 or -2 gives the pixel, its negation or its double,
//     exactly; a + (-b) is a - b, and rounding is symmetric, so
//     (-a) + (-b) is -(a + b);
//   - starting from -p instead of 0 + (-p) can change only the sign of a zero
//     sum, and that sign survives neither later additions of non-zero terms
//     nor the squaring.
// A row whose windows hold an infinity or a NaN (where inf * 0 is NaN) takes
// the plain sums.

// Sum of squares of the windows whose top-left pixels are a[0 .. lanes),
// with b and c the two rows below a.
template <class V>
V squares_shortcut(const float* a, const float* b, const float* c) {
    const V a0 = load<V>(a), a1 = load<V>(a + 1), a2 = load<V>(a + 2);
    const V b0 = load<V>(b), b2 = load<V>(b + 2);
    const V c0 = load<V>(c), c1 = load<V>(c + 1), c2 = load<V>(c + 2);
    // Doubled by a multiplication the compiler cannot see as one (it would
    // turn x * 2 into x + x): the multiplier has idle capacity, the adder none.
    V two = broadcast<V>(2.0f);
    in_order(two);
    const V gx = ((((a2 - a0) - b0 * two) + b2 * two) - c0) + c2;
    const V gy = ((c0 - ((a0 + a1 * two) + a2)) + c1 * two) + c2;
    return gy * gy + gx * gx;
}

// The same from the plain definition: every product, zero weights included.
template <class V>
V squares_plain(const float* a, const float* b, const float* c) {
    static constexpr float x_weights[3][3] = {{-1, 0, 1}, {-2, 0, 2}, {-1, 0, 1}};
    static constexpr float y_weights[3][3] = {{-1, -2, -1}, {0, 0, 0}, {1, 2, 1}};
    const float* rows[3] = {a, b, c};
    V gx = broadcast<V>(0.0f);
    V gy = broadcast<V>(0.0f);
#pragma GCC unroll 3
    for (int k = 0; k < 3; ++k)
#pragma GCC unroll 3
        for (int l = 0; l < 3; ++l) {
            const V pixel = load<V>(rows[k] + l);
            gx = gx + pixel * x_weights[k][l];
            gy = gy + pixel * y_weights[k][l];
        }
    return gy * gy + gx * gx;
}

// Whether every value of p[0 .. n) is finite: x * 0 is +-0 for finite x and
// NaN otherwise, and +0 plus +-0 stays +0. Four sums, so that the adds do
// not wait on each other.
template <class V>
bool all_finite(const float* p, std::ptrdiff_t n) {
    constexpr int L = lanes<V>;
    V sums[4] = {broadcast<V>(0.0f), broadcast<V>(0.0f), broadcast<V>(0.0f), broadcast<V>(0.0f)};
    std::ptrdiff_t j = 0;
    for (; j + 4 * L <= n; j += 4 * L)
#pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) sums[q] = sums[q] + load<V>(p + j + q * L) * 0.0f;
    for (; j + L <= n; j += L) sums[0] = sums[0] + load<V>(p + j) * 0.0f;
    float sum = 0.0f;
    for (; j < n; ++j) sum = sum + p[j] * 0.0f;
    const V total = (sums[0] + sums[1]) + (sums[2] + sums[3]);
    return !any(total != 0.0f) && sum == 0.0f;
}

// The largest lane of maxima that hold no NaN (-1 where all sums were NaN).
template <class V>
float largest_lane(V largest) {
    if constexpr (lanes<V> == 1) {
        return largest;
    } else {
        __m128 v;
        if constexpr (lanes<V> == 8) {
            const __m256 all = reinterpret_cast<__m256>(largest);
            v = _mm_max_ps(_mm256_castps256_ps128(all), _mm256_extractf128_ps(all, 1));
        } else {
            v = reinterpret_cast<__m128>(largest);
        }
        v = _mm_max_ps(v, _mm_movehl_ps(v, v));
        v = _mm_max_ss(v, _mm_shuffle_ps(v, v, 1));
        return _mm_cvtss_f32(v);
    }
}

// The sums of squares of the windows at columns j .. j + lanes - 1, also
// stored at out + j.
template <class V, bool Shortcut>
V stored_squares(const float* a, const float* b, const float* c, float* out, std::ptrdiff_t j) {
    V sq;
    if constexpr (Shortcut) {
        sq = squares_shortcut<V>(a + j, b + j, c + j);
    } else {
        sq = squares_plain<V>(a + j, b + j, c + j);
    }
    store<V>(out + j, sq);
    return sq;
}

// Sums of squares of one result row into out[0 .. cols), from image rows a,
// b and c, and their maximum folded into `largest` lane by lane (NaN never
// wins a comparison). Where `word_maxima` is given, word_maxima[x] gets the
// largest of the sums of columns 64 x to 64 x + 63 (the last word: of the
// vectors ending in it). cols >= lanes.
template <class V, bool Shortcut>
void squares_row(const float* a, const float* b, const float* c, float* out, std::ptrdiff_t cols, V& largest,
                 float* word_maxima) {
    constexpr int L = lanes<V>;
    // The maxima in locals: kept in the caller's variable, the maximum would
    // be read from and written to memory around every store (the stores may
    // alias it), a chain through memory from one vector to the next.
    V most = largest;
    // Whole words of whole vectors, then the vectors left; the last vector
    // overlaps the one before it (it stores the same bits again), and only
    // it may cross into the word before.
    std::ptrdiff_t j = 0;
    for (; j + 64 <= cols; j += 64) {
        V word_most = broadcast<V>(-1.0f);
        for (int v = 0; v < 64 / L; ++v) {
            const V sq = stored_squares<V, Shortcut>(a, b, c, out, j + v * L);
            word_most = sq > word_most ? sq : word_most;
        }
        if (word_maxima != nullptr) word_maxima[j / 64] = largest_lane(word_most);
        most = word_most > most ? word_most : most;
    }
    if (j < cols) {
        V word_most = broadcast<V>(-1.0f);
        for (; j < cols; j += L) {
            const V sq = stored_squares<V, Shortcut>(a, b, c, out, j + L <= cols ? j : cols - L);
            word_most = sq > word_most ? sq : word_most;
        }
        if (word_maxima != nullptr) word_maxima[(cols - 1) / 64] = largest_lane(word_most);
        most = word_most > most ? word_most : most;
    }
    largest = most;
}

// One result row, the shortcut taken when all three image rows are finite.
template <class V>
void squares_row_of(const float* const rows[3], const bool finite[3], float* out, std::ptrdiff_t cols, V& largest,
                    float* word_maxima = nullptr) {
    if (finite[0] && finite[1] && finite[2]) {
        squares_row<V, true>(rows[0], rows[1], rows[2], out, cols, largest, word_maxima);
    } else {
        squares_row<V, false>(rows[0], rows[1], rows[2], out, cols, largest, word_maxima);
    }
}

// Pass 1 over every row; returns the largest sum of squares, or -1 when
// every one is NaN.
template <class V>
float squares_image(const Gradient& job) {
    if constexpr (lanes < V >> 1) {
        if (job.cols < lanes<V>) return squares_image<float>(job);
    }
    V largest = broadcast<V>(-1.0f);
    const std::ptrdiff_t width = job.stride;
    // Finiteness of the three image rows under the current result row.
    bool finite[3] = {all_finite<V>(job.image, width), all_finite<V>(job.image + width, width), false};
    for (std::ptrdiff_t i = 0; i < job.rows; ++i) {
        const float* a = job.image + i * width;
        finite[2] = all_finite<V>(a + 2 * width, width);
        const float* rows[3] = {a, a + width, a + 2 * width};
        squares_row_of<V>(rows, finite, job.out + i * job.cols, job.cols, largest);
        finite[0] = finite[1];
        finite[1] = finite[2];
    }
    return largest_lane(largest);
}

// out[p] = sqrt(out[p]) * scale, the root correctly rounded.
template <class V>
void scale_roots(float* out, std::ptrdiff_t count, float scale) {
    constexpr int L = lanes<V>;
    const V factor = broadcast<V>(scale);
    std::ptrdiff_t p = 0;
    for (; p + L <= count; p += L) store<V>(out + p, sqrt_lanes(load<V>(out + p)) * factor);
    for (; p < count; ++p) out[p] = std::sqrt(out[p]) * scale;
}
