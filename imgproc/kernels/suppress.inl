// Non-maximum suppression.

// The pixels row[0 .. lanes) kept or zeroed: x is kept when it is >= both
// neighbours on at least one of the four lines through it. Any comparison
// with NaN is false, so a NaN pixel never survives and a NaN neighbour
// defeats only its own line.
template <class V>
V suppress_lanes(const float* above, const float* row, const float* below) {
    const V x = load<V>(row);
    const auto horizontal = (x >= load<V>(row - 1)) & (x >= load<V>(row + 1));
    const auto vertical = (x >= load<V>(above)) & (x >= load<V>(below));
    const auto main_diagonal = (x >= load<V>(above - 1)) & (x >= load<V>(below + 1));
    const auto anti_diagonal = (x >= load<V>(above + 1)) & (x >= load<V>(below - 1));
    return (horizontal | vertical | main_diagonal | anti_diagonal) ? x : broadcast<V>(0.0f);
}

template <class V>
void fill_zero(float* out, std::ptrdiff_t count) {
    constexpr int L = lanes<V>;
    std::ptrdiff_t p = 0;
    for (; p + L <= count; p += L) store<V>(out + p, broadcast<V>(0.0f));
    for (; p < count; ++p) out[p] = 0.0f;
}

// Every element of the result is written once: the border rows and columns
// get 0, the interior its survival test.
template <class V>
void suppress(const float* in, float* out, std::ptrdiff_t height, std::ptrdiff_t width) {
    constexpr int L = lanes<V>;
    if (height <= 2 || width <= 2) {
        fill_zero<V>(out, height * width);
        return;
    }
    if constexpr (L > 1) {
        if (width - 2 < L) {
            suppress<float>(in, out, height, width);
            return;
        }
    }
    fill_zero<V>(out, width);
    for (std::ptrdiff_t i = 1; i < height - 1; ++i) {
        const float* row = in + i * width;
        float* out_row = out + i * width;
        out_row[0] = 0.0f;
        // Interior columns 1 .. width - 2; the last vector overlaps the one
        // before it and stores the same bits again.
        const std::ptrdiff_t last = width - 1 - L;
        for (std::ptrdiff_t j = 1;; j += L) {
            if (j > last) j = last;
            store<V>(out_row + j, suppress_lanes<V>(row - width + j, row + j, row + width + j));
            if (j == last) break;
        }
        out_row[width - 1] = 0.0f;
    }
    fill_zero<V>(out + (height - 1) * width, width);
}
