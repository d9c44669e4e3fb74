// Edge coverage for AFL++ from GCC's -fsanitize-coverage=trace-pc: GCC calls this at the start
// of every basic block, and it counts the edge from the previous block in AFL++'s shared map
// (the classic AFL scheme: the block's hashed address xor the previous one's, shifted). The
// comparison hooks of -fsanitize-coverage=trace-cmp are AFL++'s own (its input-to-state stage).
// This file itself must not be instrumented.
#include <stdint.h>

// AFL++'s default map size, which its runtime also uses when the binary runs on its own.
#define TALLOWFEN_EDGE_MAP_SIZE (1u << 16)

extern uint8_t* __afl_area_ptr;
static __thread uintptr_t tallowfen_prev_block;

__attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined)) void
__sanitizer_cov_trace_pc(void) {
  uintptr_t pc = (uintptr_t)__builtin_return_address(0);
  uintptr_t block = ((pc >> 4) ^ (pc << 8)) & (TALLOWFEN_EDGE_MAP_SIZE - 1);
  __afl_area_ptr[block ^ tallowfen_prev_block]++;
  tallowfen_prev_block = block >> 1;
}

// GCC also traces floating-point comparisons, which AFL++'s runtime does not take.
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float a, float b) {
  (void)a;
  (void)b;
}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double a, double b) {
  (void)a;
  (void)b;
}
