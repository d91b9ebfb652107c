/*
 * Blocking questions to the sound server, asked on the calling thread. Connection owns a libpulse
 * main loop and context, and every wait goes through run_until, which turns the loop until a
 * condition holds, the context fails or a deadline passes. Query opens its own Connection and asks
 * one question per call: libpulse hands each entry to a collect callback that fills a Collect on
 * the caller's stack, and await turns the loop until the end is marked, then cancels the
 * operation.
 */
#include "platform/linux/pulse_query.hpp"

#include <algorithm>

namespace tarnix::pulse {
namespace {

// A null name or description becomes empty; a source counts as a monitor when it is the monitor of
// some output (sink).
SourceInfo to_source(const pa_source_info& i) {
  SourceInfo s;
  s.index = i.index;
  s.name = i.name ? i.name : "";
  s.description = i.description ? i.description : "";
  s.monitor = i.monitor_of_sink != PA_INVALID_INDEX;
  s.rate = i.sample_spec.rate;
  s.channels = i.sample_spec.channels;
  return s;
}

template <class T>
struct Collect {
  std::vector<T> items;
  bool done = false;
  bool failed = false;
};

// The callback of a list question: each entry converted, the end (or a failure) noted.
template <class T, class Info, T (*Convert)(const Info&)>
void collect(pa_context*, const Info* info, int eol, void* data) {
  auto* c = static_cast<Collect<T>*>(data);
  // libpulse calls this once per entry with eol 0, then once more with eol nonzero: positive at a
  // normal end, negative on failure. Either way the list is over, so the waiter stops.
  if (eol < 0) c->failed = true;
  if (eol != 0) {
    c->done = true;
    return;
  }
  c->items.push_back(Convert(*info));
}

SourceOutputInfo to_source_output(const pa_source_output_info& i) {
  SourceOutputInfo o;
  o.index = i.index;
  o.source = i.source;
  o.corked = i.corked != 0;
  // Properties the client did not set stay absent rather than becoming empty strings.
  if (const char* pid = pa_proplist_gets(i.proplist, PA_PROP_APPLICATION_PROCESS_ID)) o.process_id = pid;
  if (const char* binary = pa_proplist_gets(i.proplist, PA_PROP_APPLICATION_PROCESS_BINARY)) {
    o.process_binary = binary;
  }
  return o;
}

}  // namespace

Connection::~Connection() {
  // The subscribe callback is cleared first so that nothing calls back into this object while it
  // is torn down; a loop made without a context is still freed below.
  if (context_) {
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_) pa_mainloop_free(loop_);
}

Status Connection::connect(SteadyTime deadline) {
  loop_ = pa_mainloop_new();
  if (!loop_) return Error("the sound server's loop cannot be made");
  context_ = pa_context_new(pa_mainloop_get_api(loop_), CLIENT_NAME);
  if (!context_) return Error("the sound server's context cannot be made");
  // NOAUTOSPAWN: a server that is not running is a failure, not one started for this client.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return failure("cannot connect to the sound server");
  }
  const Status ready =
      run_until([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; }, deadline);
  if (!ready) return ready.error().context("cannot connect to the sound server");
  return Ok{};
}

bool Connection::good() const {
  return context_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
}

bool Connection::iterate(std::chrono::milliseconds limit) {
  // pa_mainloop_prepare takes microseconds, so 2000 ms becomes 2000000; a negative limit is
  // clamped to 0, a turn that does not block.
  const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  return pa_mainloop_prepare(loop_, static_cast<int>(std::max<long long>(usec, 0))) >= 0 &&
         pa_mainloop_poll(loop_) >= 0 && pa_mainloop_dispatch(loop_) >= 0;
}

Status Connection::run_until(const std::function<bool()>& done, SteadyTime deadline) {
  for (;;) {
    // done is checked before the connection's health, so an answer that arrived in the same turn
    // as a failure still counts.
    if (done()) return Ok{};
    if (!good()) return failure("the sound server connection failed");
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error("the sound server did not answer in time");
    if (!iterate(left)) return Error("the sound server's loop failed");
  }
}

Status Connection::await(pa_operation* op, const std::function<bool()>& done, SteadyTime deadline) {
  if (!op) return failure("the sound server refused the question");
  const Status s = run_until(done, deadline);
  // Cancelling also covers the timeout and failure paths, where the operation may still be running
  // and its callback points at the caller's local data.
  pa_operation_cancel(op);
  pa_operation_unref(op);
  return s;
}

Error Connection::failure(const char* what) const {
  const int err = context_ ? pa_context_errno(context_) : PA_ERR_UNKNOWN;
  return Error(pa_strerror(err)).context(what);
}

Result<std::unique_ptr<Query>> Query::connect(std::chrono::milliseconds limit) {
  // new rather than make_unique, because the constructor is private.
  std::unique_ptr<Query> q(new Query());
  if (Status s = q->connection_.connect(std::chrono::steady_clock::now() + limit); !s) return s.error();
  return q;
}

Status Query::await(pa_operation* op, const bool& done, const char* asking) {
  if (!op) return connection_.failure(asking);
  // The lambda reads done by reference, so it sees what the collect callback writes during the
  // loop's turns.
  return connection_.await(
      op, [&done] { return done; }, std::chrono::steady_clock::now() + QUERY_LIMIT);
}

Result<std::vector<SourceInfo>> Query::sources() {
  Collect<SourceInfo> c;
  pa_operation* op = pa_context_get_source_info_list(connection_.context(),
                                                     collect<SourceInfo, pa_source_info, to_source>, &c);
  if (const Status s = await(op, c.done, "cannot ask for the sources"); !s) return s.error();
  // A finished list with failed set ended in an error; the entries gathered before it are dropped.
  if (c.failed) return connection_.failure("cannot read the sources");
  return std::move(c.items);
}

Result<std::optional<SourceInfo>> Query::source_by_name(const std::string& name) {
  Collect<SourceInfo> c;
  pa_operation* op = pa_context_get_source_info_by_name(connection_.context(), name.c_str(),
                                                        collect<SourceInfo, pa_source_info, to_source>, &c);
  if (const Status s = await(op, c.done, "cannot ask for the source"); !s) return s.error();
  // No such source is an answer, not a failure.
  if (c.items.empty()) return std::optional<SourceInfo>();
  return std::optional<SourceInfo>(std::move(c.items.front()));
}

Result<std::vector<SourceOutputInfo>> Query::source_outputs() {
  Collect<SourceOutputInfo> c;
  pa_operation* op = pa_context_get_source_output_info_list(
      connection_.context(), collect<SourceOutputInfo, pa_source_output_info, to_source_output>, &c);
  if (const Status s = await(op, c.done, "cannot ask who records"); !s) return s.error();
  if (c.failed) return connection_.failure("cannot read who records");
  return std::move(c.items);
}

Result<std::optional<std::string>> Query::default_source_name() {
  struct Answer {
    std::optional<std::string> name;
    bool done = false;
  } a;
  pa_operation* op = pa_context_get_server_info(
      connection_.context(),
      [](pa_context*, const pa_server_info* i, void* data) {
        auto* a = static_cast<Answer*>(data);
        // An empty default name counts as none; done is set even when info is null, so that answer
        // ends the wait instead of running to the deadline.
        if (i && i->default_source_name && *i->default_source_name) a->name = i->default_source_name;
        a->done = true;
      },
      &a);
  if (const Status s = await(op, a.done, "cannot ask for the server's defaults"); !s) return s.error();
  return std::move(a.name);
}

}  // namespace tarnix::pulse
