/*
 * Splits a query string into a name-to-value map once, at construction, decoding each piece as its
 * QueryForm says. Lookups afterwards are plain map searches, and first_of tries several names in
 * order.
 */
#include "foundation/vless_query.h"
#include "base/text.h"

#include <algorithm>

#include "foundation/vless_text.h"

namespace orvantix::vless::detail {

namespace {

std::string decode_component(std::string_view raw) {
    std::string s(raw);
    // '+' becomes a blank before percent decoding, so "%2B" still yields a literal '+'.
    std::replace(s.begin(), s.end(), '+', ' ');
    return text::percent_decode(s);
}

}  // namespace

QueryParams::QueryParams(std::string_view query, QueryForm form) {
    std::size_t start = 0;
    // The '<=' test lets a trailing '&' produce one last empty piece, which is skipped. An empty
    // query runs once and yields nothing.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) {
            end = query.size();
        }
        const std::string_view piece = query.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) {
            continue;
        }
        const std::size_t eq = piece.find('=');
        const std::string_view raw_name = piece.substr(0, eq);
        const std::string_view raw_value =
            eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        if (form == QueryForm::Vless && raw_value.empty()) {
            continue;  // also covers a piece without "="
        }
        std::string name = decode_component(raw_name);
        std::string value = decode_component(raw_value);
        // A second decode, so "%2520" becomes "%20" after the first pass and a blank after this
        // one.
        if (form == QueryForm::Vless) {
            value = text::percent_decode(value);
        }
        // The last of repeated names wins: "a=1&a=2" gives "2".
        items_.insert_or_assign(std::move(name), std::move(value));
    }
}

const std::string* QueryParams::find(std::string_view name) const {
    const auto it = items_.find(name);
    return it == items_.end() ? nullptr : &it->second;
}

std::optional<std::string> QueryParams::first_of(
    std::initializer_list<std::string_view> names) const {
    for (std::string_view name : names) {
        if (const std::string* value = find(name)) {
            return *value;
        }
    }
    return std::nullopt;
}

}  // namespace orvantix::vless::detail
