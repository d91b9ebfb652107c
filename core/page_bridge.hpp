#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnix {

struct CoreState;

// One request of a page, tagged by "t".
struct FromPage {
  struct Ticket {
    std::uint64_t id = 0;  // the page's own request number
    bool operator==(const Ticket&) const = default;
  };
  struct Notify {
    std::string title;
    std::string body;
    bool operator==(const Notify&) const = default;
  };
  struct Open {
    std::string url;
    bool operator==(const Open&) const = default;
  };
  struct Pair {
    bool operator==(const Pair&) const = default;
  };
  struct PairPage {
    bool operator==(const PairPage&) const = default;
  };
  struct CancelPairing {
    bool operator==(const CancelPairing&) const = default;
  };
  struct Join {
    std::string name;
    bool operator==(const Join&) const = default;
  };
  struct Account {
    std::string name;
    bool operator==(const Account&) const = default;
  };
  struct AddAccount {
    bool operator==(const AddAccount&) const = default;
  };
  using Kind = std::variant<Ticket, Notify, Open, Pair, PairPage, CancelPairing, Join, Account, AddAccount>;
  Kind kind;
  bool operator==(const FromPage&) const = default;
};

// Reads the JSON text a page posted; none when it is no page request. Pages are untrusted: one JSON value
// only, the tag exact, no field twice, every field of its type, ids whole numbers within u64.
std::optional<FromPage> parse_page_message(std::string_view text);

// What every page is told about the program's state.
struct PageStatus {
  bool signed_in = false;
  bool pairing = false;
  std::optional<std::string> code;
  std::optional<std::string> account;
  std::vector<std::string> accounts;
  std::optional<std::string> app;  // the web app's address; its origin is the web app's origin
  bool operator==(const PageStatus&) const = default;
};

// The answer to a page's ticket request: the ticket, or why there is none.
struct PageResult {
  struct Ok {
    std::string value;
  };
  struct Error {
    std::string reason;
  };
  std::variant<Ok, Error> kind;
};

// The name of the DOM event on the top document through which the init script hands each request (its
// JSON text, as the event's detail) to the forwarder that the shell keeps in an isolated script world.
inline constexpr std::string_view PAGE_MESSAGE_EVENT = "velmora-desktop-message";

// signed_in: a token is held; pairing: a pairing is under way; code: only while a code is shown.
PageStatus build_page_status(const CoreState& state);

// The status as one compact JSON object: signedIn, pairing, code, account, accounts, app; absent texts as
// null. "{}" should a text not be writable.
std::string page_status_json(const PageStatus& status);

// The script every top frame runs before the page's own: defines window.velmoraDesktop and
// window.__velmoraReply, and replaces window.Notification.
std::string init_script(std::string_view version, std::string_view os);

// One-line scripts run in a page; each calls its function only when the page defined it.
std::string page_status_script(const PageStatus& status);
std::string page_reply_script(std::uint64_t id, const PageResult& result);
std::string join_error_script(std::string_view reason);

}  // namespace tarnix
