#include <gtest/gtest.h>

#include "foundation/vless.h"

namespace orvantix::vless {
namespace {

using Links = std::vector<std::string>;

// Standard Base64 with padding, for building subscription texts.
std::string base64(std::string_view bytes) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) {
            out += alphabet[(v >> shift) & 63];
        }
    }
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += std::string{alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += std::string{alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63],
                           alphabet[(v >> 6) & 63], '='};
    }
    return out;
}

TEST(ExtractLinks, PlainText) {
    const std::pair<std::optional<std::string>, Links> cases[] = {
        {std::nullopt, {}},
        {"", {}},
        {"hello world", {}},
        {"x 'vless://a@b#n' y", {"vless://a@b#n"}},
        {"vless://a@b\nvless://c@d\r\nvless://a@b", {"vless://a@b", "vless://c@d"}},
        {R"({"servers": ["VLESS://x@y?a=1&b=2", "<hy2://p@h>"], "t": "Hysteria2://q@r,"})",
         {"VLESS://x@y?a=1&b=2", "hy2://p@h", "Hysteria2://q@r,"}},
        {"see:vless://a@b.", {"vless://a@b."}},
        {"vless://", {}},
        {"ss://x trojan://y hy2://z", {"hy2://z"}},
        // Caseless matching also pairs the long s with "s" and the dotless i with "i".
        {"vleſs://a@b hyſterıa2://c@d HYSTERİA2://e@f",
         {"vleſs://a@b", "hyſterıa2://c@d", "HYSTERİA2://e@f"}},
        // White space ends a link; U+180E is not white space.
        {"vless://a@b\u00A0x vless://c@d\x1Cy vless://e@f\u180Ez",
         {"vless://a@b", "vless://c@d", "vless://e@f\u180Ez"}},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(extract_vless_links(in), out) << in.value_or("<none>");
    }
}

TEST(ExtractLinks, Base64Subscription) {
    const std::string two = "vless://a@b#one\nhy2://pw@c:8443#two\n";
    const std::string one = "vless://a@b#n";
    const std::string one_b64 = "dmxlc3M6Ly9hQGIjbg==";
    const std::string body = base64(two);
    const std::string wrapped = body.substr(0, 10) + "\n  " + body.substr(10) + "\n";
    const Links both = {"vless://a@b#one", "hy2://pw@c:8443#two"};
    const std::pair<std::string, Links> cases[] = {
        {body, both},
        {wrapped, both},
        // Padding is added when missing.
        {"dmxlc3M6Ly9hQGIjbg", {one}},
        // Characters outside the alphabet are skipped; a complete "=" ending stops the data.
        {"!dmxl*éc3M6Ly9hQGIjbg==", {one}},
        {one_b64 + "garbage", {one}},
        {"dmxlc3M6Ly9hQGIjbg=ZZ=",
         {"vless://a@b#n"
          "\x06"
          "Y"}},
        // Invalid UTF-8 in the decoded bytes is dropped.
        {base64("vless://a@b#\xFF\xC3n"), {one}},
        // Decodes, but holds no link.
        {base64("hello there"), {}},
        // One data character left over: not Base64, the text stays as it was.
        {base64("vless://a@b#n12") + "Q", {}},
        // Skipped characters count toward the padding: two data characters and one "=" left.
        {"dmxlc3M6Ly9hQGIjbg!", {}},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(extract_vless_links(in), out) << in;
    }
}

}  // namespace
}  // namespace orvantix::vless
