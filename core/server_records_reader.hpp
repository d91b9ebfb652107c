#pragma once
// Readers of the records inside the server's messages, from values already parsed by the message reader.
// Each gives the record, or the fault text that refuses the whole message.
#include <vector>

#include "core/json_reader.hpp"
#include "core/server_records.hpp"

namespace tarnix {

json::ReadFault read_meeting_record(json::Value value, Meeting& out);
json::ReadFault read_external_call_record(json::Value value, ExternalCall& out);
json::ReadFault read_capturing_record(json::Value value, Capturing& out);
json::ReadFault read_transcribing_record(json::Value value, Transcribing& out);
json::ReadFault read_user_record(json::Value value, User& out);
json::ReadFault read_project_record(json::Value value, Project& out);
// A JSON array of projects, in the array's order.
json::ReadFault read_project_list(json::Value value, std::vector<Project>& out);

}  // namespace tarnix
