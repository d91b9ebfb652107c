#pragma once
#include <string_view>

// The texts of the pages and scripts, each kept readable in a source file of its own.
namespace tarnix::page_sources {

extern const std::string_view INIT_SCRIPT;  // placeholders __VERSION__, __OS__
extern const std::string_view LOOK;         // the shared head of both pages
extern const std::string_view LOGO;         // the logo markup
extern const std::string_view JOIN_PAGE;    // __LOOK__, __LOGO__, __DOMAIN__, __JOIN__, __STATUS__
extern const std::string_view RAIL_PAGE;    // __LOOK__, __STATUS__

}  // namespace tarnix::page_sources
