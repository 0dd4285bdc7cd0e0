/*
 * Routes commands by name to their handlers and decodes their arguments. A synchronous handler
 * runs inside dispatch(), an asynchronous one on a thread of its own, and both answer through the
 * reply callback. mu_ guards the task list and the running count, which wait_idle() and the
 * destructor use to wait for the threads. handlers_ is read without the lock, so commands must be
 * registered before other threads call in.
 */
#include "commands/dispatcher.h"


namespace trellicast {
namespace {

std::string json_type_name(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::discarded: return "nothing";
    default: return "a number";
  }
}

// The pointer leads into args and is valid only as long as args is unchanged.
Result<const nlohmann::json*> lookup(const nlohmann::json& args, std::string_view command, std::string_view arg) {
  if (!args.is_object()) return arg_error(command, arg, "the arguments are not an object");
  auto it = args.find(std::string(arg));
  if (it == args.end()) return arg_error(command, arg, "missing required argument");
  return &*it;
}

}  // namespace

Dispatcher::~Dispatcher() { wait_idle(); }

void Dispatcher::add_sync(std::string name, Handler handler) {
  handlers_[std::move(name)] = Entry{std::move(handler), false};
}

void Dispatcher::add_async(std::string name, Handler handler) {
  handlers_[std::move(name)] = Entry{std::move(handler), true};
}

// An exception from a handler becomes an error reply; escaping from a task's thread it would end
// the process.
static CommandResult run_guarded(const Dispatcher::Handler& h, const nlohmann::json& args) {
  try {
    return h(args);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

bool Dispatcher::dispatch(std::string_view name, const nlohmann::json& args, CommandReply reply) {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return false;
  const Entry& entry = it->second;
  if (!entry.async) {
    reply(run_guarded(entry.handler, args));
    return true;
  }
  // The task runs to its end even if the page goes away; the dispatcher joins it.
  std::lock_guard lock(mu_);
  // Joins what has finished since the last call, so the list does not grow with the number of
  // calls.
  reap_finished();
  ++running_;
  // A std::list keeps its elements in place, so the thread's reference to its task holds while
  // others are added or removed.
  Task& task = tasks_.emplace_back();
  // The handler and arguments are copied into the thread, since the caller's args may be gone once
  // dispatch() returns.
  task.thread = std::jthread([this, &task, handler = entry.handler, args, reply = std::move(reply)]() mutable {
    // Runs without mu_, so a handler or reply may itself call dispatch().
    reply(run_guarded(handler, args));
    std::lock_guard done_lock(mu_);
    task.done = true;
    if (--running_ == 0) idle_cv_.notify_all();
  });
  return true;
}

std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> out;
  for (const auto& [name, entry] : handlers_) out.push_back(name);
  return out;
}

void Dispatcher::reap_finished() {
  // A finished task has only to leave its thread function: the joins are short.
  tasks_.remove_if([](Task& t) {
    if (!t.done) return false;
    // done is set under mu_ and read under mu_, so this thread has already released the lock and
    // joining it here cannot deadlock.
    t.thread.join();
    return true;
  });
}

// Must not be called from an asynchronous handler or its reply: that command still counts as
// running, so the wait would never end.
void Dispatcher::wait_idle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [this] { return running_ == 0; });
  reap_finished();
}

std::string unknown_command_message(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

Error arg_error(std::string_view command, std::string_view arg, std::string_view problem) {
  return Error("invalid args `" + std::string(arg) + "` for command `" + std::string(command) +
               "`: " + std::string(problem));
}

Result<std::string> arg_string(const nlohmann::json& args, std::string_view command, std::string_view arg) {
  auto v = lookup(args, command, arg);
  if (!v.ok()) return v.take_error();
  if (!(*v)->is_string()) return arg_error(command, arg, "expected a string, got " + json_type_name(**v));
  return (*v)->get<std::string>();
}

Result<nlohmann::json> arg_object(const nlohmann::json& args, std::string_view command, std::string_view arg) {
  auto v = lookup(args, command, arg);
  if (!v.ok()) return v.take_error();
  if (!(*v)->is_object()) return arg_error(command, arg, "expected an object, got " + json_type_name(**v));
  // A copy, so the result does not depend on the lifetime of args.
  return **v;
}

}  // namespace trellicast
