/*
 * Serializes a ClientMessage as one JSON object. The object starts with "t" holding the kind's
 * name, followed by that kind's members in a fixed order. MessageWriter appends into a string
 * reserved from texts_size's estimate. Each text goes through json::append_string, and the first
 * key whose text fails is remembered. finish returns either the closed object or a WriteError
 * naming that key, never a partial string.
 */
#include "core/client_message.hpp"

#include "core/json_writer.hpp"
#include "core/overload.hpp"

namespace tarnix {

std::string_view kind_name(const ClientMessage& message) {
  static constexpr std::string_view NAMES[] = {"pair_start",     "hello",       "meeting_start",
                                               "meeting_resume", "meeting_end", "capturing",
                                               "capture",        "web_ticket",  "ping"};
  // The name is indexed by the alternative's position in message.kind, so NAMES follows the order
  // of its alternatives.
  return NAMES[message.kind.index()];
}

namespace {

using M = ClientMessage;

// Writes members into one string sized up front; remembers the first text that could not be written.
class MessageWriter {
 public:
  // The 160 extra bytes cover keys, quotes and punctuation; a larger message only makes the string
  // grow.
  explicit MessageWriter(std::size_t texts_size) { out_.reserve(texts_size + 160); }

  void raw(std::string_view fragment) { out_ += fragment; }
  // `prefix` is everything before the value: a separator, the quoted key and the colon.
  void text(std::string_view prefix, std::string_view key, std::string_view value) {
    out_ += prefix;
    // Writing continues after a failure, but only the first failing key is kept. Every key passed
    // is a non-empty literal, so an empty failed_key_ means no failure.
    if (!json::append_string(out_, value) && failed_key_.empty()) failed_key_ = key;
  }
  void boolean(std::string_view prefix, bool value) {
    out_ += prefix;
    json::append_bool(out_, value);
  }
  void number(std::string_view prefix, std::uint64_t value) {
    out_ += prefix;
    json::append_u64(out_, value);
  }
  void device(const Device& d) {
    // The first prefix opens the nested "device" object, and raw("}") closes it.
    text(",\"device\":{\"name\":", "name", d.name);
    text(",\"os\":", "os", d.os);
    text(",\"version\":", "version", d.version);
    raw("}");
  }

  // It is called on an rvalue, so the buffer is moved out. The closing brace is added only on
  // success.
  std::variant<std::string, WriteError> finish() && {
    if (!failed_key_.empty())
      return WriteError{"the text of `" + std::string(failed_key_) + "` is not valid UTF-8"};
    out_ += '}';
    return std::move(out_);
  }

 private:
  std::string out_;
  std::string_view failed_key_;
};

std::size_t texts_size(const ClientMessage& message) {
  auto device = [](const Device& d) { return d.name.size() + d.os.size() + d.version.size(); };
  return std::visit(Overload{
                        [&](const M::PairStart& m) { return device(m.device); },
                        [&](const M::Hello& m) { return m.token.size() + device(m.device); },
                        [](const M::MeetingStart& m) {
                          return m.project_id.size() + m.app.size() + (m.title ? m.title->size() : 0) +
                                 (m.lang ? m.lang->size() : 0);
                        },
                        [](const M::MeetingResume& m) { return m.meeting_id.size(); },
                        [](const M::Capture& m) { return m.media_type.size() + m.data.size(); },
                        [](const auto&) { return std::size_t{0}; },
                    },
                    message.kind);
}

}  // namespace

std::variant<std::string, WriteError> write_client_message(const ClientMessage& message) {
  MessageWriter w(texts_size(message));
  // Example: a Hello gives {"t":"hello","token":"…","device":{"name":"…","os":"…","version":"…"}},
  // with members in call order.
  w.raw("{\"t\":\"");
  w.raw(kind_name(message));
  w.raw("\"");
  std::visit(Overload{
                 [&](const M::PairStart& m) { w.device(m.device); },
                 [&](const M::Hello& m) {
                   w.text(",\"token\":", "token", m.token);
                   w.device(m.device);
                 },
                 [&](const M::MeetingStart& m) {
                   w.text(",\"projectId\":", "projectId", m.project_id);
                   w.text(",\"app\":", "app", m.app);
                   if (m.title) w.text(",\"title\":", "title", *m.title);
                   if (m.lang) w.text(",\"lang\":", "lang", *m.lang);
                 },
                 [&](const M::MeetingResume& m) { w.text(",\"meetingId\":", "meetingId", m.meeting_id); },
                 [&](const M::MeetingEnd&) {},
                 [&](const M::Capturing& m) {
                   w.boolean(",\"mic\":", m.sources.mic);
                   w.boolean(",\"system\":", m.sources.system);
                   w.boolean(",\"screen\":", m.sources.screen);
                 },
                 [&](const M::Capture& m) {
                   w.text(",\"mediaType\":", "mediaType", m.media_type);
                   w.text(",\"data\":", "data", m.data);
                   w.number(",\"width\":", m.width);
                   w.number(",\"height\":", m.height);
                 },
                 [&](const M::WebTicket&) {},
                 [&](const M::Ping&) {},
             },
             message.kind);
  return std::move(w).finish();
}

}  // namespace tarnix
