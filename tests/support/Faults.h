#ifndef KelMatTestFaults_h
#define KelMatTestFaults_h

// The faults the crash drivers commit, which the sanitizer build must let
// happen: its checks would report them and exit instead.

namespace kelmat_test {

__attribute__((no_sanitize_undefined)) inline void WriteThroughNull() {
  // Volatile both ways: the compiler may neither drop the store nor replace
  // it by a trap of its own.
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

__attribute__((no_sanitize_undefined)) inline void DivideByZero() {
  volatile int zero = 0;
  volatile int numerator = 7;
  volatile int quotient = numerator / zero;
  (void)quotient;
}

}  // namespace kelmat_test

#endif
