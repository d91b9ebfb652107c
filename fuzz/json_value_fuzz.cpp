// The strict JSON parser against Boost.JSON on the same bytes: both must agree on what is JSON, and on
// what it holds. Where the two differ by design they are not compared: our nesting limit, numbers beyond
// a double (Boost reads them as infinity), and exponents beyond Boost's 32-bit counter (ours reads
// 1e-99999999999 as 0).
#include <boost/json.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json_reader.hpp"

namespace {

bool same(tarnix::json::Value ours, const boost::json::value& theirs) {
  using tarnix::json::Kind;
  switch (ours.kind()) {
    case Kind::Null:
      return theirs.is_null();
    case Kind::Bool:
      return theirs.is_bool() && theirs.get_bool() == ours.boolean();
    case Kind::U64:
      return (theirs.is_uint64() && theirs.get_uint64() == ours.u64()) ||
             (theirs.is_int64() && theirs.get_int64() >= 0 &&
              static_cast<std::uint64_t>(theirs.get_int64()) == ours.u64());
    case Kind::I64:
      return theirs.is_int64() && theirs.get_int64() == ours.i64();
    case Kind::F64: {
      // Boost reads "-0" as an integer, and its doubles may be a few steps off the nearest (ours is exact).
      const double d = theirs.is_double()   ? theirs.get_double()
                       : theirs.is_int64()  ? static_cast<double>(theirs.get_int64())
                       : theirs.is_uint64() ? static_cast<double>(theirs.get_uint64())
                                            : NAN;
      const double x = ours.f64();
      if (std::isnan(d) && x == 0) return true;  // Boost 1.81 reads "0e400" as NaN
      return d == x || std::fabs(d - x) <= 1e-15 * std::fabs(x);
    }
    case Kind::String:
      return theirs.is_string() && std::string_view(theirs.get_string()) == ours.text();
    case Kind::Array: {
      if (!theirs.is_array() || theirs.get_array().size() != ours.size()) return false;
      std::size_t i = 0;
      for (tarnix::json::Value element : ours) {
        if (!same(element, theirs.get_array()[i++])) return false;
      }
      return true;
    }
    case Kind::Object: {
      // Boost keeps the last of repeated keys; ours keeps all in order, so compare key by key at the end.
      if (!theirs.is_object()) return false;
      const auto& object = theirs.get_object();
      for (auto it = ours.begin(); it != ours.end(); ++it) {
        if (!object.contains(it.key())) return false;
      }
      std::size_t distinct = 0;
      for (auto it = ours.begin(); it != ours.end(); ++it) {
        bool later = false;
        auto next = it;
        for (++next; next != ours.end(); ++next) later = later || next.key() == it.key();
        if (later) continue;
        ++distinct;
        if (!same(it.value(), object.at(it.key()))) return false;
      }
      return distinct == object.size();
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tarnix::json::Document doc;
  tarnix::json::Parser parser(text, doc);
  const auto fault = parser.parse_value_text();

  boost::json::parse_options options;
  options.max_depth = 1000;
  boost::system::error_code ec;
  const boost::json::value theirs = boost::json::parse(text, ec, {}, options);

  if (ec == boost::json::error::exponent_overflow) return 0;
  if (fault) {
    if (fault->starts_with("recursion limit exceeded") || fault->starts_with("number out of range")) return 0;
    if (!ec) __builtin_trap();  // we refused valid JSON
    return 0;
  }
  if (ec) __builtin_trap();  // we accepted what is not JSON
  if (!same(doc.root(), theirs)) __builtin_trap();
  return 0;
}
