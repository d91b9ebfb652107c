/*
 * Two text helpers for the core: the notification title for a capture source that failed, and the
 * one-line debug text for each Effect. effect_debug visits the effect's variant with an Overload
 * holding one lambda per alternative. Because the visit must cover every alternative, adding a
 * kind to Effect::Kind without a lambda here stops the build.
 */
#include "core/state.hpp"

#include <fmt/format.h>

#include "core/overload.hpp"

namespace tarnix {

std::string_view capture_source_title(CaptureSource source) {
  switch (source) {
    case CaptureSource::Mic:
      return "Velmora cannot use the microphone";
    case CaptureSource::CallAudio:
      return "Velmora cannot hear the call";
    case CaptureSource::Screen:
      return "Velmora cannot see the call's window";
  }
  // Reached only when source holds a value outside the three enumerators, which its uint8_t base
  // allows; it falls back to the microphone title.
  return "Velmora cannot use the microphone";
}

std::string effect_debug(const Effect& effect) {
  using E = Effect;
  return std::visit(
      Overload{
          [](const E::Connect&) -> std::string { return "Connect"; },
          [](const E::Disconnect&) -> std::string { return "Disconnect"; },
          [](const E::Send& e) -> std::string { return fmt::format("Send({})", kind_name(e.message)); },
          [](const E::Stream& e) -> std::string { return fmt::format("Stream({})", e.on); },
          [](const E::StartListening& e) -> std::string {
            // An absent call stands for the whole computer, which is the same meaning
            // StartListening gives it.
            return fmt::format("StartListening(#{}, {}, screen {})", e.session,
                               e.call ? e.call->app : std::string("whole computer"), e.screen);
          },
          [](const E::StartScreen& e) -> std::string {
            // StartScreen always carries a call, so its app is printed without a check.
            return fmt::format("StartScreen(#{}, {})", e.session, e.call.app);
          },
          [](const E::StopScreen& e) -> std::string { return fmt::format("StopScreen(#{})", e.session); },
          [](const E::StopListening&) -> std::string { return "StopListening"; },
          [](const E::OpenBrowser& e) -> std::string { return fmt::format("OpenBrowser({})", e.url); },
          [](const E::Notify& e) -> std::string { return fmt::format("Notify({}: {})", e.title, e.body); },
          [](const E::OfferUpdate& e) -> std::string { return fmt::format("OfferUpdate({}: {})", e.title, e.url); },
          [](const E::Log& e) -> std::string { return fmt::format("Log({})", e.text); },
          [](const E::SaveSettings&) -> std::string { return "SaveSettings"; },
          [](const E::SaveToken&) -> std::string { return "SaveToken(\u2026)"; },
          [](const E::ForgetToken&) -> std::string { return "ForgetToken"; },
          [](const E::RefreshTray&) -> std::string { return "RefreshTray"; },
          [](const E::ShowWindow&) -> std::string { return "ShowWindow"; },
          [](const E::ShowJoin&) -> std::string { return "ShowJoin"; },
          [](const E::SwitchAccount& e) -> std::string { return fmt::format("SwitchAccount({})", e.name); },
          [](const E::Join& e) -> std::string { return fmt::format("Join({})", e.address.name); },
          [](const E::Add& e) -> std::string { return fmt::format("Add({})", e.address.name); },
          [](const E::JoinRefused& e) -> std::string { return fmt::format("JoinRefused({})", e.text); },
          [](const E::SaveWeb& e) -> std::string { return fmt::format("SaveWeb({})", e.url); },
          [](const E::WebTicket& e) -> std::string {
            // Only a refused ticket shows its text, which is then the reason. A granted ticket's
            // text is the secret ticket itself, so it is replaced by an ellipsis.
            if (e.refused) return fmt::format("WebTicket(#{}, refused: {})", e.id, e.text);
            return fmt::format("WebTicket(#{}, \u2026)", e.id);
          },
          [](const E::Quit&) -> std::string { return "Quit"; },
      },
      effect.kind);
}

}  // namespace tarnix
