#pragma once
// The engine's result record, as built by the raw readers.

#include <optional>
#include <string>
#include <vector>

namespace sorvane {

struct Trace {
  std::string name;
  std::vector<double> data;  // as a rule one value per x-axis point
  std::string unit;          // possibly empty
};

struct SimulationResults {
  std::vector<double> time;  // the x-axis values, whatever the analysis
  std::vector<Trace> traces;
  std::string analysis_type;  // "transient", "ac" or "dc"
  std::optional<std::string> x_axis_label;
};

}  // namespace sorvane
