/*
 * Moves sign-in ticket ids through two queues. request_web_tickets sends one WebTicket request for
 * each waiting id and moves that id, in order, into tickets_in_flight. The two refuse functions
 * emit a refused WebTicket effect for each id and then empty the queues they covered.
 */
#include "core/state.hpp"

namespace tarnix {

void request_web_tickets(CoreState& state, std::vector<Effect>& effects) {
  while (!state.waiting_tickets.empty()) {
    state.tickets_in_flight.push_back(state.waiting_tickets.front());
    state.waiting_tickets.pop_front();
    effects.push_back(Effect{Effect::Send{{ClientMessage::WebTicket{}}}});
  }
}

// Waiting ids are left alone here; only those already sent are refused.
void refuse_tickets_connection_dropped(CoreState& state, std::vector<Effect>& effects) {
  for (const std::uint64_t id : state.tickets_in_flight) {
    effects.push_back(Effect{Effect::WebTicket{id, true, "The connection to Velmora dropped."}});
  }
  state.tickets_in_flight.clear();
}

void refuse_all_tickets(CoreState& state, const std::string& text, std::vector<Effect>& effects) {
  // In-flight ids are refused before waiting ones, each queue in its own order.
  for (const auto* queue : {&state.tickets_in_flight, &state.waiting_tickets}) {
    for (const std::uint64_t id : *queue) effects.push_back(Effect{Effect::WebTicket{id, true, text}});
  }
  state.tickets_in_flight.clear();
  state.waiting_tickets.clear();
}

}  // namespace tarnix
