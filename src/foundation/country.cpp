/*
 * Finds a server's country from its name and address, and builds its Russian label. A country code
 * as the first word, after any brand word, decides at once. Failing that, the name and address are
 * searched for each rule's needles in table order. The last fallback is the cleaned name itself,
 * or a generic server. server_label cuts a leading country name or code off the name, translates
 * city codes and appends the remaining words and the protocol to the Russian country name.
 */
#include <algorithm>
#include <string>

#include "base/text.h"
#include "foundation/country_rules.h"
#include "foundation/vless.h"
#include "foundation/vless_pattern.h"
#include "foundation/vless_text.h"

namespace orvantix::vless {

namespace {

// A brand word at the very start of a name, followed by white space. Our caseless rule also takes
// the dotless i and the dotted capital I for "i", which PCRE2 does not on its own.
std::string remove_brand_prefix(const std::string& cleaned) {
    // Compiled once and anchored at the start. At least one space must follow, so a name that is
    // only the brand word keeps it: "orvantix de 1" becomes "de 1".
    static const detail::CaselessPattern brand("^(?:orvant[i\\x{131}\\x{130}]x|orvanet)[" +
                                               std::string(detail::kSpaceClass) + "]+");
    if (const auto match = brand.find(cleaned)) {
        return cleaned.substr(match->end);
    }
    return cleaned;
}

// One needle of a rule, with the tests that decide how it is searched worked out ahead of time.
struct Needle {
    std::string_view text;
    bool whole_word;  // at most 3 code points: must equal a word
    bool ascii;       // only such needles can occur in ASCII text
};

// Built on the first call; each row lines up with the COUNTRY_RULES row of the same index.
const std::vector<std::vector<Needle>>& compiled_needles() {
    static const std::vector<std::vector<Needle>> table = [] {
        std::vector<std::vector<Needle>> rows;
        for (const CountryRule& rule : COUNTRY_RULES) {
            std::vector<Needle> needles;
            for (std::string_view needle : rule.needles) {
                // Short needles must equal a whole word, so a two-letter needle does not hit
                // inside a longer word.
                needles.push_back({needle, text::cp_length(needle) <= 3, text::is_ascii(needle)});
            }
            rows.push_back(std::move(needles));
        }
        return rows;
    }();
    return table;
}

Country from_rule(const CountryRule& rule) {
    return {std::string(rule.name), std::string(rule.name_ru), std::string(rule.iso2),
            std::string(rule.flag)};
}

}  // namespace

Country detect_country(std::string_view name, std::string_view address) {
    const std::string cleaned = normalize_text(name);

    // Only a country code as the first word decides before the needles are tried.
    const std::string first_text = text::simple_lower(remove_brand_prefix(cleaned));
    // Only a plain space ends the first word; with none, npos makes the whole text the first word.
    const std::string_view first = std::string_view(first_text).substr(0, first_text.find(' '));
    if (!first.empty()) {
        for (const CountryRule& rule : COUNTRY_RULES) {
            if (rule.iso2 == first) {
                return from_rule(rule);
            }
        }
    }

    // The address joins the name, so a hint found only in the address still counts.
    std::string joined(name);
    joined += ' ';
    joined += address;
    const std::string haystack = text::to_lower(normalize_text(joined));
    const std::vector<std::string_view> words = detail::blank_words(haystack);
    const bool ascii_haystack = text::is_ascii(haystack);
    const auto& needles = compiled_needles();
    for (std::size_t row = 0; row < COUNTRY_RULES.size(); ++row) {
        for (const Needle& needle : needles[row]) {
            // A needle with non-ASCII bytes cannot occur in ASCII text, so it is not searched.
            if (ascii_haystack && !needle.ascii) {
                continue;
            }
            const bool hit = needle.whole_word
                                 ? std::find(words.begin(), words.end(), needle.text) != words.end()
                                 : haystack.find(needle.text) != std::string::npos;
            if (hit) {
                return from_rule(COUNTRY_RULES[row]);
            }
        }
    }

    // No needle matched: the cleaned name serves as both the English and the Russian name, with no
    // code.
    if (!cleaned.empty()) {
        return {cleaned, cleaned, "", std::string(kGlobeFlag)};
    }
    return {"Server", "Сервер", "", std::string(kGlobeFlag)};
}

std::string server_label(const VlessServer& server) {
    const std::string name = remove_brand_prefix(normalize_text(server.name));
    std::vector<std::string> words = text::split_ws(name);

    std::vector<const std::string*> candidates;
    // Only the non-empty ones of the code and the two country names are tried.
    for (const std::string* candidate : {&server.iso2, &server.country, &server.country_ru}) {
        if (!candidate->empty()) {
            candidates.push_back(candidate);
        }
    }
    // Longest first, so "Germany Frankfurt" loses "Germany" rather than nothing to "de";
    // stable_sort keeps this listed order among equal lengths.
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto* a, const auto* b) {
        return text::cp_length(*a) > text::cp_length(*b);
    });
    const std::string folded_name = text::casefold(name);
    for (const std::string* candidate : candidates) {
        const std::string folded = text::casefold(*candidate);
        // The candidate must be the whole name or be followed by a space: "de fra" is cut after
        // "de", but "denmark" is not.
        if (folded_name == folded || folded_name.starts_with(folded + ' ')) {
            // The cut counts the code points of the candidate as written, not of its folded form.
            const std::size_t cut = text::cp_left(name, text::cp_length(*candidate)).size();
            words = text::split_ws(std::string_view(name).substr(cut));
            break;
        }
    }

    std::string detail;
    for (const std::string& word : words) {
        if (!detail.empty()) {
            detail += ' ';
        }
        // City codes are looked up in upper case; anything else is kept as written.
        if (const auto city = CITY_NAMES.find(text::to_upper(word)); city != CITY_NAMES.end()) {
            detail += city->second;
        } else if (text::casefold(word) == "test") {
            detail += "тест";
        } else {
            detail += word;
        }
    }

    std::string label = server.country_ru;
    const std::string folded_detail = text::casefold(detail);
    // The detail is left out when empty or when it only repeats the country: a name "Германия"
    // with country "Германия" gives just "Германия".
    if (!detail.empty() && folded_detail != text::casefold(server.country_ru)) {
        label += " · " + detail;
    }
    // The protocol is added unless the detail already names it.
    if (server.protocol == "hysteria2" && folded_detail.find("hysteria2") == std::string::npos) {
        label += " · Hysteria2";
    }
    return label;
}

}  // namespace orvantix::vless
