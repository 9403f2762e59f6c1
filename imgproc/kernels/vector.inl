// Float vectors for the kernels (the compiler's vector extensions). Each
// lane performs exactly the operations the scalar loop performs on its
// element, in the same order, so every target gives the same bits; V = float
// is that scalar loop itself, for the tails.

typedef float f32x4 __attribute__((vector_size(16)));
typedef float f32x8 __attribute__((vector_size(32)));

template <class V>
constexpr int lanes = sizeof(V) / sizeof(float);

// Bytes: one per float lane, and as many as a float vector holds.
typedef std::uint8_t u8x4 __attribute__((vector_size(4)));
typedef std::uint8_t u8x8 __attribute__((vector_size(8)));
typedef std::uint8_t u8x16 __attribute__((vector_size(16)));
typedef std::uint8_t u8x32 __attribute__((vector_size(32)));
template <class V>
using byte_vector = std::conditional_t<sizeof(V) == 32, u8x32, u8x16>;

// The low byte of each 32-bit lane (lanes of 0 to 255), packed: signed
// then unsigned saturation keep such values as they are.
template <class M>
auto narrow_to_bytes(M lanes32) {
    if constexpr (sizeof(M) == 16) {
        const __m128i words = _mm_packs_epi32(reinterpret_cast<__m128i>(lanes32), _mm_setzero_si128());
        const int bytes = _mm_cvtsi128_si32(_mm_packus_epi16(words, _mm_setzero_si128()));
        u8x4 out;
        std::memcpy(&out, &bytes, sizeof out);
        return out;
    } else {
        const __m256i all = reinterpret_cast<__m256i>(lanes32);
        const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(all), _mm256_extracti128_si256(all, 1));
        const long long bytes = _mm_cvtsi128_si64(_mm_packus_epi16(words, _mm_setzero_si128()));
        u8x8 out;
        std::memcpy(&out, &bytes, sizeof out);
        return out;
    }
}

template <class B>
B load_bytes(const std::uint8_t* p) {
    B v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class B>
void store_bytes(std::uint8_t* p, B v) {
    std::memcpy(p, &v, sizeof v);
}

template <class V>
V load(const float* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V>
void store(float* p, V v) {
    std::memcpy(p, &v, sizeof v);
}

// Every lane equal to x (the sign of a zero included). Inside the kernels
// the compiler may build such a vector from a variable lane by lane, so they
// broadcast constants only, or variables once per call.
template <class V>
V broadcast(float x) {
    if constexpr (lanes<V> == 1) {
        return x;
    } else if constexpr (lanes<V> == 4) {
        return V{x, x, x, x};
    } else {
        static_assert(lanes<V> == 8);
        return V{x, x, x, x, x, x, x, x};
    }
}

// Pins v to a vector register at this point of the program. The
// accumulation loops call it after every update, so that the independent
// sums advance side by side, as written, and the adder never waits on one
// chain; left alone, the compiler tends to emit one whole chain after another.
template <class V>
void in_order(V& v) {
    asm volatile("" : "+x"(v));
}

// Makes the compiler read memory again after this point instead of reusing
// values it has loaded before.
inline void reload_memory() { asm volatile("" ::: "memory"); }

// Whether any lane of a comparison result is true.
template <class M>
bool any(M mask) {
    if constexpr (sizeof(M) == sizeof(bool) || sizeof(M) == sizeof(int)) {
        return mask != 0;
    } else if constexpr (sizeof(M) == 32) {
        const __m256i bits = reinterpret_cast<__m256i>(mask);
        return !_mm256_testz_si256(bits, bits);
    } else if constexpr (sizeof(M) == 16) {
        return _mm_movemask_epi8(reinterpret_cast<__m128i>(mask)) != 0;
    } else {
        std::uint64_t words[sizeof(M) / 8];
        std::memcpy(words, &mask, sizeof mask);
        std::uint64_t seen = 0;
        for (std::uint64_t w : words) seen |= w;
        return seen != 0;
    }
}

// Bit k set where byte k of a comparison result of 16 or 32 bytes is true.
template <class M>
std::uint32_t byte_mask(M mask) {
    if constexpr (sizeof(M) == 32) {
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(reinterpret_cast<__m256i>(mask)));
    } else {
        static_assert(sizeof(M) == 16);
        return static_cast<std::uint32_t>(_mm_movemask_epi8(reinterpret_cast<__m128i>(mask)));
    }
}

// The correctly rounded square root of every lane.
template <class V>
V sqrt_lanes(V v) {
    if constexpr (lanes<V> == 1) {
        return std::sqrt(v);
    } else if constexpr (lanes<V> == 4) {
        return reinterpret_cast<V>(_mm_sqrt_ps(reinterpret_cast<__m128>(v)));
    } else {
        return reinterpret_cast<V>(_mm256_sqrt_ps(reinterpret_cast<__m256>(v)));
    }
}

// Lane k of v (v itself for V = float).
template <class V>
float lane(V v, int k) {
    if constexpr (lanes<V> == 1) {
        (void)k;
        return v;
    } else {
        return v[k];
    }
}
