#include "net/wire.hpp"

#if __has_include("core/json_writer.hpp")

namespace tarnix {

std::variant<std::string, std::string> write_wire_message(const ClientMessage& message) {
  auto written = write_client_message(message);
  if (auto* text = std::get_if<std::string>(&written)) return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(*text));
  return std::variant<std::string, std::string>(std::in_place_index<1>, std::get<1>(written).text);
}

std::variant<ServerMessage, std::string> read_wire_message(std::string_view text) {
  return read_server_message(text);
}

}  // namespace tarnix

#else
// Until the core's strict reader and writer are in the tree: the same wire form through Boost.JSON's
// document model, enough for the kinds the connection meets.
#include <boost/json.hpp>

#include "core/overload.hpp"

namespace tarnix {
namespace {

namespace json = boost::json;

json::object device_object(const Device& d) {
  return json::object{{"name", d.name}, {"os", d.os}, {"version", d.version}};
}

std::string text_of(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::uint64_t u64_of(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v && v->is_uint64()) return v->get_uint64();
  if (v && v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return 0;
}

User user_of(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_object()) return {};
  return User{text_of(v->get_object(), "id"), text_of(v->get_object(), "name")};
}

std::vector<Project> projects_of(const json::object& o) {
  std::vector<Project> out;
  const json::value* v = o.if_contains("projects");
  if (!v || !v->is_array()) return out;
  for (const json::value& p : v->get_array()) {
    if (p.is_object()) out.push_back(Project{text_of(p.get_object(), "id"), text_of(p.get_object(), "name")});
  }
  return out;
}

}  // namespace

std::variant<std::string, std::string> write_wire_message(const ClientMessage& message) {
  json::object o;
  o["t"] = std::string(kind_name(message));
  std::visit(Overload{
                 [&](const ClientMessage::PairStart& m) { o["device"] = device_object(m.device); },
                 [&](const ClientMessage::Hello& m) {
                   o["token"] = m.token;
                   o["device"] = device_object(m.device);
                 },
                 [&](const ClientMessage::MeetingStart& m) {
                   o["projectId"] = m.project_id;
                   o["app"] = m.app;
                   if (m.title) o["title"] = *m.title;
                   if (m.lang) o["lang"] = *m.lang;
                 },
                 [&](const ClientMessage::MeetingResume& m) { o["meetingId"] = m.meeting_id; },
                 [&](const ClientMessage::Capturing& m) {
                   o["mic"] = m.sources.mic;
                   o["system"] = m.sources.system;
                   o["screen"] = m.sources.screen;
                 },
                 [&](const ClientMessage::Capture& m) {
                   o["mediaType"] = m.media_type;
                   o["data"] = m.data;
                   o["width"] = m.width;
                   o["height"] = m.height;
                 },
                 [](const auto&) {},
             },
             message.kind);
  return std::variant<std::string, std::string>(std::in_place_index<0>, json::serialize(o));
}

std::variant<ServerMessage, std::string> read_wire_message(std::string_view text) {
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec) return ec.message();
  if (!value.is_object()) return std::string("invalid type, expected internally tagged enum ServerMessage");
  const json::object& o = value.get_object();
  const json::value* t = o.if_contains("t");
  if (!t) return std::string("missing field `t`");
  if (!t->is_string()) return std::string("invalid type, expected variant identifier");
  const std::string_view tag = t->get_string();
  ServerMessage m{ServerMessage::Unknown{}};
  if (tag == "pair_code") {
    std::optional<std::string> web;
    if (o.contains("web") && o.at("web").is_string()) web = text_of(o, "web");
    m.kind = ServerMessage::PairCode{text_of(o, "code"), u64_of(o, "expiresAt"), web};
  } else if (tag == "paired") {
    m.kind = ServerMessage::Paired{text_of(o, "token"), user_of(o, "user"), text_of(o, "deviceId")};
  } else if (tag == "welcome") {
    ServerMessage::Welcome w;
    w.user = user_of(o, "user");
    w.device_id = text_of(o, "deviceId");
    w.projects = projects_of(o);
    m.kind = std::move(w);
  } else if (tag == "denied") {
    m.kind = ServerMessage::Denied{text_of(o, "reason")};
  } else if (tag == "projects") {
    m.kind = ServerMessage::Projects{projects_of(o)};
  } else if (tag == "meeting") {
    const json::value* v = o.if_contains("meeting");
    if (!v || !v->is_object()) return std::string("missing field `meeting`");
    const json::object& mo = v->get_object();
    ::tarnix::Meeting meeting;
    meeting.id = text_of(mo, "id");
    meeting.project_id = text_of(mo, "projectId");
    meeting.title = text_of(mo, "title");
    meeting.started_at = u64_of(mo, "startedAt");
    m.kind = ServerMessage::Meeting{std::move(meeting)};
  } else if (tag == "meeting_ended") {
    m.kind = ServerMessage::MeetingEnded{text_of(o, "meetingId"), text_of(o, "reason")};
  } else if (tag == "error") {
    m.kind = ServerMessage::Error{text_of(o, "message")};
  } else if (tag == "web_ticket") {
    ServerMessage::WebTicket w;
    if (o.contains("ticket") && o.at("ticket").is_string()) w.ticket = text_of(o, "ticket");
    if (o.contains("reason") && o.at("reason").is_string()) w.reason = text_of(o, "reason");
    m.kind = std::move(w);
  } else if (tag == "update") {
    m.kind = ServerMessage::Update{text_of(o, "version"), text_of(o, "url")};
  } else if (tag == "pong") {
    m.kind = ServerMessage::Pong{};
  } else {
    m.kind = ServerMessage::Unknown{};
  }
  return m;
}

}  // namespace tarnix

#endif
