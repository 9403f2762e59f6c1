// The classification shared by the double threshold, the hysteresis and the
// edge map.

// 255 where v >= high, else 50 where v >= low, else 0: non-strict
// comparisons, false with a NaN value or threshold. V = float is the scalar
// loop's own step.
template <class V>
V classify_lanes(V v, float low, float high) {
    const V strong = broadcast<V>(strong_value);
    const V weak = broadcast<V>(weak_value);
    const V none = broadcast<V>(0.0f);
    return v >= high ? strong : (v >= low ? weak : none);
}

// out[0 .. count) classified from in[0 .. count), each element written once;
// the last vector overlaps the one before it and stores the same bits again.
template <class V>
void classify(const float* in, float* out, std::ptrdiff_t count, float low, float high) {
    constexpr int L = lanes<V>;
    if (count < L) {
        for (std::ptrdiff_t p = 0; p < count; ++p) out[p] = classify_lanes<float>(in[p], low, high);
        return;
    }
    const std::ptrdiff_t last = count - L;
    for (std::ptrdiff_t p = 0;; p += L) {
        if (p > last) p = last;
        store<V>(out + p, classify_lanes<V>(load<V>(in + p), low, high));
        if (p == last) break;
    }
}
