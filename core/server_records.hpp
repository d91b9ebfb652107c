/*
 * Plain value records carried by the server's messages: users, projects, meetings, and the
 * external call that a meeting may hold, with Capturing and Transcribing nested inside
 * ExternalCall. Each record defaults operator==, so two records compare equal only when every
 * member, nested ones included, is equal.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnix {

struct User {
  std::string id;
  std::string name;
  bool operator==(const User&) const = default;
};

struct Project {
  std::string id;
  std::string name;
  bool operator==(const Project&) const = default;
};

// Which sources run: the microphone, the call's audio, the call's window.
struct Capturing {
  bool mic = false;
  bool system = false;
  bool screen = false;
  bool operator==(const Capturing&) const = default;
};

struct Transcribing {
  bool ok = false;
  // The reader marks "problem" as Defaulted, so a message may leave it out.
  std::optional<std::string> problem;
  bool operator==(const Transcribing&) const = default;
};

struct ExternalCall {
  User owner;
  std::string app;
  std::string device;
  Capturing capturing;
  bool connected = false;
  Transcribing transcribing;
  bool operator==(const ExternalCall&) const = default;
};

struct Meeting {
  std::string id;
  std::string project_id;
  std::string title;
  std::uint64_t started_at = 0;
  std::optional<std::uint64_t> ended_at;
  std::uint32_t lines = 0;
  std::uint32_t captures = 0;
  // Read from a nullable "external" field through read_external_call_record.
  std::optional<ExternalCall> external;
  bool operator==(const Meeting&) const = default;
};

}  // namespace tarnix
