#include "cli/line.hpp"

#include <array>

namespace pv::cli {

namespace {

constexpr std::array<std::string_view, 7> stepNames = {
    tag::steps::idle,   tag::steps::reading,    tag::steps::writing,   tag::steps::verifying,
    tag::steps::saving, tag::steps::restarting, tag::steps::confirming};

}  // namespace

void portLine::lost(std::string_view why) {
  gone = true;
  port->Close();
  sink("--", "COM CLOSED (" + std::string(why) + ")");
}

void portLine::close() {
  port->Close();
  sink("--", "COM CLOSED");
}

void portLine::step(std::string_view name) {
  for (std::size_t i = 0; i < stepNames.size(); ++i) {
    if (stepNames[i] != name) continue;
    stepIndex = static_cast<int>(i);
    if (name == tag::steps::writing) wrote = true;
  }
  if (onStep) onStep();
}

std::string portLine::currentStep() const {
  return std::string(stepNames[static_cast<std::size_t>(stepIndex.load())]);
}

}  // namespace pv::cli
