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
// in kernel order. This form reads every weight from the kernel where it is
// used; symmetric kernels take correlate_symmetric_block.
template <class V, int R, int C, int KH, int KW>
void correlate_fixed_block(const BlockRows& rows, const V* kernel, std::ptrdiff_t j) {
    constexpr int L = lanes<V>;

    // The row table in a register (see correlate_symmetric_block).
    const float* const* in = rows.in;
    V sum[R][C];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
        for (int c = 0; c < C; ++c) sum[r][c] = broadcast<V>(0.0f);

#pragma GCC unroll 16
    for (int s = 0; s < R + KH - 1; ++s) {
        const float* image_row = in[s] + j;
#pragma GCC unroll 16
        for (int l = 0; l < KW; ++l) {
            V pixel[C];
#pragma GCC unroll 16
            for (int c = 0; c < C; ++c) pixel[c] = load<V>(image_row + l + c * L);
#pragma GCC unroll 16
            for (int r = 0; r < R; ++r) {
                const int k = s - r;
                if (k < 0 || k >= KH) continue;
                const V weight = kernel[k * KW + l];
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

// Whether the distinct weight t of a KH x KW symmetric kernel is kept in a
// register through a block (the others are read from the kernel where used).
// Of the blur's six, the three used most per image row: (0, 1), (0, 2) and
// (1, 2) serve 10 of its 15 products. Every weight of a 3 x 3 kernel is kept.
template <int KH>
constexpr bool weight_in_register(int t) {
    if constexpr (KH == 5) {
        return t == symmetric_index(5, 0, 1) || t == symmetric_index(5, 0, 2) || t == symmetric_index(5, 1, 2);
    } else {
        return true;
    }
}

// The kernel row of a term of image row s, column l that the result rows
// 0 .. R - 1 take with the distinct weight t; -1 when none does.
template <int R, int KH>
constexpr int kernel_row_with(int s, int l, int t) {
    for (int r = 0; r < R; ++r) {
        const int k = s - r;
        if (k >= 0 && k < KH && symmetric_index(KH, k, l) == t) return k;
    }
    return -1;
}

// correlate_fixed_block for a kernel symmetric under both flips and the
// transpose (see symmetric_index), such as the blur's. Kernel rows k and
// KH - 1 - k hold the same weights, so a pixel times a weight is one product
// that serves two result rows: one multiplication where there were two,
// each sum still taking exactly the terms, in exactly the order, of the plain
// form. A result row is stored as soon as its window is summed, so only the
// sums of the KH rows under way live in registers, with the weights used
// most: with two vectors per row (block_vectors) that is 2 * KH
// independent sums at a time, enough to keep both adders busy.
template <class V, int R, int C, int KH, int KW>
void correlate_symmetric_block(const BlockRows& rows, const V* kernel, std::ptrdiff_t j) {
    constexpr int L = lanes<V>;
    constexpr int distinct = symmetric_index(KH, KH / 2, KW / 2) + 1;

    V kept[distinct];
#pragma GCC unroll 16
    for (int k = 0; k <= KH / 2; ++k)
#pragma GCC unroll 16
        for (int l = k; l <= KW / 2; ++l) {
            const int t = symmetric_index(KH, k, l);
            if (!weight_in_register<KH>(t)) continue;
            kept[t] = kernel[k * KW + l];
            in_order(kept[t]);
        }

    // The row tables in registers: the memory barriers below would have
    // them read again from `rows` before every row.
    const float* const* in = rows.in;
    float* const* out = rows.out;
    V sum[R][C];
#pragma GCC unroll 16
    for (int s = 0; s < R + KH - 1; ++s) {
        const float* image_row = in[s] + j;
#pragma GCC unroll 16
        for (int l = 0; l < KW; ++l) {
#pragma GCC unroll 16
            for (int c = 0; c < C; ++c) {
                V pixel = load<V>(image_row + l + c * L);
                in_order(pixel);
#pragma GCC unroll 16
                for (int t = 0; t < distinct; ++t) {
                    const int first = kernel_row_with<R, KH>(s, l, t);
                    if (first < 0) continue;
                    const V product = pixel * (weight_in_register<KH>(t) ? kept[t] : kernel[first * KW + l]);
#pragma GCC unroll 16
                    for (int r = 0; r < R; ++r) {
                        const int k = s - r;
                        if (k < 0 || k >= KH || symmetric_index(KH, k, l) != t) continue;
                        if (k == 0 && l == 0) {
                            sum[r][c] = broadcast<V>(0.0f) + product;
                        } else {
                            sum[r][c] = sum[r][c] + product;
                        }
                        in_order(sum[r][c]);
                    }
                }
            }
            // Weights not kept are read from the kernel again where next needed.
            reload_memory();
        }
        const int done = s - (KH - 1);
        if (done >= 0) {
#pragma GCC unroll 16
            for (int c = 0; c < C; ++c) store<V>(out[done] + j + c * L, sum[done][c]);
        }
    }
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
    if constexpr (KH > 0 && Symmetric) {
        correlate_symmetric_block<V, R, C, KH, KW>(rows, kernel.vectors, j);
    } else if constexpr (KH > 0) {
        correlate_fixed_block<V, R, C, KH, KW>(rows, kernel.vectors, j);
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
template <int KH, bool Symmetric>
constexpr int block_rows = KH == 0 ? 2 : (Symmetric ? 8 : 4);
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
    constexpr int R = block_rows<KH, Symmetric>;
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
