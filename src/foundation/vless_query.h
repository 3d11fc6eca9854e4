// The query parameters of a server link, in the two forms the link kinds use.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvantix::vless::detail {

enum class QueryForm {
    // Pieces without "=" and empty values are dropped; values are percent-decoded twice, so a
    // parameter is missing or a non-empty text.
    Vless,
    // A piece without "=" is a name with an empty value; empty values stay; decoded once.
    Hysteria2,
};

class QueryParams {
  public:
    // Cuts at "&" only; "+" becomes a blank, then percent-escapes are decoded; the last value of a
    // repeated name counts; names match case included.
    QueryParams(std::string_view query, QueryForm form);

    const std::string* find(std::string_view name) const;
    // The value of the first name present.
    std::optional<std::string> first_of(std::initializer_list<std::string_view> names) const;

  private:
    // A tree, not a hash: a link from outside cannot make its lookups degrade.
    std::map<std::string, std::string, std::less<>> items_;
};

}  // namespace orvantix::vless::detail
