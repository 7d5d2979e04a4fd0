#pragma once
// Messages known by name, as a std::variant of one type per message, each type with a
// `static constexpr std::string_view kName`. A reader turns a name into the message with
// VariantNamed and hands it to std::visit with an overload set of one handler per type: a
// message added to the variant but not handled is then a compile error, and the list of
// names (VariantNames) is the variant itself. Pure, callable from any thread.
#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

namespace tarvik::Core {

namespace detail {
template <class Variant, size_t... I>
std::optional<Variant> VariantNamed(std::string_view name, std::index_sequence<I...>) {
  std::optional<Variant> out;
  (void)((std::variant_alternative_t<I, Variant>::kName == name && (out.emplace(std::in_place_index<I>), true)) ||
         ...);
  return out;
}
}  // namespace detail

// The message of that name, default-made; empty for a name no type of the variant has.
template <class Variant>
std::optional<Variant> VariantNamed(std::string_view name) {
  return detail::VariantNamed<Variant>(name, std::make_index_sequence<std::variant_size_v<Variant>>());
}

// The names of the variant's types, in its order.
template <class Variant>
constexpr auto VariantNames() {
  return []<size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::variant_alternative_t<I, Variant>::kName...};
  }(std::make_index_sequence<std::variant_size_v<Variant>>());
}

// Whether no two types of the variant share a name (a second one could never be read).
template <class Variant>
constexpr bool NamesAreUnique() {
  const auto names = VariantNames<Variant>();
  for (size_t i = 0; i < names.size(); ++i)
    for (size_t j = i + 1; j < names.size(); ++j)
      if (names[i] == names[j]) return false;
  return true;
}

// The name of the message the variant holds.
template <class Variant>
std::string_view NameOf(const Variant& message) {
  return std::visit([](const auto& m) { return std::decay_t<decltype(m)>::kName; }, message);
}

}  // namespace tarvik::Core
