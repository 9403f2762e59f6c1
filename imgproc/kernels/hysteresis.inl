// Hysteresis inside its own result, with no other memory of image size:
//   1. row by row, the result receives the labels of the double threshold
//      (255 strong, 50 weak, 0 neither), and as soon as the rows around a
//      row are labelled, its strong pixels mark their weak neighbours as
//      pending;
//   2. growth, right behind the labelling: each pending pixel is kept (255)
//      and marks its own weak neighbours, until none is pending. The
//      pending pixels form a stack threaded through the result itself: a
//      pending pixel holds the position of the next one, tagged with the
//      sign bit, a bit pattern that no label has;
//   3. the weak pixels never reached become 0.
// The kept set does not depend on the order of the growth: it is every
// strong pixel and every weak pixel joined to one by weak pixels.

constexpr std::uint32_t pending_tag = 0x80000000u;
constexpr std::uint32_t stack_end = 0x7fffffffu;  // no pixel has this position: counts are below 2^31

// The growth of the labels. Each target's unit compiles its own copy, so
// the 8-lane path never runs SSE code that would switch the vector state.
class Growth {
public:
    Growth(float* labels, std::ptrdiff_t height, std::ptrdiff_t width)
        : labels_(labels), height_(height), width_(width) {
        std::memcpy(&weak_bits_, &weak_value, sizeof weak_bits_);
    }

    // Marks the weak neighbours of pixel (i, j) as pending. Only labelled
    // rows may be touched: rows i - 1 to i + 1 must be labelled.
    void reach_neighbours(std::ptrdiff_t i, std::ptrdiff_t j) {
        const std::ptrdiff_t w = width_;
        const std::ptrdiff_t position = i * w + j;
        if (i > 0 && i < height_ - 1 && j > 0 && j < w - 1) {
            // Four labels from column j - 1 in the row above and this row,
            // from column j - 2 in the row below: all inside the image.
            const int above = weak_lanes(labels_ + position - w - 1) & 7;
            const int beside = weak_lanes(labels_ + position - 1) & 5;
            const int below = (weak_lanes(labels_ + position + w - 2) >> 1) & 7;
            for (int m = above; m != 0; m &= m - 1) push(position - w - 1 + __builtin_ctz(m));
            for (int m = beside; m != 0; m &= m - 1) push(position - 1 + __builtin_ctz(m));
            for (int m = below; m != 0; m &= m - 1) push(position + w - 1 + __builtin_ctz(m));
            return;
        }
        // On the border: only the neighbours inside the image.
        for (std::ptrdiff_t n = i - 1; n <= i + 1; ++n)
            for (std::ptrdiff_t m = j - 1; m <= j + 1; ++m)
                if (n >= 0 && n < height_ && m >= 0 && m < w && (n != i || m != j) && read(n * w + m) == weak_bits_)
                    push(n * w + m);
    }

    // Keeps pending pixels and whatever they reach, while the growth stays
    // among labelled rows: rows 0 to `labelled` are labelled. A pending pixel
    // of row `labelled` waits (unless it is the last row of the image): its
    // neighbours below are not labelled yet.
    void grow(std::ptrdiff_t labelled) {
        // Nothing is pending below the labelled rows: from here on a pixel
        // is in row `labelled`.
        const std::ptrdiff_t waits_from = labelled == height_ - 1 ? height_ * width_ : labelled * width_;
        while (top_ != stack_end) {
            const std::ptrdiff_t next = top_;
            top_ = read(next) & ~pending_tag;
            if (next >= waits_from) {
                link(next, waiting_);
                waiting_ = static_cast<std::uint32_t>(next);
                continue;
            }
            // Positions are below 2^31: the 32-bit division is the cheaper one.
            const std::ptrdiff_t row = static_cast<std::uint32_t>(next) / static_cast<std::uint32_t>(width_);
            labels_[next] = strong_value;
            reach_neighbours(row, next - row * width_);
        }
    }

    // Puts the waiting pixels back among the pending ones, once the row
    // below them is labelled.
    void release_waiting() {
        while (waiting_ != stack_end) {
            const std::ptrdiff_t next = waiting_;
            waiting_ = read(next) & ~pending_tag;
            push(next);
        }
    }

private:
    std::uint32_t read(std::ptrdiff_t position) const {
        std::uint32_t bits;
        std::memcpy(&bits, labels_ + position, sizeof bits);
        return bits;
    }

    void link(std::ptrdiff_t position, std::uint32_t next) {
        const std::uint32_t tagged = pending_tag | next;
        std::memcpy(labels_ + position, &tagged, sizeof tagged);
    }

    // A pending pixel is never weak again, so it is pushed only once.
    void push(std::ptrdiff_t position) {
        link(position, top_);
        top_ = static_cast<std::uint32_t>(position);
    }

    // Bit k set where lane k of the four labels at p is weak (compared as
    // bits: a pending label is no number to compare).
    int weak_lanes(const float* p) const {
        const __m128i labels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        return _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(labels, _mm_set1_epi32(static_cast<int>(weak_bits_)))));
    }

    float* labels_;
    std::ptrdiff_t height_;
    std::ptrdiff_t width_;
    std::uint32_t weak_bits_;
    std::uint32_t top_ = stack_end;
    std::uint32_t waiting_ = stack_end;
};

// The strong pixels of row i that have a weak neighbour mark their weak
// neighbours; rows i - 1 to i + 1 are labelled. Inside the image a vector
// of pixels is tested at once.
template <class V>
void reach_from_row(Growth& growth, const float* labels, std::ptrdiff_t i, std::ptrdiff_t height,
                    std::ptrdiff_t width) {
    constexpr int L = lanes<V>;
    const float* row = labels + i * width;
    const bool inner_row = i > 0 && i < height - 1;
    std::ptrdiff_t j = 0;
    for (; j + L <= width; j += L) {
        const auto strong = load<V>(row + j) == strong_value;
        if (!inner_row || j == 0 || j + L == width) {
            if (!any(strong)) continue;
            for (std::ptrdiff_t q = j; q < j + L; ++q)
                if (row[q] == strong_value) growth.reach_neighbours(i, q);
            continue;
        }
        const float* above = row - width + j;
        const float* below = row + width + j;
        const auto weak_near = (load<V>(above - 1) == weak_value) | (load<V>(above) == weak_value) |
                               (load<V>(above + 1) == weak_value) | (load<V>(row + j - 1) == weak_value) |
                               (load<V>(row + j + 1) == weak_value) | (load<V>(below - 1) == weak_value) |
                               (load<V>(below) == weak_value) | (load<V>(below + 1) == weak_value);
        // Marking one pixel's neighbours cannot make another pixel a seed.
        const auto seeds = strong & weak_near;
        if (!any(seeds)) continue;
        for (int q = 0; q < L; ++q)
            if (seeds[q]) growth.reach_neighbours(i, j + q);
    }
    for (; j < width; ++j)
        if (row[j] == strong_value) growth.reach_neighbours(i, j);
}

// The strong labels compared as floats above are exact: pending pixels are
// marked only in rows already labelled, and classification never meets one.
template <class V>
void hysteresis_image(const float* in, float* labels, std::ptrdiff_t height, std::ptrdiff_t width, float low,
                      float high) {
    constexpr int L = lanes<V>;
    // The growth follows right behind the labelling, where the rows are
    // still in the cache.
    // Row i - 2 is scanned once row i is labelled, so that what it reaches
    // can be kept at once.
    Growth growth(labels, height, width);
    for (std::ptrdiff_t i = 0; i < height; ++i) {
        classify<V>(in + i * width, labels + i * width, width, low, high);
        growth.release_waiting();
        if (i >= 2) reach_from_row<V>(growth, labels, i - 2, height, width);
        if (i == height - 1)
            for (std::ptrdiff_t last = i > 0 ? i - 1 : 0; last <= i; ++last)
                reach_from_row<V>(growth, labels, last, height, width);
        growth.grow(i);
    }

    const std::ptrdiff_t count = height * width;
    const V none = broadcast<V>(0.0f);
    std::ptrdiff_t p = 0;
    for (; p + L <= count; p += L) {
        const V label = load<V>(labels + p);
        store<V>(labels + p, label == strong_value ? label : none);
    }
    for (; p < count; ++p) labels[p] = labels[p] == strong_value ? strong_value : 0.0f;
}
