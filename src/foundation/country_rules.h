// The fixed tables behind country detection and server labels.
#pragma once

#include <array>
#include <map>
#include <string_view>
#include <vector>

namespace orvantix::vless {

struct CountryRule {
    std::vector<std::string_view> needles;  // lower case, in the order they are tried
    std::string_view name;                  // English
    std::string_view name_ru;               // Russian
    std::string_view iso2;                  // lower case, unique in the table
    std::string_view flag;                  // the two regional indicators of the upper-case code
};

// The first row with a matching needle wins, so the order matters.
extern const std::array<CountryRule, 31> COUNTRY_RULES;

// Upper-case city codes and their texts in labels.
extern const std::map<std::string_view, std::string_view> CITY_NAMES;

inline constexpr std::string_view kGlobeFlag = "\U0001F310";

}  // namespace orvantix::vless
