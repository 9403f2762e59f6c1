// The hysteresis on rows of bits, 64 pixels a word (bit k of word w is
// column 64 w + k), right behind the labelling. Each labelled row has its
// candidates (weak or strong) and its kept pixels. Within a row, 8-connected
// pixels are runs of candidates, so the kept set of a row is always whole
// runs: a run is kept at once with carries (upwards) and doubling shifts
// (downwards). Between rows, the kept pixels of one row, spread by a column
// to each side, reach the candidates of the rows above and below. A row
// whose kept set grew (in a range of words) is put on a stack linked through
// the rows, and reaches its neighbours when popped, so a path that turns back
// up is followed row by row as far as it goes.
//
// The rows live in the sums of squares already read: row r takes
// row_words(cols) words, no more than the 4 * cols bytes of a row of sums, and
// is written once sums row r is read. Integer code only, the same on every
// target; it needs <cstddef>, <cstdint>, <cstring> and edge_map_words
// (table.hpp).
typedef std::uint64_t bit_word __attribute__((may_alias));

class BitGrowth {
public:
    // The words of the bit rows of one image row: candidates, kept, the
    // range of words grown since the row was last popped, and the link of the stack.
    static constexpr std::ptrdiff_t row_words(std::ptrdiff_t cols) { return 2 * words_of(cols) + 2; }
    static constexpr std::ptrdiff_t words_of(std::ptrdiff_t cols) { return edge_map_words(cols); }
    // Whether a bit row fits in a row of sums.
    static constexpr bool fits(std::ptrdiff_t cols) { return row_words(cols) * 8 <= 4 * cols; }

    // `memory`: the bit rows; `scratch`: 2 * words_of(cols) words.
    BitGrowth(void* memory, bit_word* scratch, std::ptrdiff_t rows, std::ptrdiff_t cols)
        : memory_(static_cast<bit_word*>(memory)),
          seeds_(scratch),
          runs_(scratch + words_of(cols)),
          rows_(rows),
          words_(words_of(cols)),
          stride_(row_words(cols)) {}

    std::ptrdiff_t words() const { return words_; }
    bit_word* candidates(std::ptrdiff_t r) const { return memory_ + r * stride_; }
    bit_word* kept(std::ptrdiff_t r) const { return memory_ + r * stride_ + words_; }
    // The strong pixels of the row being labelled.
    bit_word* strong() const { return seeds_; }

    // Row i has its candidates, and its strong pixels in strong(): keeps the
    // runs of row i joined to a strong pixel or to a kept pixel of row i - 1,
    // and grows from them through rows 0 to i.
    void add_row(std::ptrdiff_t i) {
        bit_word* const kept_row = kept(i);
        bit_word* const header = kept_row + words_;
        header[0] = empty_range;
        header[1] = not_stacked;
        const bit_word* const cand = candidates(i);
        bit_word any = 0;
        if (i > 0) {
            const bit_word* const above = kept(i - 1);
            for (std::ptrdiff_t x = 0; x < words_; ++x) {
                seeds_[x] = (seeds_[x] | spread(above, x)) & cand[x];
                kept_row[x] = 0;
                any |= seeds_[x];
            }
        } else {
            for (std::ptrdiff_t x = 0; x < words_; ++x) {
                kept_row[x] = 0;
                any |= seeds_[x];
            }
        }
        if (any == 0) return;
        std::ptrdiff_t first = 0;
        while (seeds_[first] == 0) ++first;
        std::ptrdiff_t last = words_ - 1;
        while (seeds_[last] == 0) --last;
        std::ptrdiff_t top = top_stacked_;
        keep_runs(i, first, last, top);
        // Rows below i are not labelled: the rows stacked reach rows 0 to i.
        while (top != stack_end) {
            const std::ptrdiff_t r = top;
            bit_word* const h = kept(r) + words_;
            top = static_cast<std::ptrdiff_t>(h[1]) - 1;
            h[1] = not_stacked;
            const std::ptrdiff_t lo = static_cast<std::uint32_t>(h[0]);
            const std::ptrdiff_t hi = static_cast<std::ptrdiff_t>(h[0] >> 32);
            h[0] = empty_range;
            if (r > 0) reach(r, r - 1, lo, hi, top);
            if (r < i) reach(r, r + 1, lo, hi, top);
        }
        top_stacked_ = top;
    }

    // 64 bytes, 255 for each set bit of a word from bit 0, else 0.
    struct WholeWord {
        void operator()(bit_word bits, std::uint8_t* out) const { expand(bits, out, 64); }
    };

    // The kept pixels as bytes, 255 or 0, in rows of `cols` bytes; whole
    // words through `whole_word`.
    template <class Expand = WholeWord>
    void write_bytes(std::uint8_t* out, std::ptrdiff_t cols, Expand whole_word = {}) const {
        for (std::ptrdiff_t r = 0; r < rows_; ++r) {
            const bit_word* const k = kept(r);
            std::uint8_t* const row = out + r * cols;
            const std::ptrdiff_t whole = cols / 64;
            for (std::ptrdiff_t x = 0; x < whole; ++x) whole_word(k[x], row + 64 * x);
            if (whole < words_) expand(k[whole], row + 64 * whole, cols - 64 * whole);
        }
    }

private:
    static constexpr bit_word empty_range = 0xffffffffu;   // lo > hi
    static constexpr bit_word not_stacked = ~bit_word{0};  // the link of a stacked row is the next one + 1
    static constexpr std::ptrdiff_t stack_end = -1;

    // Word x of the kept row k spread by a column to each side.
    bit_word spread(const bit_word* k, std::ptrdiff_t x) const {
        bit_word s = k[x] | (k[x] << 1) | (k[x] >> 1);
        if (x > 0) s |= k[x - 1] >> 63;
        if (x + 1 < words_) s |= k[x + 1] << 63;
        return s;
    }

    // Row r grew in words lo .. hi: its kept pixels reach the candidates of row n.
    void reach(std::ptrdiff_t r, std::ptrdiff_t n, std::ptrdiff_t lo, std::ptrdiff_t hi, std::ptrdiff_t& top) {
        const bit_word* const from = kept(r);
        const bit_word* const cand = candidates(n);
        const bit_word* const k = kept(n);
        const std::ptrdiff_t a = lo > 0 ? lo - 1 : 0;
        const std::ptrdiff_t b = hi + 1 < words_ ? hi + 1 : words_ - 1;
        std::ptrdiff_t first = -1;
        std::ptrdiff_t last = -1;
        for (std::ptrdiff_t x = a; x <= b; ++x) {
            const bit_word s = spread(from, x) & cand[x] & ~k[x];
            seeds_[x] = s;
            if (s != 0) {
                if (first < 0) first = x;
                last = x;
            }
        }
        if (first >= 0) keep_runs(n, first, last, top);
    }

    // Keeps the runs of candidates of row r holding a bit of seeds_[first ..
    // last] (candidates not kept yet, the first and last words not 0), and
    // stacks row r with the words that grew.
    void keep_runs(std::ptrdiff_t r, std::ptrdiff_t first, std::ptrdiff_t last, std::ptrdiff_t& top) {
        const bit_word* const cand = candidates(r);
        bit_word* const k = kept(r);
        // Upwards: from the lowest seed of a run to its top, carried on
        // into the next word while the run goes on.
        bit_word carry = 0;
        std::ptrdiff_t x = first;
        for (; x <= last || (carry != 0 && x < words_); ++x) {
            const bit_word c = cand[x];
            const bit_word s = (x <= last ? seeds_[x] : 0) | (carry & c);
            if (s == 0) {
                runs_[x] = carry = 0;
                continue;
            }
            const bit_word up = (((c + s) ^ c) & c) | s;
            runs_[x] = up;
            carry = up >> 63;
        }
        const std::ptrdiff_t up_to = x - 1;
        // Downwards: each run down to its bottom, on into the word below.
        carry = 0;
        std::ptrdiff_t grown_lo = up_to;
        for (x = up_to; x >= first || (carry != 0 && x >= 0); --x) {
            const bit_word c = cand[x];
            const bit_word from = (x >= first ? runs_[x] : 0) | ((carry << 63) & c);
            grown_lo = x;
            if (from == 0) {  // most words of a row hold no run
                carry = 0;
                continue;
            }
            const bit_word run = fill_down(c, from);
            k[x] |= run;
            carry = run & 1;
        }
        bit_word* const h = k + words_;
        const std::ptrdiff_t lo = static_cast<std::uint32_t>(h[0]);
        const std::ptrdiff_t hi = static_cast<std::ptrdiff_t>(h[0] >> 32);
        const std::ptrdiff_t new_lo = h[0] == empty_range || grown_lo < lo ? grown_lo : lo;
        const std::ptrdiff_t new_hi = h[0] == empty_range || up_to > hi ? up_to : hi;
        h[0] = static_cast<bit_word>(new_lo) | (static_cast<bit_word>(new_hi) << 32);
        if (h[1] == not_stacked) {
            h[1] = static_cast<bit_word>(top + 1);
            top = r;
        }
    }

    // The bits of `seeds` (within c) spread down through c to the bottom of their runs.
    static bit_word fill_down(bit_word c, bit_word seeds) {
        bit_word g = seeds | (c & (seeds >> 1));
        bit_word p = c & (c >> 1);
        g |= p & (g >> 2);
        p &= p >> 2;
        g |= p & (g >> 4);
        p &= p >> 4;
        g |= p & (g >> 8);
        p &= p >> 8;
        g |= p & (g >> 16);
        p &= p >> 16;
        g |= p & (g >> 32);
        return g;
    }

    // `count` bytes, 255 for each set bit of `bits` from bit 0, else 0.
    static void expand(bit_word bits, std::uint8_t* out, std::ptrdiff_t count) {
        if (bits == 0) {
            std::memset(out, 0, static_cast<std::size_t>(count));
            return;
        }
        std::ptrdiff_t p = 0;
        for (; p + 8 <= count; p += 8, bits >>= 8) {
            const std::uint64_t bytes = byte_spread(static_cast<unsigned>(bits & 0xff));
            std::memcpy(out + p, &bytes, sizeof bytes);
        }
        for (; p < count; ++p, bits >>= 1) out[p] = (bits & 1) != 0 ? 255 : 0;
    }

    // 0xff in byte k for each bit k of b (b < 256).
    static std::uint64_t byte_spread(unsigned b) {
        // Bit k of byte k kept from eight copies of b; a byte not 0 then
        // sets its top bit when 0x7f is added, with no carry into the next.
        const std::uint64_t picked = (b * 0x0101010101010101ull) & 0x8040201008040201ull;
        const std::uint64_t tops = ((picked + 0x7f7f7f7f7f7f7f7full) | picked) & 0x8080808080808080ull;
        return (tops >> 7) * 0xff;
    }

    bit_word* memory_;
    bit_word* seeds_;
    bit_word* runs_;
    std::ptrdiff_t rows_;
    std::ptrdiff_t words_;
    std::ptrdiff_t stride_;
    std::ptrdiff_t top_stacked_ = stack_end;
};
