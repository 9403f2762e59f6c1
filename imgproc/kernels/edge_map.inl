// The edge map in two streamed passes and the hysteresis on bytes.
//
// Pass 1 pulls rows through a pipeline of levels: level 0 is the input as
// floats (read in place, or converted row by row from 8 or 16 bits, which is
// exact), level k the k-th blur pass. Each level keeps its last ring_rows
// rows in a ring; the blur makes 4 rows of level k from 8 rows of level
// k - 1 with the correlation blocks of the blur stage, and the gradient
// takes 3 rows of the last level into one row of sums of squares. Every
// level advances in whole blocks of 4 rows from row 0 (single rows at the
// end), so a block never overwrites a row its consumer still reads.
//
// Pass 2 roots and scales 3 rows of sums at a time, suppresses and
// classifies into bytes: none, weak or kept. The hysteresis then keeps the
// weak bytes joined to a strong one, with its stack in the used-up sums.
// Every value is the one the stages compute, by the same operations.

constexpr std::uint8_t label_none = 0;
constexpr std::uint8_t label_weak = 1;
constexpr std::uint8_t label_kept = 255;

struct Level {
    const float* image;  // level 0 of a float input: its rows in place
    float* ring;         // otherwise ring_rows rows of `cols` floats
    std::ptrdiff_t stride;
    std::ptrdiff_t rows;
    std::ptrdiff_t cols;
    std::ptrdiff_t produced;
};

template <class V>
class RowPipeline {
public:
    RowPipeline(const EdgeMapJob& job, Level* levels) : job_(job), levels_(levels) {
        for (int t = 0; t < 25; ++t) weight_vectors_[t] = broadcast<V>(job.blur_kernel[t]);
        float* ring = job.rows;
        for (int k = 0; k <= job.times; ++k) {
            Level& level = levels_[k];
            level.rows = job.height - 4 * k;
            level.cols = job.width - 4 * k;
            level.produced = 0;
            level.image = nullptr;
            level.ring = ring;
            level.stride = level.cols;
            ring += ring_rows * job.width;
        }
        if (job.type == PixelType::f32) {
            levels_[0].image = static_cast<const float*>(job.pixels);
            levels_[0].stride = job.stride;
            levels_[0].produced = levels_[0].rows;
        }
    }

    const float* row(int k, std::ptrdiff_t r) const {
        const Level& level = levels_[k];
        if (level.image != nullptr) return level.image + r * level.stride;
        return level.ring + (r % ring_rows) * level.cols;
    }

    // Makes rows up to (not including) `upto` of level k available.
    void ensure(int k, std::ptrdiff_t upto) {
        Level& level = levels_[k];
        while (level.produced < upto) {
            if (k == 0) {
                convert_row(level.produced);
                ++level.produced;
            } else if (level.produced + 4 <= level.rows) {
                blur_block<4>(k);
            } else {
                blur_block<1>(k);
            }
        }
    }

private:
    void convert_row(std::ptrdiff_t r) {
        float* out = levels_[0].ring + (r % ring_rows) * levels_[0].cols;
        const std::ptrdiff_t cols = levels_[0].cols;
        if (job_.type == PixelType::u8) {
            const std::uint8_t* in = static_cast<const std::uint8_t*>(job_.pixels) + r * job_.stride;
            for (std::ptrdiff_t j = 0; j < cols; ++j) out[j] = static_cast<float>(in[j]);
        } else {
            const std::uint16_t* in = static_cast<const std::uint16_t*>(job_.pixels) + r * job_.stride;
            for (std::ptrdiff_t j = 0; j < cols; ++j) out[j] = static_cast<float>(in[j]);
        }
    }

    // Rows produced .. produced + R - 1 of level k from R + 4 rows of level k - 1.
    template <int R>
    void blur_block(int k) {
        Level& level = levels_[k];
        const std::ptrdiff_t first = level.produced;
        ensure(k - 1, first + R + 4);
        const float* in[R + 4];
        for (int s = 0; s < R + 4; ++s) in[s] = row(k - 1, first + s);
        float* out[R];
        for (int r = 0; r < R; ++r) out[r] = level.ring + ((first + r) % ring_rows) * level.cols;
        const Weights<V> weights{weight_vectors_, job_.blur_kernel, 5, 5};
        correlate_rows<V, R, block_vectors<5>, 5, 5, true>(BlockRows{in, 0, out}, weights, level.cols);
        level.produced += R;
    }

    const EdgeMapJob& job_;
    Level* levels_;
    V weight_vectors_[25];
};

// Pass 1; the rows of sums of squares are out_cols >= lanes wide.
template <class V>
float edge_squares_wide(const EdgeMapJob& job) {
    const std::unique_ptr<Level[]> levels(new Level[job.times + 1]);
    RowPipeline<V> pipeline(job, levels.get());
    const int top = job.times;
    const std::ptrdiff_t top_cols = job.width - 4 * top;
    V largest = broadcast<V>(-1.0f);
    // Finiteness of the rows of the last level, by ring position.
    bool finite[ring_rows];
    pipeline.ensure(top, 2);
    for (std::ptrdiff_t r = 0; r < 2; ++r) finite[r] = all_finite<V>(pipeline.row(top, r), top_cols);
    for (std::ptrdiff_t i = 0; i < job.out_rows; ++i) {
        pipeline.ensure(top, i + 3);
        finite[(i + 2) % ring_rows] = all_finite<V>(pipeline.row(top, i + 2), top_cols);
        const float* rows[3] = {pipeline.row(top, i), pipeline.row(top, i + 1), pipeline.row(top, i + 2)};
        const bool row_finite[3] = {finite[i % ring_rows], finite[(i + 1) % ring_rows], finite[(i + 2) % ring_rows]};
        squares_row_of<V>(rows, row_finite, job.squares + i * job.out_cols, job.out_cols, largest);
    }
    return largest_lane(largest);
}

template <class V>
float edge_squares(const EdgeMapJob& job) {
    if (job.out_cols < lanes<V>) return edge_squares_wide<float>(job);
    return edge_squares_wide<V>(job);
}

// dst[0 .. count) = sqrt(src[p]) * scale.
template <class V>
void scaled_roots(const float* src, float* dst, std::ptrdiff_t count, float scale) {
    constexpr int L = lanes<V>;
    const V factor = broadcast<V>(scale);
    std::ptrdiff_t p = 0;
    for (; p + L <= count; p += L) store<V>(dst + p, sqrt_lanes(load<V>(src + p)) * factor);
    for (; p < count; ++p) dst[p] = std::sqrt(src[p]) * scale;
}

// One row of the suppression (border rows and columns 0), from scaled rows
// above, row and below.
template <class V>
void suppress_row(const float* above, const float* row, const float* below, float* out, std::ptrdiff_t cols) {
    constexpr int L = lanes<V>;
    if constexpr (L > 1) {
        if (cols - 2 < L) return suppress_row<float>(above, row, below, out, cols);
    }
    out[0] = 0.0f;
    const std::ptrdiff_t last = cols - 1 - L;
    for (std::ptrdiff_t j = 1;; j += L) {
        if (j > last) j = last;
        store<V>(out + j, suppress_lanes<V>(above + j, row + j, below + j));
        if (j == last) break;
    }
    out[cols - 1] = 0.0f;
}

// Labels of one row: kept where v >= high, weak where v >= low, else none.
void label_row(const float* values, std::uint8_t* labels, std::ptrdiff_t cols, float low, float high) {
    for (std::ptrdiff_t j = 0; j < cols; ++j) {
        const float v = values[j];
        labels[j] = v >= high ? label_kept : (v >= low ? label_weak : label_none);
    }
}

// Keeps every weak pixel joined to a kept one through weak pixels; `stack`
// has room for one position per pixel.
class ByteGrowth {
public:
    ByteGrowth(std::uint8_t* labels, std::ptrdiff_t rows, std::ptrdiff_t cols, void* stack)
        : labels_(labels), rows_(rows), cols_(cols), stack_(static_cast<unsigned char*>(stack)) {}

    // Keeps what the kept pixel (i, j) reaches.
    void grow_from(std::ptrdiff_t i, std::ptrdiff_t j) {
        reach(i, j);
        while (top_ > 0) {
            --top_;
            std::uint32_t position;
            std::memcpy(&position, stack_ + top_ * sizeof position, sizeof position);
            const std::ptrdiff_t row = position / static_cast<std::uint32_t>(cols_);
            reach(row, position - row * cols_);
        }
    }

private:
    void reach(std::ptrdiff_t i, std::ptrdiff_t j) {
        const std::ptrdiff_t p = i * cols_ + j;
        if (i > 0 && i < rows_ - 1 && j > 0 && j < cols_ - 1) {
            const std::ptrdiff_t w = cols_;
            const std::ptrdiff_t around[8] = {p - w - 1, p - w, p - w + 1, p - 1, p + 1, p + w - 1, p + w, p + w + 1};
            for (std::ptrdiff_t q : around) keep_if_weak(q);
            return;
        }
        for (std::ptrdiff_t n = i - 1; n <= i + 1; ++n)
            for (std::ptrdiff_t m = j - 1; m <= j + 1; ++m)
                if (n >= 0 && n < rows_ && m >= 0 && m < cols_) keep_if_weak(n * cols_ + m);
    }

    void keep_if_weak(std::ptrdiff_t q) {
        if (labels_[q] != label_weak) return;
        labels_[q] = label_kept;
        const std::uint32_t position = static_cast<std::uint32_t>(q);
        std::memcpy(stack_ + top_ * sizeof position, &position, sizeof position);
        ++top_;
    }

    std::uint8_t* labels_;
    std::ptrdiff_t rows_;
    std::ptrdiff_t cols_;
    unsigned char* stack_;
    std::ptrdiff_t top_ = 0;
};

void hysteresis_bytes(std::uint8_t* labels, std::ptrdiff_t rows, std::ptrdiff_t cols, void* stack) {
    ByteGrowth growth(labels, rows, cols, stack);
    // A pixel kept by the growth and met again here reaches nothing new.
    for (std::ptrdiff_t i = 0; i < rows; ++i)
        for (std::ptrdiff_t j = 0; j < cols; ++j)
            if (labels[i * cols + j] == label_kept) growth.grow_from(i, j);
    const std::ptrdiff_t count = rows * cols;
    for (std::ptrdiff_t p = 0; p < count; ++p) labels[p] = labels[p] == label_kept ? 255 : 0;
}

template <class V>
void edge_labels(const EdgeMapJob& job, float scale) {
    const std::ptrdiff_t rows = job.out_rows;
    const std::ptrdiff_t cols = job.out_cols;
    float* scaled = job.rows;  // 3 rows, by row number modulo 3
    float* suppressed = job.rows + 3 * cols;
    auto scaled_row = [&](std::ptrdiff_t r) { return scaled + (r % 3) * cols; };
    std::ptrdiff_t ready = 0;  // scaled rows made so far
    for (std::ptrdiff_t i = 0; i < rows; ++i) {
        const std::ptrdiff_t needed = i + 2 < rows ? i + 2 : rows;
        for (; ready < needed; ++ready) scaled_roots<V>(job.squares + ready * cols, scaled_row(ready), cols, scale);
        if (i == 0 || i == rows - 1 || cols <= 2) {
            for (std::ptrdiff_t j = 0; j < cols; ++j) suppressed[j] = 0.0f;
        } else {
            suppress_row<V>(scaled_row(i - 1), scaled_row(i), scaled_row(i + 1), suppressed, cols);
        }
        label_row(suppressed, job.labels + i * cols, cols, job.low, job.high);
    }
    hysteresis_bytes(job.labels, rows, cols, job.squares);
}
