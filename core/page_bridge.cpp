/*
 * Carries messages between the local pages and the core. parse_page_message reads a JSON request
 * that names its kind by a tag, picks the matching FromPage alternative and fills its fields from
 * a per-kind record spec. build_page_status and page_status_json turn the core state into the
 * status object the pages read. The script builders wrap JSON values in calls to window functions
 * the pages define, and each call is guarded so a page lacking that function does nothing.
 */
#include "core/page_bridge.hpp"

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/overload.hpp"
#include "core/page_sources.hpp"
#include "core/page_text.hpp"
#include "core/state.hpp"

namespace tarnix {

namespace {

// Writes null for an absent value, else a JSON string, and passes on what json::append_string
// returns.
bool append_optional(std::string& out, const std::optional<std::string>& text) {
  if (!text) {
    out += "null";
    return true;
  }
  return json::append_string(out, *text);
}

using json::Presence;
using json::ReadFault;
using json::RecordSpec;
using json::Value;
using P = FromPage;

// Each spec lists one request kind's fields, whether each must be present, and the reader that
// fills it; the second text names the record in read faults.
constexpr RecordSpec<P::Ticket, 1> TICKET{
    "",
    "struct variant FromPage::Ticket with 1 element",
    {{
        {"id", Presence::Required, [](Value v, P::Ticket& r) { return json::read_u64(v, r.id); }},
    }}};

// Both fields are Defaulted, so a notify with neither of them still reads.
constexpr RecordSpec<P::Notify, 2> NOTIFY{
    "",
    "struct variant FromPage::Notify with 2 elements",
    {{
        {"title", Presence::Defaulted, [](Value v, P::Notify& r) { return json::read_text(v, r.title); }},
        {"body", Presence::Defaulted, [](Value v, P::Notify& r) { return json::read_text(v, r.body); }},
    }}};

constexpr RecordSpec<P::Open, 1> OPEN{
    "",
    "struct variant FromPage::Open with 1 element",
    {{
        {"url", Presence::Required, [](Value v, P::Open& r) { return json::read_text(v, r.url); }},
    }}};

constexpr RecordSpec<P::Join, 1> JOIN{
    "",
    "struct variant FromPage::Join with 1 element",
    {{
        {"name", Presence::Required, [](Value v, P::Join& r) { return json::read_text(v, r.name); }},
    }}};

constexpr RecordSpec<P::Account, 1> ACCOUNT{
    "",
    "struct variant FromPage::Account with 1 element",
    {{
        {"name", Presence::Required, [](Value v, P::Account& r) { return json::read_text(v, r.name); }},
    }}};

// Maps the tag to an empty alternative; an unknown tag gives none and rejects the whole message.
std::optional<P::Kind> page_message_kind(std::string_view tag) {
  if (tag == "ticket") return P::Ticket{};
  if (tag == "notify") return P::Notify{};
  if (tag == "open") return P::Open{};
  if (tag == "pair") return P::Pair{};
  if (tag == "pair_page") return P::PairPage{};
  if (tag == "cancel_pairing") return P::CancelPairing{};
  if (tag == "join") return P::Join{};
  if (tag == "account") return P::Account{};
  if (tag == "add_account") return P::AddAccount{};
  return std::nullopt;
}

// Visited over the chosen alternative, so each kind reads its own fields from the same held value.
struct ReadKind {
  Value held;
  ReadFault operator()(P::Ticket& m) const { return json::read_fields(held, TICKET, m); }
  ReadFault operator()(P::Notify& m) const { return json::read_fields(held, NOTIFY, m); }
  ReadFault operator()(P::Open& m) const { return json::read_fields(held, OPEN, m); }
  ReadFault operator()(P::Join& m) const { return json::read_fields(held, JOIN, m); }
  ReadFault operator()(P::Account& m) const { return json::read_fields(held, ACCOUNT, m); }
  // Requests without fields ignore every other member, but take no further elements in the array form.
  template <class NoFields>
  ReadFault operator()(NoFields&) const {
    // Any element in the array form fails, while in the object form the members are not looked at.
    if (held.kind() == json::Kind::Array && held.size() > 0) return std::string("too many elements");
    return std::nullopt;
  }
};

}  // namespace

std::optional<FromPage> parse_page_message(std::string_view text) {
  json::Document doc;
  json::Parser parser(text, doc);
  json::Tagged tagged;
  // Any fault from the tag read, the field read or finish rejects the whole message.
  if (parser.parse_tagged("internally tagged enum FromPage", tagged)) return std::nullopt;
  std::optional<P::Kind> kind = page_message_kind(tagged.tag);
  if (!kind) return std::nullopt;
  if (std::visit(ReadKind{tagged.held}, *kind)) return std::nullopt;
  // finish runs after the fields are read, so text left after the JSON value also rejects the
  // message.
  if (parser.finish()) return std::nullopt;
  return FromPage{std::move(*kind)};
}

PageStatus build_page_status(const CoreState& state) {
  PageStatus status;
  status.signed_in = state.token.has_value();
  status.pairing = !state.pairing.is_none();
  // A code is present only while pairing is in its Code stage; other stages leave it null.
  if (const auto* code = std::get_if<PairingState::Code>(&state.pairing.kind)) status.code = code->code;
  status.account = state.account;
  status.accounts = state.account_names;
  status.app = state.app;
  return status;
}

std::string page_status_json(const PageStatus& status) {
  std::string out = "{\"signedIn\":";
  out += status.signed_in ? "true" : "false";
  out += ",\"pairing\":";
  out += status.pairing ? "true" : "false";
  out += ",\"code\":";
  bool ok = append_optional(out, status.code);
  out += ",\"account\":";
  ok = ok && append_optional(out, status.account);
  out += ",\"accounts\":[";
  // Stops at the first account name that cannot be written.
  for (std::size_t i = 0; ok && i < status.accounts.size(); ++i) {
    if (i > 0) out += ',';
    ok = json::append_string(out, status.accounts[i]);
  }
  out += "],\"app\":";
  ok = ok && append_optional(out, status.app);
  out += '}';
  // If any text could not be written, an empty object is sent rather than broken JSON.
  if (!ok) return "{}";
  return out;
}

std::string init_script(std::string_view version, std::string_view os) {
  const std::string version_json = json_string_or_empty(version);
  const std::string os_json = json_string_or_empty(os);
  return fill_placeholders(page_sources::INIT_SCRIPT, {{"VERSION", version_json}, {"OS", os_json}});
}

std::string page_status_script(const PageStatus& status) {
  // The guard makes the script do nothing while the page has not defined its status function.
  return "window.__velmoraStatus && window.__velmoraStatus(" + page_status_json(status) + ");";
}

std::string page_reply_script(std::uint64_t id, const PageResult& result) {
  // The text views point into result, which outlives the string built from them below.
  const auto [ok, text] = std::visit(Overload{[](const PageResult::Ok& r) {
                                                return std::pair{true, std::string_view(r.value)};
                                              },
                                              [](const PageResult::Error& r) {
                                                return std::pair{false, std::string_view(r.reason)};
                                              }},
                                     result.kind);
  return "window.__velmoraReply && window.__velmoraReply(" + std::to_string(id) + ", " +
         (ok ? "true" : "false") + ", " + json_string_or_empty(text) + ");";
}

std::string join_error_script(std::string_view reason) {
  return "window.__velmoraJoinError && window.__velmoraJoinError(" + json_string_or_empty(reason) + ");";
}

}  // namespace tarnix
