#pragma once
// The command table: the page's commands by exact name, their argument
// decoding, and where they run. The shell only routes calls here and delivers
// the replies on its main thread.

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include <thread>

#include "common/error.h"

namespace trellicast {

// A command's answer: a JSON value, or an error whose rendered chain is the
// plain message string the page receives.
using CommandResult = Result<nlohmann::json>;
using CommandReply = std::function<void(CommandResult)>;

class Dispatcher {
 public:
  using Handler = std::function<CommandResult(const nlohmann::json& args)>;

  Dispatcher() = default;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;
  ~Dispatcher();  // waits for running asynchronous commands and joins their threads

  // A command run on the caller's (main) thread.
  void add_sync(std::string name, Handler handler);
  // A command run off the caller's thread; it replies when done.
  void add_async(std::string name, Handler handler);

  // Routes one call. Answers false for an unknown name (matched exactly and
  // case-sensitively) without calling `reply`. A synchronous command replies
  // before this returns; an asynchronous one replies later, from its own thread.
  bool dispatch(std::string_view name, const nlohmann::json& args, CommandReply reply);

  bool has(std::string_view name) const { return handlers_.count(name) != 0; }
  // Every registered name, sorted.
  std::vector<std::string> names() const;

  // Blocks until no asynchronous command is running.
  void wait_idle();

 private:
  struct Entry {
    Handler handler;
    bool async = false;
  };
  // One thread per running asynchronous command; a finished one is joined by
  // the next dispatch or wait_idle().
  struct Task {
    std::jthread thread;
    bool done = false;
  };
  void reap_finished();  // with mu_ held

  std::map<std::string, Entry, std::less<>> handlers_;
  std::mutex mu_;
  std::condition_variable idle_cv_;
  std::list<Task> tasks_;
  int running_ = 0;
};

// The shell's answer to a name no command has.
std::string unknown_command_message(std::string_view name);

// Argument decoding. Errors name the argument and the command.
Result<std::string> arg_string(const nlohmann::json& args, std::string_view command, std::string_view arg);
Result<nlohmann::json> arg_object(const nlohmann::json& args, std::string_view command, std::string_view arg);
Error arg_error(std::string_view command, std::string_view arg, std::string_view problem);

}  // namespace trellicast
