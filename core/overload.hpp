#pragma once

namespace tarnix {

// Builds one visitor out of several lambdas, for std::visit over the closed sets.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace tarnix
