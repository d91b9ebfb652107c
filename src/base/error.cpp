/*
 * Joins the chain outermost first, e.g. "save: open: denied".
 */
#include "base/error.hpp"

namespace tarnix {

std::string Error::to_string() const {
  std::string out;
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    if (i > 0) out += ": ";
    out += chain_[i];
  }
  return out;
}

}  // namespace tarnix
