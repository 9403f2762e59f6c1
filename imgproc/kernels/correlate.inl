// Correlation (conv and the blur): results summed from +0 over the kernel
// row by row, column by column, rounding every product and every sum.

// Position of the distinct weight that stands for (k, l) in an N x N kernel
// symmetric under both flips and the transpose, like the blur's: the pair
// (min(k, N-1-k), min(l, N-1-l)), sorted, numbered row by row.
constexpr int symmetric_index(int n, int k, int l) {
    int a = k < n - 1 - k ? k : n - 1 - k;
    int b = l < n - 1 - l ? l : n - 1 - l;
    if (a > b) {
        const int t = a;
        a = b;
        b = t;
    }
    const int half = (n + 1) / 2;
    return a * half - a * (a - 1) / 2 + (b - a);
}

std::uint32_t bits_of(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Whether every weight of an N x N kernel has the same bits as the one
// standing for it (so -0 and +0 differ, as their products do).
bool is_symmetric(const float* kernel, int n) {
    for (int k = 0; k < n; ++k)
        for (int l = 0; l < n; ++l) {
            const int a = k < n - 1 - k ? k : n - 1 - k;
            const int b = l < n - 1 - l ? l : n - 1 - l;
            const float stand_in = a <= b ? kernel[a * n + b] : kernel[b * n + a];
            if (bits_of(kernel[k * n + l]) != bits_of(stand_in)) return false;
        }
    return true;
}

// The rows one block of result rows reads and writes: in[s] is the image
// row s below the block's first (a kernel of fixed size reads in[0 .. R +
// KH - 1)), or, for a kernel of any size, in[0] + s * stride; out[r] is
// result row r of the block. Rows need not be evenly spaced, so a block
// can read from and write to ring buffers of rows.
struct BlockRows {
    const float* const* in;
    std::ptrdiff_t stride;
    float* const* out;
};

// The weights of a correlation: each broadcast to a vector (fixed sizes
// only), and as read.
template <class V>
struct Weights {
    const V* vectors;
    const float* values;
    int kh;
    int kw;
};

// R x C vectors of results: rows 0 .. R - 1 of the block, columns j .. j +
// C * lanes - 1. Each lane sums from +0 over the kernel row by row, column by
// column, rounding every product and every sum; the R * C sums are
// independent and advance side by side, so the adder never waits on one chain.
//
// With the kernel size fixed at compile time (KH x KW, fully unrolled) the
// block sweeps its image rows once: each pixel vector is loaded once and
// feeds every result row whose window holds it. For result row r, image row
// s holds kernel row s - r, and s increases: each sum still takes its terms
// in kernel order. A symmetric kernel (see symmetric_index) has few enough
// distinct weights to keep them all in registers; any other is read weight
// by weight.
template <class V, int R, int C, int KH, int KW, bool Symmetric>
void correlate_fixed_block(const BlockRows& rows, const V* kernel, std::ptrdiff_t j) {
    constexpr int L = lanes<V>;

    constexpr int distinct = Symmetric ? symmetric_index(KH, KH / 2, KW / 2) + 1 : 1;
    V weights[distinct];
    if constexpr (Symmetric) {
#pragma GCC unroll 16
        for (int k = 0; k <= KH / 2; ++k)
#pragma GCC unroll 16
            for (int l = k; l <= KW / 2; ++l) weights[symmetric_index(KH, k, l)] = kernel[k * KW + l];
    }

    V sum[R][C];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
        for (int c = 0; c < C; ++c) sum[r][c] = broadcast<V>(0.0f);

#pragma GCC unroll 16
    for (int s = 0; s < R + KH - 1; ++s) {
        const float* image_row = rows.in[s] + j;
#pragma GCC unroll 16
        for (int l = 0; l < KW; ++l) {
            V pixel[C];
#pragma GCC unroll 16
            for (int c = 0; c < C; ++c) pixel[c] = load<V>(image_row + l + c * L);
#pragma GCC unroll 16
            for (int r = 0; r < R; ++r) {
                const int k = s - r;
                if (k < 0 || k >= KH) continue;
                V weight;
                if constexpr (Symmetric) {
                    weight = weights[symmetric_index(KH, k, l)];
                } else {
                    weight = kernel[k * KW + l];
                }
#pragma GCC unroll 16
                for (int c = 0; c < C; ++c) {
                    sum[r][c] = sum[r][c] + pixel[c] * weight;
                    in_order(sum[r][c]);
                }
            }
            // Read each weight from the kernel again where it is next
            // needed; kept in registers, all of them would be spilled.
            reload_memory();
        }
    }

#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
        for (int c = 0; c < C; ++c) store<V>(rows.out[r] + j + c * L, sum[r][c]);
}

// The same for a kernel of any size, read weight by weight: the kernel
// loops run outside the accumulator loops.
template <class V, int R, int C>
void correlate_any_block(const BlockRows& rows, const Weights<V>& kernel, std::ptrdiff_t j) {
    constexpr int L = lanes<V>;
    const std::ptrdiff_t stride = rows.stride;
    const float* window = rows.in[0] + j;

    V sum[R][C];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
        for (int c = 0; c < C; ++c) sum[r][c] = broadcast<V>(0.0f);

    for (int k = 0; k < kernel.kh; ++k) {
        for (int l = 0; l < kernel.kw; ++l) {
            const float weight = kernel.values[k * kernel.kw + l];
#pragma GCC unroll 16
            for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
                for (int c = 0; c < C; ++c) {
                    const V product = load<V>(window + (k + r) * stride + l + c * L) * weight;
                    sum[r][c] = sum[r][c] + product;
                    in_order(sum[r][c]);
                }
            // A pixel loaded here is loaded again by the steps of the other
            // rows: reading it from the image again is cheaper than keeping
            // it, spilled to the stack.
            reload_memory();
        }
    }

#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
        for (int c = 0; c < C; ++c) store<V>(rows.out[r] + j + c * L, sum[r][c]);
}

template <class V, int R, int C, int KH, int KW, bool Symmetric>
void correlate_block(const BlockRows& rows, const Weights<V>& kernel, std::ptrdiff_t j) {
    if constexpr (KH > 0) {
        correlate_fixed_block<V, R, C, KH, KW, Symmetric>(rows, kernel.vectors, j);
    } else {
        correlate_any_block<V, R, C>(rows, kernel, j);
    }
}

// Every column of the R result rows of a block. A row shorter than a block
// ends with a block that overlaps the previous one: it recomputes some
// results, to the same bits, instead of falling back to narrower code.
// Rows narrower than one vector use the scalar loop (V = float).
template <class V, int R, int C, int KH, int KW, bool Symmetric>
void correlate_rows(const BlockRows& rows, const Weights<V>& kernel, std::ptrdiff_t cols) {
    constexpr int L = lanes<V>;
    if (cols >= C * L) {
        std::ptrdiff_t j = 0;
        for (; j + C * L <= cols; j += C * L) correlate_block<V, R, C, KH, KW, Symmetric>(rows, kernel, j);
        if (j < cols) correlate_block<V, R, C, KH, KW, Symmetric>(rows, kernel, cols - C * L);
    } else if (cols >= L) {
        std::ptrdiff_t j = 0;
        for (; j + L <= cols; j += L) correlate_block<V, R, 1, KH, KW, Symmetric>(rows, kernel, j);
        if (j < cols) correlate_block<V, R, 1, KH, KW, Symmetric>(rows, kernel, cols - L);
    } else {
        const Weights<float> scalar{kernel.values, kernel.values, kernel.kh, kernel.kw};
        for (std::ptrdiff_t j = 0; j < cols; ++j) correlate_block<float, R, 1, KH, KW, Symmetric>(rows, scalar, j);
    }
}

// Result rows per block, and vectors per block row.
template <int KH>
constexpr int block_rows = KH == 0 ? 2 : 4;
template <int KH>
constexpr int block_vectors = KH == 0 ? 4 : 2;

// Result rows first .. first + R - 1 of a whole image correlation.
template <class V, int R, int KH, int KW, bool Symmetric>
void correlate_image_rows(const Correlation& job, const Weights<V>& kernel, std::ptrdiff_t first) {
    constexpr int in_count = KH > 0 ? R + KH - 1 : 1;
    const float* in[in_count];
    for (int s = 0; s < in_count; ++s) in[s] = job.image + (first + s) * job.image_stride;
    float* out[R];
    for (int r = 0; r < R; ++r) out[r] = job.result + (first + r) * job.cols;
    correlate_rows<V, R, block_vectors<KH>, KH, KW, Symmetric>(BlockRows{in, job.image_stride, out}, kernel, job.cols);
}

// Blocks of R rows and C vectors (R * C sums in registers, with the pixels
// and weights in use), then the rows left one by one.
template <class V, int KH, int KW, bool Symmetric = false>
void correlate_sized(const Correlation& job) {
    constexpr int R = block_rows<KH>;
    // Each weight broadcast to a vector once per call.
    constexpr int taps = KH > 0 ? KH * KW : 1;
    V vectors[taps];
    if constexpr (KH > 0)
        for (int t = 0; t < taps; ++t) vectors[t] = broadcast<V>(job.kernel[t]);
    const Weights<V> kernel{vectors, job.kernel, job.kh, job.kw};
    std::ptrdiff_t i = 0;
    for (; i + R <= job.rows; i += R) correlate_image_rows<V, R, KH, KW, Symmetric>(job, kernel, i);
    for (; i < job.rows; ++i) correlate_image_rows<V, 1, KH, KW, Symmetric>(job, kernel, i);
}

// The kernels of the blur and of the gradient are unrolled; any other size
// runs the same blocks with the kernel loops kept.
template <class V>
void correlate(const Correlation& job) {
    if (job.kh == 5 && job.kw == 5) {
        if (is_symmetric(job.kernel, 5)) {
            correlate_sized<V, 5, 5, true>(job);
        } else {
            correlate_sized<V, 5, 5>(job);
        }
    } else if (job.kh == 3 && job.kw == 3) {
        if (is_symmetric(job.kernel, 3)) {
            correlate_sized<V, 3, 3, true>(job);
        } else {
            correlate_sized<V, 3, 3>(job);
        }
    } else {
        correlate_sized<V, 0, 0>(job);
    }
}
