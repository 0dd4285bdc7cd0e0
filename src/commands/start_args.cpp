/*
 * Builds the start record from the page's JSON one field at a time and returns at the first
 * problem, so a caller gets a complete record or one error.
 */
#include "commands/start_args.h"

#include "commands/dispatcher.h"

namespace trellicast {

Result<StartArgs> decode_start_args(const nlohmann::json& command_args) {
  constexpr std::string_view kCmd = "start_stream";
  auto args = arg_object(command_args, kCmd, "args");
  if (!args.ok()) return args.take_error();
  // Fields of the record, named as the page writes them.
  auto field = [&](std::string_view name) -> Result<std::string> {
    auto it = args->find(std::string(name));
    if (it == args->end()) return arg_error(kCmd, "args", "missing field `" + std::string(name) + "`");
    // Checked before the read because get<std::string>() throws on a null or a number; an empty
    // string passes.
    if (!it->is_string()) return arg_error(kCmd, "args", "field `" + std::string(name) + "` must be a string");
    return it->get<std::string>();
  };
  // The order of the reads decides which error is seen: with access_token and quality both
  // missing, only access_token is reported.
  auto token = field("access_token");
  if (!token.ok()) return token.take_error();
  auto url = field("whip_url");
  if (!url.ok()) return url.take_error();
  auto quality = field("quality");
  if (!quality.ok()) return quality.take_error();
  const Preset* preset = find_preset(*quality);
  if (preset == nullptr) {
    return arg_error(kCmd, "args", "unknown quality `" + *quality + "`, expected one of " + preset_names());
  }
  return StartArgs{std::move(token).value(), std::move(url).value(), *preset};
}

}  // namespace trellicast
