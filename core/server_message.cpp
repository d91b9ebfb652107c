/*
 * Turns the text of one server message into a ServerMessage or into a fault text. The parser first
 * splits the text into its tag and the value it held besides the tag. The tag selects a
 * default-constructed kind, and BuildKind fills that kind's fields from the held value through the
 * field table for that kind. An unrecognised tag becomes Unknown rather than a fault, and the
 * parser's finish step runs only after the fields were read.
 */
#include "core/server_message.hpp"

#include "core/json_reader.hpp"
#include "core/server_records_reader.hpp"

namespace tarnix {

using json::Presence;
using json::ReadFault;
using json::RecordSpec;
using json::Value;

std::variant<AgentKind, std::string> agent_kind_from_name(std::string_view name) {
  if (name == "said") return AgentKind::Said;
  if (name == "suggested") return AgentKind::Suggested;
  // Names are matched exactly, so a differently cased name is refused too; the fault text quotes
  // the name through json::capped.
  return "unknown variant `" + json::capped(name) + "`, expected `said` or `suggested`";
}

ServerMessage::Kind read_server_message_tag(std::string_view tag) {
  using M = ServerMessage;
  if (tag == "pair_code") return M::PairCode{};
  if (tag == "paired") return M::Paired{};
  if (tag == "welcome") return M::Welcome{};
  if (tag == "denied") return M::Denied{};
  if (tag == "projects") return M::Projects{};
  if (tag == "meeting") return M::Meeting{};
  if (tag == "meeting_ended") return M::MeetingEnded{};
  if (tag == "agent") return M::Agent{};
  if (tag == "error") return M::Error{};
  if (tag == "web_ticket") return M::WebTicket{};
  if (tag == "update") return M::Update{};
  if (tag == "pong") return M::Pong{};
  // Any other tag still gives a message, of kind Unknown, so a message kind the table lacks is not
  // a read fault.
  return M::Unknown{};
}

namespace {

using M = ServerMessage;

// A kind given as a text, or as an object whose one member names it and holds nothing (null or {}).
ReadFault read_agent_kind(Value value, AgentKind& out) {
  std::string_view name;
  Value payload;
  bool has_payload = false;
  // Example: "said" reads as Said, and {"suggested": null} and {"suggested": {}} both read as
  // Suggested.
  if (value.kind() == json::Kind::String) {
    name = value.text();
  } else if (value.kind() == json::Kind::Object) {
    // An empty object and an object with two members are both refused here, before any name is
    // looked at.
    if (value.size() != 1) return "invalid value: map, expected map with a single key";
    auto member = value.begin();
    name = member.key();
    payload = member.value();
    has_payload = true;
  } else {
    return json::invalid_type(value, "string or map");
  }
  auto kind = agent_kind_from_name(name);
  // The name is checked before the payload, so {"other": 5} reports the unknown name and not the
  // payload.
  if (auto* fault = std::get_if<std::string>(&kind)) return std::move(*fault);
  // A payload other than null or an empty object, as in {"said": 1}, is refused as not a unit.
  if (has_payload && !payload.is_null() && !(payload.kind() == json::Kind::Object && payload.size() == 0)) {
    return json::invalid_type(payload, "unit");
  }
  // out is written only after every check passed, so a fault leaves the record's kind as it was.
  out = std::get<AgentKind>(kind);
  return std::nullopt;
}

// Each row pairs a JSON key with its presence rule and a reader that writes one member; keys are
// camelCase while members are snake_case, so expiresAt fills expires_at.
constexpr RecordSpec<M::PairCode, 3> PAIR_CODE{
    "",
    "struct variant ServerMessage::PairCode with 3 elements",
    {{
        {"code", Presence::Required, [](Value v, M::PairCode& r) { return json::read_text(v, r.code); }},
        {"expiresAt", Presence::Required,
         [](Value v, M::PairCode& r) { return json::read_u64(v, r.expires_at); }},
        {"web", Presence::Defaulted,
         [](Value v, M::PairCode& r) { return json::read_optional_text(v, r.web); }},
    }}};

constexpr RecordSpec<M::Paired, 3> PAIRED{
    "",
    "struct variant ServerMessage::Paired with 3 elements",
    {{
        {"token", Presence::Required, [](Value v, M::Paired& r) { return json::read_text(v, r.token); }},
        {"user", Presence::Required, [](Value v, M::Paired& r) { return read_user_record(v, r.user); }},
        {"deviceId", Presence::Required,
         [](Value v, M::Paired& r) { return json::read_text(v, r.device_id); }},
    }}};

// meeting goes through json::read_nullable with read_meeting_record, and projects is read as a
// whole list by read_project_list.
constexpr RecordSpec<M::Welcome, 6> WELCOME{
    "",
    "struct variant ServerMessage::Welcome with 6 elements",
    {{
        {"user", Presence::Required, [](Value v, M::Welcome& r) { return read_user_record(v, r.user); }},
        {"deviceId", Presence::Required,
         [](Value v, M::Welcome& r) { return json::read_text(v, r.device_id); }},
        {"projects", Presence::Required,
         [](Value v, M::Welcome& r) { return read_project_list(v, r.projects); }},
        {"meeting", Presence::Optional,
         [](Value v, M::Welcome& r) { return json::read_nullable(v, r.meeting, read_meeting_record); }},
        {"lastProjectId", Presence::Optional,
         [](Value v, M::Welcome& r) { return json::read_optional_text(v, r.last_project_id); }},
        {"web", Presence::Defaulted,
         [](Value v, M::Welcome& r) { return json::read_optional_text(v, r.web); }},
    }}};

constexpr RecordSpec<M::Denied, 1> DENIED{
    "",
    "struct variant ServerMessage::Denied with 1 element",
    {{
        {"reason", Presence::Required, [](Value v, M::Denied& r) { return json::read_text(v, r.reason); }},
    }}};

constexpr RecordSpec<M::Projects, 1> PROJECTS{
    "",
    "struct variant ServerMessage::Projects with 1 element",
    {{
        {"projects", Presence::Required,
         [](Value v, M::Projects& r) { return read_project_list(v, r.projects); }},
    }}};

constexpr RecordSpec<M::Meeting, 1> MEETING{
    "",
    "struct variant ServerMessage::Meeting with 1 element",
    {{
        {"meeting", Presence::Required,
         [](Value v, M::Meeting& r) { return read_meeting_record(v, r.meeting); }},
    }}};

constexpr RecordSpec<M::MeetingEnded, 2> MEETING_ENDED{
    "",
    "struct variant ServerMessage::MeetingEnded with 2 elements",
    {{
        {"meetingId", Presence::Required,
         [](Value v, M::MeetingEnded& r) { return json::read_text(v, r.meeting_id); }},
        {"reason", Presence::Required,
         [](Value v, M::MeetingEnded& r) { return json::read_text(v, r.reason); }},
    }}};

// kind goes through read_agent_kind, so it accepts both the text form and the single-member object
// form.
constexpr RecordSpec<M::Agent, 3> AGENT{
    "",
    "struct variant ServerMessage::Agent with 3 elements",
    {{
        {"meetingId", Presence::Required,
         [](Value v, M::Agent& r) { return json::read_text(v, r.meeting_id); }},
        {"kind", Presence::Required, [](Value v, M::Agent& r) { return read_agent_kind(v, r.kind); }},
        {"text", Presence::Required, [](Value v, M::Agent& r) { return json::read_text(v, r.text); }},
    }}};

constexpr RecordSpec<M::Error, 1> ERROR_MESSAGE{
    "",
    "struct variant ServerMessage::Error with 1 element",
    {{
        {"message", Presence::Required, [](Value v, M::Error& r) { return json::read_text(v, r.message); }},
    }}};

// A grant and a refusal share these three members; the handler tells them apart by whether ticket
// is non-empty.
constexpr RecordSpec<M::WebTicket, 3> WEB_TICKET{
    "",
    "",  // every field may be left off
    {{
        {"ticket", Presence::Defaulted,
         [](Value v, M::WebTicket& r) { return json::read_optional_text(v, r.ticket); }},
        {"expiresAt", Presence::Defaulted,
         [](Value v, M::WebTicket& r) { return json::read_optional_u64(v, r.expires_at); }},
        {"reason", Presence::Defaulted,
         [](Value v, M::WebTicket& r) { return json::read_optional_text(v, r.reason); }},
    }}};

constexpr RecordSpec<M::Update, 2> UPDATE{
    "",
    "struct variant ServerMessage::Update with 2 elements",
    {{
        {"version", Presence::Required, [](Value v, M::Update& r) { return json::read_text(v, r.version); }},
        {"url", Presence::Required, [](Value v, M::Update& r) { return json::read_text(v, r.url); }},
    }}};

// The fields of each kind, from what the first step held.
struct BuildKind {
  // The value the parser kept besides the tag, in object or array form.
  Value held;
  ReadFault operator()(M::PairCode& m) const { return json::read_fields(held, PAIR_CODE, m); }
  ReadFault operator()(M::Paired& m) const { return json::read_fields(held, PAIRED, m); }
  ReadFault operator()(M::Welcome& m) const { return json::read_fields(held, WELCOME, m); }
  ReadFault operator()(M::Denied& m) const { return json::read_fields(held, DENIED, m); }
  ReadFault operator()(M::Projects& m) const { return json::read_fields(held, PROJECTS, m); }
  ReadFault operator()(M::Meeting& m) const { return json::read_fields(held, MEETING, m); }
  ReadFault operator()(M::MeetingEnded& m) const { return json::read_fields(held, MEETING_ENDED, m); }
  ReadFault operator()(M::Agent& m) const { return json::read_fields(held, AGENT, m); }
  ReadFault operator()(M::Error& m) const { return json::read_fields(held, ERROR_MESSAGE, m); }
  ReadFault operator()(M::WebTicket& m) const { return json::read_fields(held, WEB_TICKET, m); }
  ReadFault operator()(M::Update& m) const { return json::read_fields(held, UPDATE, m); }
  // Kinds without fields ignore every member, but take no further elements in the array form.
  ReadFault operator()(M::Pong&) const { return no_fields(); }
  ReadFault operator()(M::Unknown&) const { return no_fields(); }
  ReadFault no_fields() const {
    // Example: an object with extra members passes and an empty array passes, but an array with 1
    // element fails with a length fault that expects 0 elements.
    if (held.kind() == json::Kind::Array && held.size() > 0) {
      return json::invalid_length(held.size(), json::elements_in_sequence(0));
    }
    return std::nullopt;
  }
};

}  // namespace

std::variant<ServerMessage, std::string> read_server_message(std::string_view text) {
  json::Document doc;
  json::Parser parser(text, doc);
  json::Tagged tagged;
  // A parse fault returns here, before any kind is chosen.
  if (auto fault = parser.parse_tagged("internally tagged enum ServerMessage", tagged))
    return std::move(*fault);
  // The chosen kind starts default-constructed, so any member that no field reader writes keeps
  // its initial value.
  ServerMessage message{read_server_message_tag(tagged.tag)};
  // std::visit calls the BuildKind overload for the chosen kind, and the first field fault ends
  // the read.
  if (auto fault = std::visit(BuildKind{tagged.held}, message.kind)) return std::move(*fault);
  // finish runs after the fields, so a field fault is reported ahead of anything finish would
  // find.
  if (auto fault = parser.finish()) return std::move(*fault);
  return message;
}

}  // namespace tarnix
