/*
 * Maps the JSON fields of the server's records onto the record structs, with one constant
 * RecordSpec table per type and one public function per type that hands its table to
 * json::read_record. Each table entry gives the JSON key, whether the key is Required or
 * Defaulted, and a lambda that reads the value into one member. Nested records are read by calling
 * the other public read functions from inside those lambdas: a Meeting reads its external call,
 * and that call reads its owner, capturing and transcribing.
 */
#include "core/server_records_reader.hpp"

namespace tarnix {

using json::FieldSpec;
using json::Presence;
using json::ReadFault;
using json::RecordSpec;
using json::Value;

namespace {

// The template count, the number of entries and the count written in the second text must agree,
// so adding a field means changing all three.
constexpr RecordSpec<User, 2> USER{
    "struct User",
    "struct User with 2 elements",
    {{
        {"id", Presence::Required, [](Value v, User& r) { return json::read_text(v, r.id); }},
        {"name", Presence::Required, [](Value v, User& r) { return json::read_text(v, r.name); }},
    }}};

constexpr RecordSpec<Project, 2> PROJECT{
    "struct Project",
    "struct Project with 2 elements",
    {{
        {"id", Presence::Required, [](Value v, Project& r) { return json::read_text(v, r.id); }},
        {"name", Presence::Required, [](Value v, Project& r) { return json::read_text(v, r.name); }},
    }}};

constexpr RecordSpec<Capturing, 3> CAPTURING{
    "struct Capturing",
    "struct Capturing with 3 elements",
    {{
        {"mic", Presence::Required, [](Value v, Capturing& r) { return json::read_bool(v, r.mic); }},
        {"system", Presence::Required, [](Value v, Capturing& r) { return json::read_bool(v, r.system); }},
        {"screen", Presence::Required, [](Value v, Capturing& r) { return json::read_bool(v, r.screen); }},
    }}};

// Only "ok" is required here; "problem" goes through read_optional_text, so its member stays an
// optional string.
constexpr RecordSpec<Transcribing, 2> TRANSCRIBING{
    "struct Transcribing",
    "struct Transcribing with 2 elements",
    {{
        {"ok", Presence::Required, [](Value v, Transcribing& r) { return json::read_bool(v, r.ok); }},
        {"problem", Presence::Defaulted,
         [](Value v, Transcribing& r) { return json::read_optional_text(v, r.problem); }},
    }}};

// These lambdas call read functions that are defined further down this file; the declarations in
// the included header make them visible here. An ExternalCall therefore fails as a whole when its
// owner, capturing or transcribing fails.
constexpr RecordSpec<ExternalCall, 6> EXTERNAL_CALL{
    "struct ExternalCall",
    "struct ExternalCall with 6 elements",
    {{
        {"owner", Presence::Required, [](Value v, ExternalCall& r) { return read_user_record(v, r.owner); }},
        {"app", Presence::Required, [](Value v, ExternalCall& r) { return json::read_text(v, r.app); }},
        {"device", Presence::Required, [](Value v, ExternalCall& r) { return json::read_text(v, r.device); }},
        {"capturing", Presence::Required,
         [](Value v, ExternalCall& r) { return read_capturing_record(v, r.capturing); }},
        {"connected", Presence::Required,
         [](Value v, ExternalCall& r) { return json::read_bool(v, r.connected); }},
        {"transcribing", Presence::Required,
         [](Value v, ExternalCall& r) { return read_transcribing_record(v, r.transcribing); }},
    }}};

// JSON keys use camelCase (projectId, startedAt, endedAt) while members use snake_case. Four keys
// are required (id, projectId, title, startedAt), and the other four are Defaulted, so a message
// may omit them. "external" goes through read_nullable, so it may also be present as null.
constexpr RecordSpec<Meeting, 8> MEETING{
    "struct Meeting",
    "struct Meeting with 8 elements",
    {{
        {"id", Presence::Required, [](Value v, Meeting& r) { return json::read_text(v, r.id); }},
        {"projectId", Presence::Required,
         [](Value v, Meeting& r) { return json::read_text(v, r.project_id); }},
        {"title", Presence::Required, [](Value v, Meeting& r) { return json::read_text(v, r.title); }},
        {"startedAt", Presence::Required,
         [](Value v, Meeting& r) { return json::read_u64(v, r.started_at); }},
        {"endedAt", Presence::Defaulted,
         [](Value v, Meeting& r) { return json::read_optional_u64(v, r.ended_at); }},
        {"lines", Presence::Defaulted, [](Value v, Meeting& r) { return json::read_u32(v, r.lines); }},
        {"captures", Presence::Defaulted, [](Value v, Meeting& r) { return json::read_u32(v, r.captures); }},
        {"external", Presence::Defaulted,
         [](Value v, Meeting& r) { return json::read_nullable(v, r.external, read_external_call_record); }},
    }}};

}  // namespace

// This is the entry point for a whole meeting: its external call and that call's nested records
// are reached through the MEETING table.
ReadFault read_meeting_record(Value value, Meeting& out) {
  return json::read_record(value, MEETING, out);
}
ReadFault read_external_call_record(Value value, ExternalCall& out) {
  return json::read_record(value, EXTERNAL_CALL, out);
}
ReadFault read_capturing_record(Value value, Capturing& out) {
  return json::read_record(value, CAPTURING, out);
}
ReadFault read_transcribing_record(Value value, Transcribing& out) {
  return json::read_record(value, TRANSCRIBING, out);
}
ReadFault read_user_record(Value value, User& out) {
  return json::read_record(value, USER, out);
}
ReadFault read_project_record(Value value, Project& out) {
  return json::read_record(value, PROJECT, out);
}
// Each element goes through read_project_record, so every project in the array needs both id and
// name.
ReadFault read_project_list(Value value, std::vector<Project>& out) {
  return json::read_list(value, out, read_project_record);
}

}  // namespace tarnix
