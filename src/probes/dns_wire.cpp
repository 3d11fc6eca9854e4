/*
 * Builds and reads DNS wire-format messages for the resolver probes. build_query writes a
 * one-question query. parse_reply checks a reply's header against that query, passes over the
 * echoed question and each answer's owner name with skip_name, and keeps A and AAAA record data as
 * address text.
 */
#include <sys/socket.h>

#include "base/errors.h"
#include "net/ip_address.h"
#include "probes/dns_bytes.h"
#include "probes/net_probe.h"

namespace orvantix::net_probe {

namespace {

// Standard header bits: QR marks a response, TC a truncated one, and RD asks for recursion.
constexpr std::uint16_t kFlagQr = 0x8000;
constexpr std::uint16_t kFlagTc = 0x0200;
constexpr std::uint16_t kFlagRd = 0x0100;
constexpr int kMaxNameSteps = 128;
constexpr int kTypeA = 1;
constexpr int kTypeAaaa = 28;

}  // namespace

std::string build_query(std::uint16_t id, const std::vector<std::string>& labels,
                        std::uint16_t qtype) {
    std::string out;
    detail::put_u16(out, id);
    detail::put_u16(out, kFlagRd);
    detail::put_u16(out, 1);  // one question, no other records
    detail::put_u16(out, 0);
    detail::put_u16(out, 0);
    detail::put_u16(out, 0);
    for (const std::string& label : labels) {
        // Each label is one length byte followed by its bytes, and the zero byte below ends the
        // name, so {"www","example","com"} becomes 3www7example3com0.
        out += static_cast<char>(label.size());
        out += label;
    }
    out += '\0';
    detail::put_u16(out, qtype);
    detail::put_u16(out, 1);  // class IN
    return out;
}

std::size_t skip_name(std::string_view reply, std::size_t offset) {
    for (int step = 0; step < kMaxNameSteps; ++step) {
        if (offset >= reply.size()) {
            throw OsError("Неполное имя DNS");
        }
        const auto len = static_cast<unsigned char>(reply[offset]);
        offset += 1;
        if (len == 0) {
            return offset;
        }
        // A length byte of 0xC0 or more starts a two-byte compression pointer, which ends the name
        // here; its target is never read.
        if (len >= 0xC0) {
            if (offset >= reply.size()) {
                throw OsError("Неполный указатель DNS");
            }
            return offset + 1;
        }
        if (len > 63) {
            throw OsError("Неверное имя DNS");
        }
        offset += len;  // a label past the end is caught at the next step
    }
    throw OsError("Слишком длинное имя DNS");
}

std::optional<std::vector<std::string>> parse_reply(std::string_view reply, std::uint16_t id,
                                                    int kind, bool tcp) {
    if (reply.size() < 12) {
        throw OsError("Неполный ответ DNS");
    }
    // A reply must echo the query's ID, be marked as a response and carry exactly one question.
    const std::uint16_t flags = detail::read_u16(reply, 2);
    if (detail::read_u16(reply, 0) != id || (flags & kFlagQr) == 0 ||
        detail::read_u16(reply, 4) != 1) {
        throw OsError("Неверный ответ DNS");
    }
    if ((flags & kFlagTc) != 0) {
        if (tcp) {
            throw OsError("Обрезанный ответ DNS по TCP");
        }
        // Over UDP a truncated reply returns nullopt so the caller can retry over TCP; over TCP
        // the same reply is an error.
        return std::nullopt;
    }
    const unsigned rcode = flags & 0x000F;
    // Only codes 0 (no error) and 3 (name error) go on to read the answers.
    if (rcode != 0 && rcode != 3) {
        throw OsError("DNS не смог обработать запрос");
    }
    const unsigned answers = detail::read_u16(reply, 6);
    // The question is passed over unchecked; its end may lie past the reply's.
    std::size_t offset = skip_name(reply, 12) + 4;
    std::vector<std::string> out;
    for (unsigned i = 0; i < answers; ++i) {
        offset = skip_name(reply, offset);
        if (offset + 10 > reply.size()) {
            throw OsError("Неполная запись DNS");
        }
        // The fixed part after a record's name is type, class, TTL and data length, ten bytes in
        // all; the TTL is not read.
        const unsigned type = detail::read_u16(reply, offset);
        const unsigned klass = detail::read_u16(reply, offset + 2);
        const std::size_t rdlength = detail::read_u16(reply, offset + 8);
        offset += 10;
        if (offset + rdlength > reply.size()) {
            throw OsError("Неполные данные DNS");
        }
        const auto* rdata = reinterpret_cast<const std::uint8_t*>(reply.data() + offset);
        if (klass == 1 && type == kTypeA && rdlength == 4) {
            out.push_back(net::ipv4_text(rdata));
        } else if (klass == 1 && type == kTypeAaaa && rdlength == 16) {
            out.push_back(net::ipv6_text(rdata));
        }
        offset += rdlength;
    }
    // Filters by family by looking for a colon: kind 28 keeps only IPv6 texts, and every other
    // kind keeps only IPv4 texts.
    std::erase_if(out, [kind](const std::string& addr) {
        const bool v6 = addr.find(':') != std::string::npos;
        return kind == kTypeAaaa ? !v6 : v6;
    });
    return out;
}

}  // namespace orvantix::net_probe
