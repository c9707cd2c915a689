#pragma once
// TESSAL_AVX2_BEGIN ... TESSAL_AVX2_END: every function defined between the two is compiled for AVX2
// (without FMA), whatever the build's baseline. Only code reached after an avx2_available() check may
// run there. Headers are included before the region, so that no inline function of theirs gets an
// AVX2 copy that the linker could pick for baseline callers.

#if defined(__clang__)
#define TESSAL_AVX2_BEGIN _Pragma("clang attribute push(__attribute__((target(\"avx2\"))), apply_to = function)")
#define TESSAL_AVX2_END _Pragma("clang attribute pop")
#elif defined(__GNUC__)
#define TESSAL_AVX2_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2\")")
#define TESSAL_AVX2_END _Pragma("GCC pop_options")
#else
#error "a compiler with function target attributes is needed"
#endif
