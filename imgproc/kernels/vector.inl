// Float vectors for the kernels (the compiler's vector extensions). Each
// lane performs exactly the operations the scalar loop performs on its
// element, in the same order, so every target gives the same bits; V = float
// is that scalar loop itself, for the tails.

typedef float f32x4 __attribute__((vector_size(16)));
typedef float f32x8 __attribute__((vector_size(32)));

template <class V>
constexpr int lanes = sizeof(V) / sizeof(float);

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
    } else {
        std::uint64_t words[sizeof(M) / 8];
        std::memcpy(words, &mask, sizeof mask);
        std::uint64_t seen = 0;
        for (std::uint64_t w : words) seen |= w;
        return seen != 0;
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
