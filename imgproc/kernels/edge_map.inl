// The edge map in two streamed passes and the hysteresis on bytes.
//
// Pass 1 pulls rows through a pipeline of levels: level 0 is the input as
// floats (read in place, or converted row by row from 8 or 16 bits, which is
// exact), level k the k-th blur pass. Each level keeps its last ring_rows
// rows in a ring; the blur makes blur_rows rows of level k from blur_rows + 4
// rows of level k - 1 with the correlation blocks of the blur stage, and the
// gradient takes 3 rows of the last level into one row of sums of squares.
// Every level advances in whole blocks of blur_rows rows from row 0 (single
// rows at the end), so a block's input spans at most 2 * blur_rows rows of
// the ring and a block never overwrites a row its consumer still reads.
//
// Pass 2 roots and scales 3 rows of sums at a time, suppresses and
// classifies into rows of bits (candidates and strong pixels), grown by the
// hysteresis as soon as they are labelled, in the used-up sums (8- and
// 16-bit input is labelled from the sums themselves, roots taken only
// where a tie may hang on them: label_bits_on_sums); the map is
// written from the kept bits at the end. Rows narrower than the bit rows
// allow are classified into bytes (none, weak or kept) and grown with a
// stack of pixels; edge_marks stops before the growth.
// Every value is the one the stages compute, by the same operations.

constexpr std::uint8_t label_none = 0;
constexpr std::uint8_t label_weak = 1;
constexpr std::uint8_t label_kept = 255;

constexpr int blur_rows = block_rows<5, true>;
static_assert(ring_rows >= 2 * blur_rows, "a level's ring holds the input of one of its consumer's blocks");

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
            } else if (level.produced + blur_rows <= level.rows) {
                blur_block<blur_rows>(k);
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
    // Finiteness of the rows of the last level, by ring position. Blurred
    // 8- or 16-bit values are finite: each sum is at most 65535 times the
    // sum of the weights.
    const bool integers = job.type != PixelType::f32;
    auto row_is_finite = [&](std::ptrdiff_t r) { return integers || all_finite<V>(pipeline.row(top, r), top_cols); };
    bool finite[ring_rows];
    pipeline.ensure(top, 2);
    for (std::ptrdiff_t r = 0; r < 2; ++r) finite[r] = row_is_finite(r);
    for (std::ptrdiff_t i = 0; i < job.out_rows; ++i) {
        pipeline.ensure(top, i + 3);
        finite[(i + 2) % ring_rows] = row_is_finite(i + 2);
        const float* rows[3] = {pipeline.row(top, i), pipeline.row(top, i + 1), pipeline.row(top, i + 2)};
        const bool row_finite[3] = {finite[i % ring_rows], finite[(i + 1) % ring_rows], finite[(i + 2) % ring_rows]};
        squares_row_of<V>(rows, row_finite, job.squares + i * job.out_cols, job.out_cols, largest,
                          job.word_maxima + i * edge_map_words(job.out_cols));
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

// The label of a value: kept where v >= high, weak where v >= low, else none.
std::uint8_t label_of(float v, float low, float high) {
    return v >= high ? label_kept : (v >= low ? label_weak : label_none);
}

// One label byte per lane of V.
template <class V>
using label_bytes = std::conditional_t<lanes<V> == 1, std::uint8_t, std::conditional_t<lanes<V> == 4, u8x4, u8x8>>;

// label_of each lane, stored as one byte per lane.
template <class V>
void store_labels(std::uint8_t* out, V v, float low, float high) {
    if constexpr (lanes<V> == 1) {
        *out = label_of(v, low, high);
    } else {
        const auto strong = v >= high;
        const auto weak = v >= low;
        const auto label = (strong & label_kept) | (~strong & weak & label_weak);
        store_bytes(out, narrow_to_bytes(label));
    }
}

// The labels of one suppressed row (border columns 0), from scaled rows
// above, row and below; cols >= 3.
template <class V>
void label_row(const float* above, const float* row, const float* below, std::uint8_t* out, std::ptrdiff_t cols,
               float low, float high) {
    constexpr int L = lanes<V>;
    if constexpr (L > 1) {
        if (cols - 2 < L) return label_row<float>(above, row, below, out, cols, low, high);
    }
    const std::uint8_t zero_label = label_of(0.0f, low, high);
    out[0] = out[cols - 1] = zero_label;
    // Where 0 is labelled none, so is every pixel that reaches neither
    // threshold (NaN included), kept or suppressed: a vector without one
    // that reaches the lesser needs no suppression. A NaN threshold is
    // reached by nothing.
    const bool skip_below_least = zero_label == label_none;
    const float least = std::isnan(low) ? high : (std::isnan(high) ? low : (low < high ? low : high));
    // The last vector overlaps the one before it and stores the same labels again.
    const std::ptrdiff_t last = cols - 1 - L;
    for (std::ptrdiff_t j = 1;; j += L) {
        if (j > last) j = last;
        if (skip_below_least && !any(load<V>(row + j) >= least)) {
            store_bytes(out + j, label_bytes<V>{});
        } else {
            store_labels<V>(out + j, suppress_lanes<V>(above + j, row + j, below + j), low, high);
        }
        if (j == last) break;
    }
}

// Pixel positions, 32 bits each, in memory lent by the caller.
class PositionStack {
public:
    explicit PositionStack(void* memory) : base_(static_cast<unsigned char*>(memory)) {}

    bool empty() const { return top_ == 0; }

    void push(std::ptrdiff_t position) {
        const std::uint32_t value = static_cast<std::uint32_t>(position);
        std::memcpy(base_ + top_++ * sizeof value, &value, sizeof value);
    }

    std::ptrdiff_t pop() {
        std::uint32_t position;
        std::memcpy(&position, base_ + --top_ * sizeof position, sizeof position);
        return position;
    }

private:
    unsigned char* base_;
    std::ptrdiff_t top_ = 0;
};

// Keeps every weak pixel joined to a kept one through weak pixels, right
// behind the labelling, while the rows are still in the cache. A pixel is
// reached from a kept neighbour (a seed, or a pixel kept before it) and is
// kept and pushed on a stack; popped, it reaches its own weak neighbours.
// A pixel of the last labelled row waits until the row below it is labelled.
// Every pixel is pushed once at most: the stack has room for one position
// per labelled pixel, the waiting list for one row.
//
// The loops work on local copies of the stacks and the sizes: a label byte
// stored may alias any member, which would be read again after each store.
class ByteGrowth {
public:
    // `border_label`: the label of the border rows and columns, where the
    // suppression leaves 0.
    ByteGrowth(std::uint8_t* labels, std::ptrdiff_t rows, std::ptrdiff_t cols, void* stack, void* waiting,
               std::uint8_t border_label)
        : labels_(labels),
          rows_(rows),
          cols_(cols),
          stack_(stack),
          waiting_(waiting),
          border_weak_(border_label == label_weak) {}

    // Makes the kept pixel (i, j) reach its weak neighbours; rows i - 1 to
    // i + 1 are labelled.
    void seed(std::ptrdiff_t i, std::ptrdiff_t j) { reach(stack_, i, j); }

    // Pushes position first + k for each bit k of `bits`, pixels just kept.
    void push_each(std::ptrdiff_t first, std::uint32_t bits) {
        PositionStack stack = stack_;
        for (; bits != 0; bits &= bits - 1) stack.push(first + __builtin_ctz(bits));
        stack_ = stack;
    }

    bool border_weak() const { return border_weak_; }

    // Grows until nothing is pushed; the pixels from position `waits_from`
    // on (the last labelled row, unless it is the image's last) wait.
    void grow(std::ptrdiff_t waits_from) {
        PositionStack stack = stack_;
        PositionStack waiting = waiting_;
        std::uint8_t* const labels = labels_;
        const std::ptrdiff_t cols = cols_;
        const bool border_weak = border_weak_;
        while (!stack.empty()) {
            const std::ptrdiff_t position = stack.pop();
            if (position >= waits_from) {
                waiting.push(position);
            } else if (!border_weak) {
                // No border pixel is weak, so every pixel pushed is inside.
                reach_inside(labels, cols, stack, position);
            } else {
                const std::ptrdiff_t row = static_cast<std::uint32_t>(position) / static_cast<std::uint32_t>(cols);
                reach(stack, row, position - row * cols);
            }
        }
        stack_ = stack;
        waiting_ = waiting;
    }

    // Puts the waiting pixels back on the stack, once the row below them is labelled.
    void release_waiting() {
        PositionStack stack = stack_;
        PositionStack waiting = waiting_;
        while (!waiting.empty()) stack.push(waiting.pop());
        stack_ = stack;
        waiting_ = waiting;
    }

private:
    void reach(PositionStack& stack, std::ptrdiff_t i, std::ptrdiff_t j) const {
        if (i > 0 && i < rows_ - 1 && j > 0 && j < cols_ - 1) return reach_inside(labels_, cols_, stack, i * cols_ + j);
        for (std::ptrdiff_t n = i - 1; n <= i + 1; ++n)
            for (std::ptrdiff_t m = j - 1; m <= j + 1; ++m)
                if (n >= 0 && n < rows_ && m >= 0 && m < cols_) keep_if_weak(labels_, stack, n * cols_ + m);
    }

    // The same for a pixel p off the border of rows `cols` wide. The eight
    // neighbours are tested byte by byte: a wider load over a label just
    // written would wait for the store.
    static void reach_inside(std::uint8_t* labels, std::ptrdiff_t cols, PositionStack& stack, std::ptrdiff_t p) {
        const std::ptrdiff_t w = cols;
        const std::ptrdiff_t around[8] = {-w - 1, -w, -w + 1, -1, 1, w - 1, w, w + 1};
        unsigned weak = 0;
        for (int k = 0; k < 8; ++k) weak |= static_cast<unsigned>(labels[p + around[k]] == label_weak) << k;
        for (; weak != 0; weak &= weak - 1) keep_weak(labels, stack, p + around[__builtin_ctz(weak)]);
    }

    static void keep_if_weak(std::uint8_t* labels, PositionStack& stack, std::ptrdiff_t q) {
        if (labels[q] == label_weak) keep_weak(labels, stack, q);
    }

    static void keep_weak(std::uint8_t* labels, PositionStack& stack, std::ptrdiff_t q) {
        labels[q] = label_kept;
        stack.push(q);
    }

    std::uint8_t* labels_;
    std::ptrdiff_t rows_;
    std::ptrdiff_t cols_;
    PositionStack stack_;
    PositionStack waiting_;
    bool border_weak_;
};

// Seeds the growth from the kept pixels of row i: their weak neighbours
// are kept and pushed; rows i - 1 to i + 1 are labelled. Inside the image a
// vector of bytes of rows i - 1 to i + 1 is reached at once: the weak bytes
// beside a kept byte of row i (a kept byte spread by one to each side).
template <class V>
void seed_row(ByteGrowth& growth, std::uint8_t* labels, std::ptrdiff_t i, std::ptrdiff_t rows, std::ptrdiff_t cols) {
    using B = byte_vector<V>;
    constexpr std::ptrdiff_t width = sizeof(B);
    std::uint8_t* row = labels + i * cols;
    if (i == 0 || i == rows - 1 || cols - 2 < width) {
        for (std::ptrdiff_t j = 0; j < cols; ++j)
            if (row[j] == label_kept) growth.seed(i, j);
        return;
    }
    // The inner columns 1 .. cols - 2 as targets; the last vector overlaps
    // the one before it, and reaching twice keeps and pushes nothing more.
    const std::ptrdiff_t last = cols - 1 - width;
    for (std::ptrdiff_t j = 1;; j += width) {
        if (j > last) j = last;
        const auto near_kept = (load_bytes<B>(row + j - 1) == label_kept) | (load_bytes<B>(row + j) == label_kept) |
                               (load_bytes<B>(row + j + 1) == label_kept);
        if (any(near_kept)) {
            for (std::ptrdiff_t n = i - 1; n <= i + 1; ++n) {
                std::uint8_t* target = labels + n * cols + j;
                const B bytes = load_bytes<B>(target);
                const auto reached = near_kept & (bytes == label_weak);
                if (!any(reached)) continue;
                store_bytes(target, bytes | reinterpret_cast<B>(reached));  // label_weak | 0xff == label_kept
                growth.push_each(n * cols + j, byte_mask(reached));
            }
        }
        if (j == last) break;
    }
    // The border columns are targets only where they are weak.
    if (growth.border_weak())
        for (const std::ptrdiff_t j : {std::ptrdiff_t{0}, std::ptrdiff_t{1}, cols - 2, cols - 1})
            if (row[j] == label_kept) growth.seed(i, j);
}

// Bit k set where lane k of a comparison of lanes of V is true.
template <class M>
std::uint32_t lane_bits(M mask) {
    if constexpr (sizeof(M) == sizeof(bool)) {
        return mask ? 1u : 0u;
    } else if constexpr (sizeof(M) == 16) {
        return static_cast<std::uint32_t>(_mm_movemask_ps(reinterpret_cast<__m128>(mask)));
    } else {
        static_assert(sizeof(M) == 32);
        return static_cast<std::uint32_t>(_mm256_movemask_ps(reinterpret_cast<__m256>(mask)));
    }
}

// The bit rows of a row labelled `label` throughout (the border rows).
inline void label_bits_all(bit_word* candidates, bit_word* strong, std::ptrdiff_t cols, std::uint8_t label) {
    const std::ptrdiff_t words = BitGrowth::words_of(cols);
    for (std::ptrdiff_t x = 0; x < words; ++x) {
        const std::ptrdiff_t left = cols - 64 * x;
        const bit_word all = left >= 64 ? ~bit_word{0} : (bit_word{1} << left) - 1;
        candidates[x] = label != label_none ? all : 0;
        strong[x] = label == label_kept ? all : 0;
    }
}

// The candidate (weak or kept) and strong bits of a vector of pixels.
struct LaneBits {
    bit_word candidates;
    bit_word strong;
};

// The bit rows of the inner columns 1 .. cols - 2 of one row, from
// `label(j)`, the bits of the vector of pixels j .. j + lanes - 1; the
// words x with hot[x] == 0 (where `hot` is given) are none without a call.
// Each word gathers its vectors in registers; a last vector overlapping the
// one before it (or reaching into the word before) sets the same bits again.
template <int L, class Label>
void label_words(bit_word* candidates, bit_word* strong, std::ptrdiff_t cols, const std::uint8_t* hot, Label&& label) {
    const std::ptrdiff_t words = BitGrowth::words_of(cols);
    for (std::ptrdiff_t x = 0; x < words; ++x) {
        if (hot != nullptr && hot[x] == 0) {
            candidates[x] = strong[x] = 0;
            continue;
        }
        // The inner columns of the word, from s to e (excluded).
        const std::ptrdiff_t c0 = 64 * x;
        const std::ptrdiff_t s = c0 > 1 ? c0 : 1;
        const std::ptrdiff_t e = c0 + 64 < cols - 1 ? c0 + 64 : cols - 1;
        bit_word reached = 0;
        bit_word kept = 0;
        auto put = [&](std::ptrdiff_t j) {
            const LaneBits bits = label(j);
            const std::ptrdiff_t offset = j - c0;
            if (offset >= 0) {
                reached |= bits.candidates << offset;
                kept |= bits.strong << offset;
            } else {
                reached |= bits.candidates >> -offset;
                kept |= bits.strong >> -offset;
            }
        };
        std::ptrdiff_t j = s;
        for (; j + L <= e; j += L) put(j);
        if (j < e) put(e - L);
        candidates[x] = reached;
        strong[x] = kept;
    }
}

// The label bits of the scaled magnitudes v at above + j, row + j, below + j,
// suppressed and classified.
template <class V>
LaneBits suppressed_bits(const float* above, const float* row, const float* below, V lows, V highs) {
    const V v = suppress_lanes<V>(above, row, below);
    const bit_word k = lane_bits(v >= highs);
    return {lane_bits(v >= lows) | k, k};
}

// label_row as bit rows: the candidates (weak or kept) and the strong
// (kept) pixels of one suppressed row; cols >= 3. Where `hot` is given,
// the words x with hot[x] == 0 are none: none of their pixels reaches the
// lesser threshold, and 0 is labelled none. Those words read no roots; the
// others read the roots of their own and the next columns only.
template <class V>
void label_bits(const float* above, const float* row, const float* below, bit_word* candidates, bit_word* strong,
                std::ptrdiff_t cols, float low, float high, const std::uint8_t* hot) {
    constexpr int L = lanes<V>;
    if constexpr (L > 1) {
        if (cols - 2 < L) return label_bits<float>(above, row, below, candidates, strong, cols, low, high, hot);
    }
    const V lows = broadcast<V>(low);
    const V highs = broadcast<V>(high);
    label_words<L>(candidates, strong, cols, hot,
                   [&](std::ptrdiff_t j) { return suppressed_bits<V>(above + j, row + j, below + j, lows, highs); });
    const std::uint8_t zero_label = label_of(0.0f, low, high);
    if (zero_label != label_none)
        for (const std::ptrdiff_t j : {std::ptrdiff_t{0}, cols - 1}) {
            candidates[j / 64] |= bit_word{1} << (j % 64);
            if (zero_label == label_kept) strong[j / 64] |= bit_word{1} << (j % 64);
        }
}

// The labelling on the sums of squares themselves, without their roots.
//
// A pixel's scaled magnitude v(a) = sqrt(a) * scale (root and product each
// rounded) never decreases as its sum of squares a grows. So, for a scale
// > 0 and finite sums:
//   - v(a) reaches a threshold t exactly when a >= least_square(scale, t);
//   - v(a) >= v(b) whenever a >= b;
//   - v(a) < v(b) whenever b lies more than tie_margin floats above a and
//     v(a) >= min_label_magnitude. Proof: each step to the next float
//     grows a value by at least 2^-24 of it (below the normal range too),
//     so b >= a * (1 + 2^-18) and sqrt(b) >= sqrt(a) * (1 + 0.99 * 2^-19).
//     The roots and the products are normal, so each rounding moves a value
//     by at most 2^-24 of it: v(b) / v(a) >= (1 + 0.99 * 2^-19) *
//     ((1 - 2^-24) / (1 + 2^-24))^2 > (1 + 0.99 * 2^-19) * (1 - 2^-22) > 1.
// Only pixels whose v reaches the lesser threshold ("hot" pixels, v at
// least min_label_magnitude) can be weak or kept, and a hot pixel survives
// the suppression when, on one line, v(a) >= v of both neighbours, that is
// v(a) >= v(the greater neighbour sum). That holds when a >= that sum and
// fails when that sum exceeds a by more than tie_margin floats; a vector
// where some hot pixel's survival rests on a sum in between takes the roots
// and suppresses them as the stage does.
constexpr std::int32_t tie_margin = 64;
constexpr float min_label_magnitude = 0x1p-100f;

typedef std::int32_t i32x4 __attribute__((vector_size(16)));
typedef std::int32_t i32x8 __attribute__((vector_size(32)));
template <class V>
using int_lanes = std::conditional_t<lanes<V> == 8, i32x8, i32x4>;

// Each sum moved tie_margin floats up (sums finite and >= 0, far below the
// largest float).
template <class V>
V above_margin(V sums) {
    return reinterpret_cast<V>(reinterpret_cast<int_lanes<V>>(sums) + tie_margin);
}

// Sum-of-squares thresholds and what the roots need where they are taken.
struct SumThresholds {
    float least_sum;  // the least sum whose v reaches the lesser threshold
    float high_sum;   // the least sum whose v reaches `high` (NaN: none)
    float scale;
    float low;
    float high;
};

// sum_bits where a tie may hang on the roots: the scaled magnitudes of the
// window, suppressed as the stage does. Rare, kept out of the loop.
template <class V>
[[gnu::noinline, gnu::cold]] LaneBits tie_bits(const float* above, const float* row, const float* below,
                                               const SumThresholds& t) {
    constexpr int L = lanes<V>;
    float scaled[3][L + 2];
    const float* sums[3] = {above - 1, row - 1, below - 1};
    for (int r = 0; r < 3; ++r)
        for (int q = 0; q < L + 2; ++q) scaled[r][q] = std::sqrt(sums[r][q]) * t.scale;
    return suppressed_bits<V>(scaled[0] + 1, scaled[1] + 1, scaled[2] + 1, broadcast<V>(t.low), broadcast<V>(t.high));
}

// The greater of two sums, lane by lane (no NaN among them).
template <class V>
V greater(V p, V q) {
    return p > q ? p : q;
}

// Whether x is at least the greater neighbour of one of the four lines.
template <class V>
auto survives(V x, V horizontal, V vertical, V main_diagonal, V anti_diagonal) {
    return (x >= horizontal) | (x >= vertical) | (x >= main_diagonal) | (x >= anti_diagonal);
}

// The label bits of the pixels row[0 .. lanes) from the sums of squares
// (see above), the roots taken only where a tie may hang on them.
template <class V>
LaneBits sum_bits(const float* above, const float* row, const float* below, const SumThresholds& t) {
    const V a = load<V>(row);
    const auto hot = a >= broadcast<V>(t.least_sum);
    const V horizontal = greater(load<V>(row - 1), load<V>(row + 1));
    const V vertical = greater(load<V>(above), load<V>(below));
    const V main_diagonal = greater(load<V>(above - 1), load<V>(below + 1));
    const V anti_diagonal = greater(load<V>(above + 1), load<V>(below - 1));
    const auto sure = survives(a, horizontal, vertical, main_diagonal, anti_diagonal);
    const auto near = survives(above_margin(a), horizontal, vertical, main_diagonal, anti_diagonal);
    if (any((sure ^ near) & hot)) return tie_bits<V>(above, row, below, t);
    const auto labelled = sure & hot;
    return {lane_bits(labelled), lane_bits(labelled & (a >= broadcast<V>(t.high_sum)))};
}

// label_bits from the sums of squares of rows above, row and below, for
// finite sums, a scale > 0 and 0 labelled none; cols - 2 >= lanes.
template <class V>
void label_bits_on_sums(const float* above, const float* row, const float* below, bit_word* candidates,
                        bit_word* strong, std::ptrdiff_t cols, const SumThresholds& thresholds,
                        const std::uint8_t* hot) {
    label_words<lanes<V>>(candidates, strong, cols, hot,
                          [&](std::ptrdiff_t j) { return sum_bits<V>(above + j, row + j, below + j, thresholds); });
}

// The least sum of squares whose root times `scale` (> 0) reaches `least`,
// NaN when none does. The root and the product never decrease as the sum
// grows, so a sum reaches `least` exactly when it is >= this one: the
// search runs over the bit patterns of 0 to infinity, ordered as the values.
inline float least_square(float scale, float least) {
    auto reaches = [&](std::uint32_t bits) {
        float square;
        std::memcpy(&square, &bits, sizeof square);
        return std::sqrt(square) * scale >= least;
    };
    constexpr std::uint32_t infinity_bits = 0x7f800000u;
    if (!reaches(infinity_bits)) return std::numeric_limits<float>::quiet_NaN();
    std::uint32_t below = 0;  // does not reach, unless 0 does
    std::uint32_t at = infinity_bits;
    if (reaches(below)) at = below;
    while (at - below > 1) {
        const std::uint32_t middle = below + (at - below) / 2;
        (reaches(middle) ? at : below) = middle;
    }
    float square;
    std::memcpy(&square, &at, sizeof square);
    return square;
}

// The kept labels become 255, all others 0.
template <class V>
void finish_labels(std::uint8_t* labels, std::ptrdiff_t count) {
    using B = byte_vector<V>;
    std::ptrdiff_t p = 0;
    for (; p + static_cast<std::ptrdiff_t>(sizeof(B)) <= count; p += sizeof(B))
        store_bytes(labels + p, load_bytes<B>(labels + p) == label_kept ? B{} + label_kept : B{});
    for (; p < count; ++p) labels[p] = labels[p] == label_kept ? 255 : 0;
}

// Pass 2's labelling: the roots of the sums times `scale`, suppressed and
// classified into job.labels row by row; after_row(i) runs as soon as row i
// is labelled, while rows i + 1 and on are not (nor their sums read).
template <class V, class AfterRow>
void label_rows(const EdgeMapJob& job, float scale, AfterRow&& after_row) {
    const std::ptrdiff_t rows = job.out_rows;
    const std::ptrdiff_t cols = job.out_cols;
    float* scaled = job.rows;  // 3 rows, by row number modulo 3
    auto scaled_row = [&](std::ptrdiff_t r) { return scaled + (r % 3) * cols; };
    const std::uint8_t border_label = label_of(0.0f, job.low, job.high);
    std::ptrdiff_t ready = 0;  // scaled rows made so far
    for (std::ptrdiff_t i = 0; i < rows; ++i) {
        const std::ptrdiff_t needed = i + 2 < rows ? i + 2 : rows;
        for (; ready < needed; ++ready) scaled_roots<V>(job.squares + ready * cols, scaled_row(ready), cols, scale);
        std::uint8_t* labels = job.labels + i * cols;
        if (i == 0 || i == rows - 1 || cols <= 2) {
            std::memset(labels, border_label, static_cast<std::size_t>(cols));
        } else {
            label_row<V>(scaled_row(i - 1), scaled_row(i), scaled_row(i + 1), labels, cols, job.low, job.high);
        }
        after_row(i);
    }
}

// 64 bytes, 255 for each set bit of `bits` from bit 0, else 0, a vector
// of bytes at a time: byte k takes a copy of byte k / 8 of the vector's
// bits and keeps bit k % 8 of it.
template <class V>
void expand_word(bit_word bits, std::uint8_t* out) {
    using B = byte_vector<V>;
    constexpr int n = sizeof(B);
    B bit_of_byte;
    for (int k = 0; k < n; ++k) bit_of_byte[k] = static_cast<std::uint8_t>(1u << (k % 8));
    for (int c = 0; c < 64 / n; ++c, bits >>= n) {
        B copies;
        if constexpr (n == 32) {
            const __m256i byte_index = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,  //
                                                        2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
            const __m256i word = _mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(bits)));
            copies = reinterpret_cast<B>(_mm256_shuffle_epi8(word, byte_index));
        } else {
            __m128i v = _mm_cvtsi32_si128(static_cast<int>(bits & 0xffff));
            v = _mm_unpacklo_epi8(v, v);
            v = _mm_unpacklo_epi16(v, v);
            copies = reinterpret_cast<B>(_mm_unpacklo_epi32(v, v));
        }
        store_bytes(out + c * n, reinterpret_cast<B>((copies & bit_of_byte) == bit_of_byte));
    }
}

// Pass 2 on bytes, for rows too narrow for the bit rows. The growth's
// stack lives in the sums of squares already read: when row i is labelled,
// rows 0 to i + 1 of them are (or all), room for the pixels of rows 0 to i.
template <class V>
void edge_labels_bytes(const EdgeMapJob& job, float scale) {
    const std::ptrdiff_t rows = job.out_rows;
    const std::ptrdiff_t cols = job.out_cols;
    ByteGrowth growth(job.labels, rows, cols, job.squares, job.rows + 3 * cols, label_of(0.0f, job.low, job.high));
    label_rows<V>(job, scale, [&](std::ptrdiff_t i) {
        growth.release_waiting();
        if (i > 0) seed_row<V>(growth, job.labels, i - 1, rows, cols);
        const bool last = i == rows - 1;
        if (last) seed_row<V>(growth, job.labels, i, rows, cols);
        growth.grow(last ? rows * cols : i * cols);
    });
    finish_labels<V>(job.labels, rows * cols);
}

// Pass 2: the labelling into bit rows, each grown as soon as it is
// labelled, then the map written from the kept bits. Where 0 is labelled
// none, the words of 64 columns whose sums of squares all stay below the
// least one that reaches the lesser threshold ("cold" words) are none, and
// the roots are taken only in the words next to a hot one, in the rows
// around it: no other root is read.
template <class V>
void edge_labels(const EdgeMapJob& job, float scale) {
    const std::ptrdiff_t rows = job.out_rows;
    const std::ptrdiff_t cols = job.out_cols;
    if (!BitGrowth::fits(cols)) return edge_labels_bytes<V>(job, scale);
    const std::ptrdiff_t words = BitGrowth::words_of(cols);
    float* scaled = job.rows;  // 3 rows, by row number modulo 3
    auto scaled_row = [&](std::ptrdiff_t r) { return scaled + (r % 3) * cols; };
    // After the scaled rows, on an 8-byte boundary: the growth's own words,
    // then whether each word is hot, for 4 rows by row number modulo 4.
    bit_word* const scratch = reinterpret_cast<bit_word*>(job.rows + ((3 * cols + 1) & ~std::ptrdiff_t{1}));
    std::uint8_t* const hot = reinterpret_cast<std::uint8_t*>(scratch + 2 * words);
    auto hot_row = [&](std::ptrdiff_t r) { return hot + (r % 4) * words; };
    BitGrowth growth(job.squares, scratch, rows, cols);
    const std::uint8_t border_label = label_of(0.0f, job.low, job.high);
    const float least = std::isnan(job.low) ? job.high : (std::isnan(job.high) ? job.low : std::min(job.low, job.high));
    const bool cold_words = border_label == label_none && scale > 0;
    const float threshold = cold_words ? least_square(scale, least) : 0.0f;
    std::ptrdiff_t hot_ready = 0;  // rows whose hot words are known
    auto find_hot = [&](std::ptrdiff_t r) {
        const float* maxima = job.word_maxima + r * words;
        std::uint8_t* h = hot_row(r);
        for (std::ptrdiff_t x = 0; x < words; ++x) h[x] = maxima[x] >= threshold;
    };
    // Row r's roots, where rows r - 1 to r + 1 have a hot word at most one word away.
    auto take_roots = [&](std::ptrdiff_t r) {
        const float* squares = job.squares + r * cols;
        float* out = scaled_row(r);
        if (!cold_words) return scaled_roots<V>(squares, out, cols, scale);
        const std::uint8_t* around[3] = {r > 0 ? hot_row(r - 1) : nullptr, hot_row(r),
                                         r + 1 < rows ? hot_row(r + 1) : nullptr};
        auto hot_near = [&](std::ptrdiff_t x) {
            std::uint8_t seen = 0;
            for (const std::uint8_t* h : around)
                if (h != nullptr) seen |= h[x];
            return seen;
        };
        std::uint8_t before = 0;
        std::uint8_t here = hot_near(0);
        for (std::ptrdiff_t x = 0; x < words; ++x) {
            const std::uint8_t after = x + 1 < words ? hot_near(x + 1) : 0;
            if ((before | here | after) != 0)
                scaled_roots<V>(squares + 64 * x, out + 64 * x, std::min<std::ptrdiff_t>(64, cols - 64 * x), scale);
            before = here;
            here = after;
        }
    };
    // On 8- and 16-bit input every sum is finite: the labels come from the
    // sums themselves (label_bits_on_sums), read in place, but for the rows
    // that the bit rows written by the time of their last reading (rows 0
    // to r + 1, by the labelling of row r + 1) reach into: those are copied
    // into the rows of roots first.
    const bool on_sums = cold_words && job.type != PixelType::f32 && least >= min_label_magnitude && lanes<V> > 1 &&
                         cols - 2 >= lanes<V>;
    const SumThresholds sum_thresholds{threshold, on_sums ? least_square(scale, job.high) : 0.0f, scale, job.low,
                                       job.high};
    const std::ptrdiff_t bit_row_bytes = BitGrowth::row_words(cols) * 8;
    auto copied = [&](std::ptrdiff_t r) {
        return (r + 2) * bit_row_bytes > r * cols * static_cast<std::ptrdiff_t>(sizeof(float));
    };
    auto sums_row = [&](std::ptrdiff_t r) -> const float* {
        return copied(r) ? scaled_row(r) : job.squares + r * cols;
    };
    std::ptrdiff_t ready = 0;  // rows whose roots are taken (or sums copied)
    for (std::ptrdiff_t i = 0; i < rows; ++i) {
        const std::ptrdiff_t needed = i + 2 < rows ? i + 2 : rows;
        for (; ready < needed; ++ready) {
            if (cold_words)
                for (; hot_ready < std::min(ready + 2, rows); ++hot_ready) find_hot(hot_ready);
            if (!on_sums) {
                take_roots(ready);
            } else if (copied(ready)) {
                std::memcpy(scaled_row(ready), job.squares + ready * cols,
                            static_cast<std::size_t>(cols) * sizeof(float));
            }
        }
        if (i == 0 || i == rows - 1) {
            label_bits_all(growth.candidates(i), growth.strong(), cols, border_label);
        } else if (on_sums) {
            label_bits_on_sums<V>(sums_row(i - 1), sums_row(i), sums_row(i + 1), growth.candidates(i), growth.strong(),
                                  cols, sum_thresholds, hot_row(i));
        } else {
            label_bits<V>(scaled_row(i - 1), scaled_row(i), scaled_row(i + 1), growth.candidates(i), growth.strong(),
                          cols, job.low, job.high, cold_words ? hot_row(i) : nullptr);
        }
        growth.add_row(i);
    }
    growth.write_bytes(job.labels, cols, expand_word<V>);
}

// Pass 2 without the hysteresis: the labels none, weak and kept as
// classified, for maps whose hysteresis joins pieces computed apart.
template <class V>
void edge_marks(const EdgeMapJob& job, float scale) {
    label_rows<V>(job, scale, [](std::ptrdiff_t) {});
}
