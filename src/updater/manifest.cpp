/*
 * Turns the bytes of an update manifest into a Manifest and picks the package entry from it.
 * parse_manifest() reads the fields one by one, passes the first error up with context, and fills
 * either `platforms` or `direct`, where select_platform() later looks. It checks the date through
 * parse_rfc3339(), while expand_endpoint() works on a template string alone. The functions share
 * no state.
 */
#include "updater/manifest.h"

#include <nlohmann/json.hpp>

namespace trellicast::updater {
namespace {

using nlohmann::json;

// Three outcomes: an error for a value of another type, an empty optional for a missing or null
// field, else the text. Callers test the Result first, then the optional inside.
Result<std::optional<std::string>> optional_string(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return Error(std::string("field `") + key + "` is not a string");
  return std::optional<std::string>(it->get<std::string>());
}

Result<PlatformEntry> parse_entry(const json& obj) {
  if (!obj.is_object()) return Error("not an object");
  auto url = optional_string(obj, "url");
  if (!url) return url.take_error();
  auto sig = optional_string(obj, "signature");
  if (!sig) return sig.take_error();
  if (!*url) return Error("missing field `url`");
  if (!*sig) return Error("missing field `signature`");
  return PlatformEntry{**url, **sig};
}

// Reads exactly `n` digits, so "05" gives 5 and " 5" fails. The bounds check comes first, which
// lets callers probe a short string; `out` is meaningful only when the answer is true.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so a leap day falls at its end, and January and February
  // belong to the year before. 1970-01-01 becomes year 1969: era 4, yoe 369, doy 306, doe 135080,
  // and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

Result<int64_t> parse_rfc3339(std::string_view s) {
  Error bad("invalid RFC 3339 date-time \"" + std::string(s) + "\"");
  int year, month, day, hour, minute, second;
  // The size test must stand before the fixed positions are indexed; the || chain stops at the
  // first failure.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return bad;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return bad;
  int mdays = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  // Second 60 is let through for leap seconds; 23:59:60 then counts as the next midnight.
  if (day < 1 || day > mdays || hour > 23 || minute > 59 || second > 60) return bad;
  size_t pos = 19;
  // A fraction needs at least one digit and is skipped, so the result is in whole seconds.
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return bad;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return bad;
    // Local time minus its offset is UTC: for 12:00:00+02:00 the offset is 7200, which puts the
    // result at 10:00:00Z.
    offset = (s[pos] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return bad;
  }
  if (pos != s.size()) return bad;
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
}

Result<Manifest> parse_manifest(std::string_view body) {
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error("the update manifest is not valid JSON");
  if (!doc.is_object()) return Error("the update manifest is not a JSON object");
  Manifest m;

  auto version = optional_string(doc, "version");
  if (!version) return version.take_error().context("bad update manifest");
  if (!*version) {
    version = optional_string(doc, "name");
    if (!version) return version.take_error().context("bad update manifest");
  }
  if (!*version) return Error("bad update manifest: missing field `version`");
  auto sv = parse_semver(**version);
  if (!sv) return sv.take_error().context("bad update manifest");
  m.version = std::move(*sv);
  m.version_text = **version;

  auto notes = optional_string(doc, "notes");
  if (!notes) return notes.take_error().context("bad update manifest");
  m.notes = notes->value_or("");

  auto pub = optional_string(doc, "pub_date");
  if (!pub) return pub.take_error().context("bad update manifest");
  if (*pub) {
    auto t = parse_rfc3339(**pub);
    if (!t) return t.take_error().context("bad update manifest: field `pub_date`");
    m.pub_date = **pub;
  }

  // A null `platforms` counts as absent and leads to the top-level entry. When it is an object,
  // one malformed entry fails the whole manifest, even for other platforms, and a top-level url is
  // ignored. An empty object passes here; select_platform() then finds nothing.
  if (auto it = doc.find("platforms"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return Error("bad update manifest: field `platforms` is not an object");
    for (auto& [key, val] : it->items()) {
      auto e = parse_entry(val);
      if (!e) return e.take_error().context("bad update manifest: platform `" + key + "`");
      m.platforms.emplace(key, std::move(*e));
    }
  } else {
    auto e = parse_entry(doc);
    if (!e)
      return e.take_error().context(
          "bad update manifest: neither `platforms` nor a top-level `url` and `signature`");
    m.direct = std::move(*e);
  }
  return m;
}

// One pass from left to right: inserted values are not scanned again, and unknown placeholders are
// copied as they stand.
std::string expand_endpoint(std::string_view tmpl, std::string_view target, std::string_view arch) {
  std::string out;
  while (!tmpl.empty()) {
    if (tmpl.starts_with("{{target}}")) {
      out += target;
      tmpl.remove_prefix(10);
    } else if (tmpl.starts_with("{{arch}}")) {
      out += arch;
      tmpl.remove_prefix(8);
    } else {
      out += tmpl.front();
      tmpl.remove_prefix(1);
    }
  }
  return out;
}

Result<PlatformEntry> select_platform(const Manifest& m, std::string_view target, std::string_view arch,
                                      std::string_view bundle_type) {
  // A direct entry is returned without looking at target, arch or bundle type.
  if (m.direct) return *m.direct;
  std::string base = std::string(target) + "-" + std::string(arch);
  std::string typed = bundle_type.empty() ? std::string() : base + "-" + std::string(bundle_type);
  if (!typed.empty())
    if (auto it = m.platforms.find(typed); it != m.platforms.end()) return it->second;
  if (auto it = m.platforms.find(base); it != m.platforms.end()) return it->second;
  return Error("the update manifest has no entry for this platform (" +
               (typed.empty() ? base : typed + " or " + base) + ")");
}

}  // namespace trellicast::updater
