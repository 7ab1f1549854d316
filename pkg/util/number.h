#pragma once

#include <string>

namespace wxnotice::pkg::util {

// The shortest decimal digits that read back as v, written in plain form
// (digits beyond the shortest ones are zeros, as in 12345678901234567000)
// or, when exponent is set, as d.ddde±XX. v must be finite.
void AppendShortestDouble(std::string& out, double v, bool exponent);

}  // namespace wxnotice::pkg::util
