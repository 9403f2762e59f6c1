// First-touch cost of a fresh tensor: build it and write every element once,
// as a stage does with its output. Ours (tensor::Tensor, huge-page mapping
// for large arrays) against a plain heap array, interleaved in one process;
// prints medians, ns per element and the ratio ours/heap.
//
// Build and run from the repository root:
//   c++ -O3 -std=c++17 -ffp-contract=off -I. benchmarks/bench_tensor_storage.cpp tensor/storage.cpp \
//       -o build/bench_tensor_storage && build/bench_tensor_storage
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "tensor/tensor.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Keeps the compiler from dropping the writes.
volatile float sink;

template <typename Make>
double time_fresh_and_written(int n, Make make) {
    const auto start = std::chrono::steady_clock::now();
    auto values = make(n);
    float* out = values.second;
    for (int i = 0; i < n * n; ++i) out[i] = static_cast<float>(i & 255);
    sink = out[n * n - 1];
    return seconds_since(start);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    std::printf("%-12s %12s %12s %10s %10s %6s\n", "size", "ours", "heap", "ours ns/el", "heap ns/el", "ratio");
    for (int n : {512, 2048, 2896, 2897, 4096, 8192}) {
        std::vector<double> ours, heap;
        for (int round = 0; round < 9; ++round) {
            ours.push_back(time_fresh_and_written(n, [](int size) {
                auto t = std::make_unique<tensor::Tensor<float>>(size, size, tensor::uninitialized);
                float* values = t->values;
                return std::make_pair(std::move(t), values);
            }));
            heap.push_back(time_fresh_and_written(n, [](int size) {
                auto a = std::unique_ptr<float[]>(new float[static_cast<size_t>(size) * size]);
                float* values = a.get();
                return std::make_pair(std::move(a), values);
            }));
        }
        const double o = median(ours), h = median(heap), elements = double(n) * n;
        std::printf("%5d x %-5d %10.3fms %10.3fms %10.3f %10.3f %6.2f\n", n, n, o * 1e3, h * 1e3, o * 1e9 / elements,
                    h * 1e9 / elements, o / h);
    }
}
