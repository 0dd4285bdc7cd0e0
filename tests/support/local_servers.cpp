/*
 * Loads the shared server descriptions once and expands the placeholders in their strings with the
 * caller's values. An unreadable file, an unknown server or a placeholder without a value throws.
 */
#include "support/local_servers.h"

#include <fstream>
#include <stdexcept>

namespace tc_test {

const nlohmann::json& local_server(const std::string& name) {
  // Parsed on the first call and kept until the process ends, so returned references stay valid.
  // If the lambda throws, the next call tries again.
  static const nlohmann::json all = [] {
    std::string path = std::string(TC_SOURCE_DIR) + "/tools/local-servers.json";
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    return nlohmann::json::parse(in);
  }();
  if (!all.contains(name)) throw std::runtime_error("tools/local-servers.json has no " + name);
  return all.at(name);
}

std::string fill(const std::string& text, const Vars& vars) {
  std::string out;
  size_t at = 0;
  // Inserted values are not scanned again, and a brace without its partner is copied as it is.
  // With dir=/tmp/a, "{dir}/x" becomes "/tmp/a/x".
  while (true) {
    size_t open = text.find('{', at);
    if (open == std::string::npos) break;
    size_t close = text.find('}', open);
    if (close == std::string::npos) break;
    auto it = vars.find(text.substr(open + 1, close - open - 1));
    if (it == vars.end()) throw std::runtime_error("no value for " + text.substr(open, close - open + 1));
    out += text.substr(at, open - at) + it->second;
    at = close + 1;
  }
  return out + text.substr(at);
}

std::vector<std::string> fill_list(const nlohmann::json& list, const Vars& vars) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(fill(item.get<std::string>(), vars));
  return out;
}

std::map<std::string, std::string> fill_env(const nlohmann::json& object, const Vars& vars) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : object.items()) out[name] = fill(value.get<std::string>(), vars);
  return out;
}

std::chrono::milliseconds start_timeout(const nlohmann::json& entry) {
  // Multiplying before the cast keeps fractions: 1.5 s gives 1,500 ms.
  return std::chrono::milliseconds(static_cast<long>(entry.at("start_timeout_s").get<double>() * 1000));
}

}  // namespace tc_test
