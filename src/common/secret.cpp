#include "common/secret.h"

#include <sodium.h>

#include <nlohmann/json.hpp>
#include <vector>

namespace quillmar {

void secure_zero(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) sodium_memzero(data, size);
}

void wipe(std::string& text) noexcept {
  // Growing to the capacity never reallocates and makes the spare bytes
  // (and a short string's in-object buffer) addressable.
  text.resize(text.capacity());
  secure_zero(text.data(), text.size());
  text.clear();
}

void wipe(nlohmann::json& value) noexcept {
  // Parents are listed before their children; containers are emptied in the
  // reverse order, so every one emptied holds only wiped, empty values and
  // no destructor recurses.
  std::vector<nlohmann::json*> containers;
  std::vector<nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    nlohmann::json* v = pending.back();
    pending.pop_back();
    switch (v->type()) {
      case nlohmann::json::value_t::string:
        wipe(v->get_ref<std::string&>());
        break;
      case nlohmann::json::value_t::binary: {
        auto& bytes = v->get_binary();
        secure_zero(bytes.data(), bytes.capacity());
        break;
      }
      case nlohmann::json::value_t::array:
        containers.push_back(v);
        for (auto& element : v->get_ref<nlohmann::json::array_t&>()) pending.push_back(&element);
        break;
      case nlohmann::json::value_t::object:
        containers.push_back(v);
        for (auto& [key, member] : v->get_ref<nlohmann::json::object_t&>())
          pending.push_back(&member);
        break;
      default:
        break;
    }
  }
  for (auto it = containers.rbegin(); it != containers.rend(); ++it) {
    nlohmann::json* v = *it;
    if (v->is_object()) {
      auto& members = v->get_ref<nlohmann::json::object_t&>();
      while (!members.empty()) {
        auto node = members.extract(members.begin());
        wipe(node.key());
      }
    } else {
      v->get_ref<nlohmann::json::array_t&>().clear();
    }
  }
  value = nullptr;
}

}  // namespace quillmar
