// The benchmark clients' own cost: CPU time of the whole process (all of its
// threads), to be taken at the two ends of the timed interval.  A rate set
// by the peer hides what a client spends per message; this shows it.
#pragma once

#include <ctime>

inline double wpkBenchCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
