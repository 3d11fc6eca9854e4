/*
 * Tests the DNS wire helpers directly: the bytes build_query produces, the answers parse_reply
 * extracts and the order in which it reports failures, and how skip_name steps over names. Replies
 * are assembled from bytes(), header() and record(). These lay out the fixed header, a question
 * for a.b of type 1 and class 1, and resource records whose owner defaults to a compression
 * pointer to offset 12, where the question name starts. parse_reply takes the reply, the expected
 * ID, the asked kind and whether TCP carried it. It returns the addresses, or nullopt for a
 * truncated reply over UDP.
 */
#include <gtest/gtest.h>

#include "base/errors.h"
#include "probes/net_probe.h"

namespace orvantix::net_probe {
namespace {

// Each int becomes one char, so values from 128 to 255 keep their byte pattern.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (const int v : values) {
        out += static_cast<char>(v);
    }
    return out;
}

constexpr std::uint16_t kId = 0x1234;

// A reply header for query kId: flags, QDCOUNT 1, ANCOUNT.
std::string header(int flags, int answers, int id = kId, int questions = 1) {
    return bytes(
        {id >> 8, id & 0xff, flags >> 8, flags & 0xff, 0, questions, 0, answers, 0, 0, 0, 0});
}

// Labels a and b, the terminating zero, then type 1 and class 1: 9 bytes, so answers start at
// offset 21.
const std::string kQuestion = bytes({1, 'a', 1, 'b', 0, 0, 1, 0, 1});

std::string record(int type, int klass, const std::string& rdata,
                   const std::string& owner = bytes({0xc0, 0x0c})) {
    // The fixed part is type, class, a TTL of 60 and a two-byte RDLENGTH. Only RDLENGTH's low byte
    // is filled, so rdata must stay under 256 bytes.
    return owner + bytes({0, type, 0, klass, 0, 0, 0, 60, 0, static_cast<int>(rdata.size())}) +
           rdata;
}

const std::string kA = record(1, 1, bytes({192, 0, 2, 1}));
const std::string kA2 = record(1, 1, bytes({192, 0, 2, 2}));
const std::string kAaaa =
    record(28, 1, bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
// CNAME rdata: the label c, then a pointer back to the question name.
const std::string kCname = record(5, 1, bytes({1, 'c', 0xc0, 0x0c}));

TEST(DnsQuery, WorkedExample) {
    EXPECT_EQ(build_query(0x1234, {"a", "b"}, 1),
              bytes({0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                     0x00, 0x01, 0x61, 0x01, 0x62, 0x00, 0x00, 0x01, 0x00, 0x01}));
    // Offset 15 skips the 12-byte header and the 3 bytes of the name x (length, letter, zero),
    // leaving type 28 and class 1.
    EXPECT_EQ(build_query(1, {"x"}, 28).substr(15), bytes({0, 28, 0, 1}));
}

TEST(DnsReply, Answers) {
    const std::string plain = header(0x8180, 0) + kQuestion;
    struct Case {
        const char* name;
        std::string reply;
        int kind;
        std::vector<std::string> addresses;
    };
    // Kinds other than 28 read A records. A record of the other kind, with the wrong rdata size,
    // or in class 3 is passed over without an error. A name error or a reply without answers
    // yields an empty list. With no answers, the question only needs its name; its type and class
    // are not read.
    const Case cases[] = {
        {"one A", header(0x8180, 1) + kQuestion + kA, 1, {"192.0.2.1"}},
        {"answer order kept",
         header(0x8180, 2) + kQuestion + kA2 + kA,
         1,
         {"192.0.2.2", "192.0.2.1"}},
        {"CNAME then A", header(0x8180, 2) + kQuestion + kCname + kA, 1, {"192.0.2.1"}},
        {"A asked, AAAA dropped", header(0x8180, 2) + kQuestion + kAaaa + kA, 1, {"192.0.2.1"}},
        {"AAAA asked, A dropped", header(0x8180, 2) + kQuestion + kA + kAaaa, 28, {"2001:db8::1"}},
        {"other kinds count as A", header(0x8180, 2) + kQuestion + kA + kAaaa, 16, {"192.0.2.1"}},
        {"A with 16 bytes passed over",
         header(0x8180, 1) + kQuestion + record(1, 1, std::string(16, '\1')),
         28,
         {}},
        {"AAAA with 4 bytes passed over",
         header(0x8180, 1) + kQuestion + record(28, 1, std::string(4, '\1')),
         1,
         {}},
        {"class 3 passed over",
         header(0x8180, 1) + kQuestion + record(1, 3, bytes({1, 2, 3, 4})),
         1,
         {}},
        {"owner written in full",
         header(0x8180, 1) + kQuestion +
             record(1, 1, bytes({10, 0, 0, 1}), bytes({1, 'a', 1, 'b', 0})),
         1,
         {"10.0.0.1"}},
        {"name error", header(0x8183, 0) + kQuestion, 1, {}},
        {"no answers", plain, 1, {}},
        {"question cut after its name", header(0x8180, 0) + bytes({1, 'a', 0}), 1, {}},
        {"bytes behind the answers ignored",
         header(0x8180, 1) + kQuestion + kA + "junk",
         1,
         {"192.0.2.1"}},
        {"RD and RA bits are not looked at", header(0x8000, 1) + kQuestion + kA, 1, {"192.0.2.1"}},
    };
    for (const Case& c : cases) {
        // false: the reply is treated as having come over UDP.
        const auto got = parse_reply(c.reply, kId, c.kind, false);
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(*got, c.addresses) << c.name;
    }
}

TEST(DnsReply, FailuresInTheirOrder) {
    // The checks run in this order: header length, ID, response bit, question count, truncation,
    // response code, then names, record headers and rdata. The truncation case uses ID 1 with TC
    // set, so the ID check comes first.
    const struct {
        const char* name;
        std::string reply;
        const char* message;
    } cases[] = {
        {"short", header(0x8180, 0).substr(0, 11), "Неполный ответ DNS"},
        {"wrong id", header(0x8180, 0, 0x4321) + kQuestion, "Неверный ответ DNS"},
        {"not a response", header(0x0180, 0) + kQuestion, "Неверный ответ DNS"},
        {"two questions", header(0x8180, 0, kId, 2) + kQuestion, "Неверный ответ DNS"},
        {"wrong id beats truncation", header(0x8380, 0, 1) + kQuestion, "Неверный ответ DNS"},
        {"server failure", header(0x8182, 0) + kQuestion, "DNS не смог обработать запрос"},
        {"refused", header(0x8185, 0) + kQuestion, "DNS не смог обработать запрос"},
        {"header only", header(0x8180, 0), "Неполное имя DNS"},
        {"question name cut", header(0x8180, 0) + bytes({3, 'a'}), "Неполное имя DNS"},
        {"answer owner missing", header(0x8180, 1) + kQuestion, "Неполное имя DNS"},
        {"record header cut", header(0x8180, 1) + kQuestion + kA.substr(0, 11),
         "Неполная запись DNS"},
        {"rdata cut", header(0x8180, 1) + kQuestion + kA.substr(0, 15), "Неполные данные DNS"},
        {"pointer cut", header(0x8180, 1) + kQuestion + bytes({0xc0}), "Неполный указатель DNS"},
        {"bad length byte", header(0x8180, 1) + kQuestion + bytes({0x40}) + kA, "Неверное имя DNS"},
        {"question past the end with an answer", header(0x8180, 1) + bytes({1, 'a', 0, 0, 1}),
         "Неполное имя DNS"},
    };
    // kA.substr(0, 11) keeps the pointer and 9 of the 10 fixed bytes; substr(0, 15) keeps 3 of the
    // 4 rdata bytes. In the last case, skipping the question's 4 bytes of type and class lands
    // past the 17-byte reply, so the answer owner is missing.
    for (const auto& c : cases) {
        try {
            parse_reply(c.reply, kId, 1, false);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const OsError& e) {
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
    }
}

TEST(DnsReply, TruncationIsLookedAtBeforeTheResponseCode) {
    const std::string truncated = header(0x8382, 0) + kQuestion;  // TC and RCODE 2
    EXPECT_EQ(parse_reply(truncated, kId, 1, false), std::nullopt);
    try {
        // Over TCP a truncated reply raises an error instead of giving nullopt.
        parse_reply(truncated, kId, 1, true);
        FAIL() << "no error";
    } catch (const OsError& e) {
        EXPECT_STREQ(e.what(), "Обрезанный ответ DNS по TCP");
    }
}

TEST(DnsName, Stepping) {
    // labels(n) is n one-letter labels, 2n bytes in all.
    const auto labels = [](int count) {
        std::string s;
        for (int i = 0; i < count; ++i) {
            s += bytes({1, 'x'});
        }
        return s;
    };
    // skip_name returns the offset just past the name. A pointer ends the name two bytes on and is
    // not followed.
    EXPECT_EQ(skip_name(bytes({0xc0, 0x0c}), 0), 2u);
    EXPECT_EQ(skip_name("zz" + bytes({1, 'a', 0xc0, 0x0c}), 2), 6u);
    EXPECT_EQ(skip_name(bytes({0}), 0), 1u);
    // 127 labels take 254 bytes, and the zero makes 255. Ending with a pointer instead gives 256,
    // which is still accepted, while 128 labels plus a zero (257 bytes) is refused as too long.
    EXPECT_EQ(skip_name(labels(127) + bytes({0}), 0), 255u);
    EXPECT_EQ(skip_name(labels(127) + bytes({0xc0, 0}), 0), 256u);
    const std::pair<std::string, const char*> failures[] = {
        {labels(128) + bytes({0}), "Слишком длинное имя DNS"},
        {bytes({0x40, 'a'}), "Неверное имя DNS"},
        {bytes({0xbf}), "Неверное имя DNS"},
        {bytes({1, 'a', 0xc0}), "Неполный указатель DNS"},
        {bytes({5, 'a'}), "Неполное имя DNS"},
        {bytes({}), "Неполное имя DNS"},
    };
    // Length bytes whose top two bits are 01 (0x40) or 10 (0xbf) are neither labels nor pointers.
    // A pointer missing its second byte, a label running past the end and an empty input each get
    // their own message.
    for (const auto& [name, message] : failures) {
        try {
            skip_name(name, 0);
            ADD_FAILURE() << message << ": no error";
        } catch (const OsError& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
}

}  // namespace
}  // namespace orvantix::net_probe
