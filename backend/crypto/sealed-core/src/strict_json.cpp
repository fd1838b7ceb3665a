#include "velmorin/sealed_core/strict_json.hpp"

#include <algorithm>
#include <set>

namespace velmorin::strict_json {

Json parse_unique_names(std::string_view text) {
  // The parser callback sees every member name before its value; a stack of
  // name sets (one per open object) finds a repeated name at any depth. The
  // name is copied only when it is repeated.
  std::vector<std::set<std::string>> open;
  auto reject_repeated = [&open](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open.emplace_back(); break;
      case Json::parse_event_t::object_end: open.pop_back(); break;
      case Json::parse_event_t::key: {
        const auto [at, added] = open.back().insert(parsed.get<std::string>());
        if (!added) throw RepeatedName{*at};
        break;
      }
      default: break;
    }
    return true;
  };
  return Json::parse(text.begin(), text.end(), reject_repeated,
                     /*allow_exceptions=*/true, /*ignore_comments=*/false);
}

std::optional<Json> parse(std::string_view text) noexcept {
  // nlohmann skips a leading byte-order mark; a strict document has only
  // whitespace around its value.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // nlohmann takes a NUL byte outside a string for the end of the input and
  // would accept whatever follows it. A raw NUL is never valid JSON (between
  // values it is not whitespace, inside a string it must be escaped), so one
  // anywhere rejects the document.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  try {
    Json value = parse_unique_names(text);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> as_string(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::optional<std::uint64_t> as_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::uint8_t> as_u8(const Json& value) {
  auto v = as_u64(value);
  if (!v || *v > 255) return std::nullopt;
  return static_cast<std::uint8_t>(*v);
}

std::optional<bool> as_bool(const Json& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

Object::Object(const Json& value) {
  if (value.is_object()) object_ = &value;
}

const Json* Object::get(std::string_view name) {
  if (object_ == nullptr) return nullptr;
  known_.emplace_back(name);
  auto it = object_->find(std::string(name));
  return it == object_->end() ? nullptr : &*it;
}

const Json* Object::get_non_null(std::string_view name) {
  const Json* v = get(name);
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

bool Object::only_known() const {
  if (object_ == nullptr) return false;
  return std::all_of(object_->items().begin(), object_->items().end(), [this](const auto& item) {
    return std::find(known_.begin(), known_.end(), item.key()) != known_.end();
  });
}

}  // namespace velmorin::strict_json
