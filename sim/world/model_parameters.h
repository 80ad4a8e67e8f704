// Every figure the virtual board's world models are built from, in one table: the value the
// code uses (read from the models' own defaults, so the table cannot drift from them), its
// unit, and where it comes from (a datasheet and page, a fit to a published figure, or
// "assumed" and why). tools/model_params.cpp writes it as docs/models.md, and a test checks
// that the committed document is what the code says.
#pragma once

#include <string>
#include <vector>

namespace sim {

struct ModelParameter {
  std::string model;    // the chip, part or board feature
  std::string name;     // the field or constant in the code
  std::string value;    // as the default board uses it, with its unit
  std::string unkind;   // the value at the A4954's unkind corner (--corner unkind); empty: the same
  std::string source;   // datasheet and page, fit, or "assumed: why"
};

std::vector<ModelParameter> modelParameters();
// The whole of docs/models.md.
std::string modelParametersMarkdown();

}  // namespace sim
