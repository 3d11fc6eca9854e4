#include <gtest/gtest.h>

#include "foundation/runtime_support.h"

namespace orvantix::runtime_support {
namespace {

TEST(Redact, HidesLinksTokensIdsAndSecretValues) {
    const std::pair<std::string, std::string> cases[] = {
        // Links of every scheme, in any case, up to the next white space.
        {"got vless://u@h:443?security=reality#n end", "got [hidden] end"},
        {"HYSTERIA2://p@h hy2://p@h ss://x Trojan://y", "[hidden] [hidden] [hidden] [hidden]"},
        {"link \"vless://a@b\", next", "link \"[hidden] next"},
        {"vless://123e4567-e89b-12d3-a456-426614174000@h", "[hidden]"},
        {"яvless://a@b", "яvless://a@b"},
        {"_ss://a", "_ss://a"},
        {"(vless://a@b)", "([hidden]"},
        // Unicode white space ends a link; U+180E is no white space.
        {"vless://a@b\u00A0tail", "[hidden]\u00A0tail"},
        {"vless://a@b\x1Ctail", "[hidden]\x1Ctail"},
        {"vless://a@b\u180Etail", "[hidden]"},
        {"\u017Fs://a b", "[hidden] b"},
        {"hysterıa2://a b", "[hidden] b"},
        // Bearer tokens.
        {"Authorization: Bearer abc.def", "Authorization: [hidden]"},
        {"bearer\tabc more", "[hidden] more"},
        {"Bearer ", "Bearer "},
        // UUIDs as whole words, digits of both cases.
        {"id 123e4567-e89b-12d3-a456-426614174000 ok", "id [id hidden] ok"},
        {"123E4567-E89B-12D3-A456-426614174000.", "[id hidden]."},
        {"x123e4567-e89b-12d3-a456-426614174000", "x123e4567-e89b-12d3-a456-426614174000"},
        {"123e4567-e89b-12d3-a456-426614174000a", "123e4567-e89b-12d3-a456-426614174000a"},
        // Values after the six words, up to a comma, white space or closing brace.
        {"access_token=a&b=c, next", "access_token=[hidden], next"},
        {"{\"password\": \"abc\"}", "{\"password\": \"[hidden]}"},
        {"password=\"\",x", "password=\"[hidden],x"},
        {"\"password\": \"a b\"", "\"password\": \"[hidden] b\""},
        {"PASSWORD=hunter2", "PASSWORD=[hidden]"},
        {"public_key: k1 private_key='k2' secret=s authorization:x",
         "public_key: [hidden] private_key='[hidden] secret=[hidden] authorization:[hidden]"},
        {"to\u212Aen=abc", "to\u212Aen=[hidden]"},
        {"publıc_key: abc", "publıc_key: [hidden]"},
        {"Authorİzation: x", "Authorİzation: [hidden]"},
        {"tokens: x secret_key: y", "tokens: x secret_key: y"},
        // Any value, whatever its letters: a lower-case word after white space too, so a word
        // of a sentence goes with it.
        {"Authorization requires authentication, token expired",
         "Authorization [hidden] authentication, token [hidden]"},
        {"password hunter2 token Abc secret x_y",
         "password [hidden] token [hidden] secret [hidden]"},
        {"token:expired token= expired", "token:[hidden] token= [hidden]"},
        {"login password hunter", "login password [hidden]"},
        {"token abcdefghijklmnop", "token [hidden]"},
        {"secret пароль", "secret [hidden]"},
        {"password\u00A0hunter\tpassword\u3000hunter",
         "password\u00A0[hidden]\tpassword\u3000[hidden]"},
        {"password:hunter token=abc secret: \"xyz\" public_key='abc' private_key := abc",
         "password:[hidden] token=[hidden] secret: \"[hidden] public_key='[hidden] private_key := "
         "[hidden]"},
        {"authorization abc, public_key abc} private_key abc",
         "authorization [hidden], "
         "public_key [hidden]} private_key [hidden]"},
        {"PASSWORD hunter Token abc SECRET пароль",
         "PASSWORD [hidden] Token [hidden] SECRET [hidden]"},
        {"old_password hunter", "old_password [hidden]"},
        {"token=", "token="},
        // Invalid UTF-8 becomes U+FFFD first.
        {"token=\xC3x y", "token=[hidden] y"},
        {"ok \xFF", "ok \uFFFD"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(redact(in), out) << in;
    }
}

TEST(Redact, LongLinksAreHandled) {
    const std::string link = "vless://" + std::string(1 << 20, 'a');
    EXPECT_EQ(redact("x " + link + " y"), "x [hidden] y");
}

}  // namespace
}  // namespace orvantix::runtime_support
