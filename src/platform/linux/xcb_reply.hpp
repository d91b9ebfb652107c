#pragma once
// XCB hands every reply over as memory of the C allocator; this frees it with the reply's owner.
#include <cstdlib>
#include <memory>

namespace tarnix {

template <class T>
struct XcbFree {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, XcbFree<T>>;

}  // namespace tarnix
