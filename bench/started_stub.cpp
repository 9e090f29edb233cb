// Stands in for a simulator that ends at once: prints the moment it started
// (CLOCK_MONOTONIC in nanoseconds) as an error line on both of its streams,
// so that either run fails with that moment in its text, and exits with 1.
#include <stdio.h>
#include <time.h>

int main() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long ns = static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
  printf("error: started %lld\n", ns);
  fprintf(stderr, "error: started %lld\n", ns);
  return 1;
}
