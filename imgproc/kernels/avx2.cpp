// The kernels for processors with AVX2: 8 lanes. Built with -mavx2 and
// never with FMA (CMakeLists.txt).
#ifndef __AVX2__
#error "this unit is built with -mavx2"
#endif
#ifdef __FMA__
#error "FMA would fuse products into sums"
#endif
#define KERNEL_TABLE avx2_table
#include "imgproc/kernels/all.inl"
