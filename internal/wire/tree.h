#pragma once

// Member access on the engines' generic configuration trees, shared by config and bridge. Their
// keys are the engines' format words and are matched exactly, letter case included.

#include <string>

#include "platform/json/json.h"

namespace tovlen::wire {

// The member `name` of `object`, or nullptr when it is absent or `object` is not an object.
template <class T>  // json::Tree or const json::Tree
T* member(T& object, const char* name) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// True when `value` exists and is the string `text`.
inline bool isText(const json::Tree* value, const char* text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// The member as a string; the empty text when it is absent or not a string.
inline std::string textOr(const json::Tree& object, const char* name) {
  const json::Tree* m = member(object, name);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

}  // namespace tovlen::wire
