#pragma once
// The netlists and the statistic the delivery and run benchmarks share.

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace sorvane::bench {

// 10,000 points of 4 vectors (time, v(in), v(out), i(v1)).
inline std::string small_netlist() {
  return "RC step\nV1 in 0 PULSE(0 1 0 1u 1u 5m 10m)\nR1 in out 1k\nC1 out 0 1u\n.tran 1u 10m 0 1u\n.end\n";
}

// 200 RC sections: 20,000-odd points of 203 vectors (time, 201 node voltages, one current).
inline std::string ladder_netlist() {
  std::ostringstream n;
  n << "RC ladder\nV1 n0 0 PULSE(0 1 0 1n 1n 1 2)\n";
  for (int i = 1; i <= 200; ++i)
    n << "R" << i << " n" << i - 1 << " n" << i << " 100\nC" << i << " n" << i << " 0 1p\n";
  n << ".tran 1n 20u 0 1n\n.end\n";
  return n.str();
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

inline double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace sorvane::bench
