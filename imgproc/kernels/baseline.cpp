// The kernels for the baseline x86-64: 4 lanes (SSE2).
#define KERNEL_TABLE baseline_table
#include "imgproc/kernels/all.inl"
