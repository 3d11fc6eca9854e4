/*
 * Reads an HTTP/1.x response from a ByteStream through one buffer. buffer_ holds fetched bytes and
 * pos_ marks the first unread one; line reads for the head and byte reads for the body share them.
 * read_head must run first: it fills status_, headers_ and the body framing in chunked_ and
 * length_. read_body follows that framing on each call and keeps chunk_left_, length_ and done_
 * between calls, so the body can be taken in pieces. Limits on line length and header count bound
 * how much memory a peer can make it use.
 */
#include "net/http_response.h"

#include <algorithm>

#include "base/errors.h"
#include "net/net_errors.h"

namespace orvantix::net {

namespace {

constexpr std::size_t kMaxLine = 65536;
constexpr int kMaxHeaderLines = 100;  // the blank line that ends the head counts too
constexpr std::size_t kReadChunk = 16384;

// CR and LF count as blanks, so trimming a raw line also strips its line end.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_blank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // ASCII-only folding; bytes outside A..Z are compared as they are.
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
               return lower(x) == lower(y);
           });
}

// Up to three fields split at runs of white space; the third keeps the rest of the line.
std::vector<std::string_view> split_status(std::string_view line) {
    // For example, "HTTP/1.1  404  Not Found\r\n" gives {"HTTP/1.1", "404", "Not Found"}.
    std::vector<std::string_view> parts;
    line = trim(line);
    while (!line.empty() && parts.size() < 2) {
        std::size_t end = 0;
        while (end < line.size() && !is_blank(line[end])) {
            ++end;
        }
        parts.push_back(line.substr(0, end));
        line = trim(line.substr(end));
    }
    if (!line.empty()) {
        parts.push_back(line);
    }
    return parts;
}

// A decimal integer with an optional sign; nullopt for anything else or an overflow.
std::optional<long long> parse_decimal(std::string_view s) {
    s = trim(s);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // At most 18 digits keeps value * 10 within a long long, so the loop needs no overflow check.
    // Any 19-digit number is refused.
    if (s.empty() || s.size() > 18) {
        return std::nullopt;
    }
    long long value = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

[[noreturn]] void line_too_long() {
    throw HttpProtocolError("Слишком длинная строка ответа HTTP");
}

}  // namespace

std::string HttpResponseReader::read_line() {
    // The limit is one past kMaxLine, so a returned line longer than kMaxLine tells the caller the
    // line was cut, without reading the rest of it.
    const std::size_t limit = kMaxLine + 1;
    for (;;) {
        const std::size_t nl = buffer_.find('\n', pos_);
        if (nl != std::string::npos && nl - pos_ + 1 <= limit) {
            std::string line = buffer_.substr(pos_, nl - pos_ + 1);
            pos_ = nl + 1;
            return line;
        }
        // Once the limit is reached or the stream has ended, whatever is buffered comes back
        // without a newline. At the end with nothing left this is the empty string, which callers
        // read as end of stream.
        if (buffer_.size() - pos_ >= limit || eof_) {
            const std::size_t take = std::min(limit, buffer_.size() - pos_);
            std::string line = buffer_.substr(pos_, take);
            pos_ += take;
            return line;
        }
        // Consumed bytes are dropped before appending, so the buffer keeps only the unfinished
        // line plus new data.
        buffer_.erase(0, pos_);
        pos_ = 0;
        const std::string more = in_.read_some(kReadChunk);
        if (more.empty()) {
            eof_ = true;
        }
        buffer_ += more;
    }
}

std::string HttpResponseReader::read_bytes(std::size_t count) {
    std::string out;
    while (out.size() < count) {
        if (pos_ < buffer_.size()) {
            const std::size_t take = std::min(count - out.size(), buffer_.size() - pos_);
            out.append(buffer_, pos_, take);
            pos_ += take;
            continue;
        }
        buffer_.clear();
        pos_ = 0;
        if (eof_) {
            break;
        }
        // The buffer is empty here. One read asks for the whole remainder, at least kReadChunk,
        // and any surplus beyond count stays buffered for later reads.
        const std::string more = in_.read_some(std::max(kReadChunk, count - out.size()));
        if (more.empty()) {
            eof_ = true;
        }
        buffer_ = more;
    }
    return out;
}

std::string HttpResponseReader::read_exactly(std::size_t count) {
    std::string out = read_bytes(count);
    if (out.size() < count) {
        throw HttpProtocolError("Ответ HTTP оборван");
    }
    return out;
}

void HttpResponseReader::read_headers(std::vector<std::string>* lines) {
    // count starts at 1 and is checked after each read, so the 100th line, even the closing blank
    // one, passes and the 101st fails.
    for (int count = 1;; ++count) {
        std::string line = read_line();
        if (line.size() > kMaxLine) {
            line_too_long();
        }
        if (count > kMaxHeaderLines) {
            throw HttpProtocolError("Слишком много заголовков HTTP");
        }
        // An empty line means the stream ended, and the head is then taken as complete.
        if (line == "\r\n" || line == "\n" || line.empty()) {
            return;
        }
        if (lines != nullptr) {
            lines->push_back(std::move(line));
        }
    }
}

void HttpResponseReader::read_head() {
    std::string version;
    for (;;) {
        const std::string line = read_line();
        if (line.size() > kMaxLine) {
            line_too_long();
        }
        if (line.empty()) {
            throw RemoteDisconnected();
        }
        const auto parts = split_status(line);
        if (parts.size() < 2 || parts[0].substr(0, 5) != "HTTP/") {
            throw HttpProtocolError("Неверная строка статуса HTTP");
        }
        const auto status = parse_decimal(parts[1]);
        if (!status || *status < 100 || *status > 999) {
            throw HttpProtocolError("Неверная строка статуса HTTP");
        }
        status_ = static_cast<int>(*status);
        version = std::string(parts[0]);
        // Only 100 Continue is skipped, together with its headers, before the next status line is
        // read. Other 1xx statuses are kept as final.
        if (status_ != 100) {
            break;
        }
        read_headers(nullptr);
    }
    if (version != "HTTP/1.0" && version != "HTTP/0.9" && version.rfind("HTTP/1.", 0) != 0) {
        throw HttpProtocolError("Неизвестная версия HTTP: " + version);
    }

    std::vector<std::string> lines;
    read_headers(&lines);
    for (const auto& raw : lines) {
        const std::string_view line = raw;
        // A line starting with a blank or tab continues the previous header: "X: a" then "  b"
        // gives "a b". The line is never empty, because read_headers stores no empty lines.
        if ((line.front() == ' ' || line.front() == '\t') && !headers_.empty()) {
            auto& value = headers_.back().second;
            value = std::string(trim(value + " " + std::string(trim(line))));
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        headers_.emplace_back(std::string(trim(line.substr(0, colon))),
                              std::string(trim(line.substr(colon + 1))));
    }

    const auto te = header("Transfer-Encoding");
    // Only a Transfer-Encoding exactly "chunked", in any case, turns chunked mode on; "gzip,
    // chunked" does not. In chunked mode Content-Length is ignored.
    chunked_ = te && iequals(*te, "chunked");
    if (const auto cl = header("Content-Length"); cl && !chunked_) {
        const auto n = parse_decimal(*cl);
        // A negative or unreadable Content-Length leaves length_ empty, so the body runs to the
        // end of the stream.
        if (n && *n >= 0) {
            length_ = static_cast<std::uint64_t>(*n);
        }
    }
    // For these statuses read_body asks for 0 bytes and marks the body done on its first call.
    if (status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200)) {
        length_ = 0;
    }
}

std::optional<std::string> HttpResponseReader::header(std::string_view name) const {
    for (const auto& [key, value] : headers_) {
        if (iequals(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

// Returns the bytes left in the current chunk, reading the next size line once it is used up.
// Returns nullopt after the last chunk and its trailer.
std::optional<std::size_t> HttpResponseReader::chunk_left() {
    if (done_) {
        return std::nullopt;
    }
    if (chunk_left_ && *chunk_left_ > 0) {
        return chunk_left_;
    }
    // A chunk_left_ that is set but 0 means a chunk has just ended, so its CRLF must be consumed
    // before the next size line.
    if (chunk_left_) {
        read_exactly(2);  // the line end behind the chunk's data
    }
    const std::string line = read_line();
    if (line.size() > kMaxLine) {
        line_too_long();
    }
    std::string_view size_text = line;
    size_text = trim(size_text.substr(0, size_text.find(';')));
    // Extensions after ';' are dropped, so "1a;ext=x" gives 26.
    if (size_text.empty() || size_text.size() > 15) {
        throw HttpProtocolError("Неверный размер блока HTTP");
    }
    std::size_t size = 0;
    for (const char c : size_text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            throw HttpProtocolError("Неверный размер блока HTTP");
        }
        size = size * 16 + static_cast<std::size_t>(digit);
    }
    if (size == 0) {
        // The last chunk: pass over the trailer up to its blank line or the end of the stream.
        for (;;) {
            const std::string trailer = read_line();
            if (trailer.size() > kMaxLine) {
                line_too_long();
            }
            if (trailer.empty() || trailer == "\r\n" || trailer == "\n") {
                break;
            }
        }
        done_ = true;
        return std::nullopt;
    }
    chunk_left_ = size;
    return size;
}

std::string HttpResponseReader::read_body(std::size_t max) {
    std::string out;
    if (done_ || max == 0) {
        return out;
    }
    if (chunked_) {
        while (const auto left = chunk_left()) {
            // When max ends inside a chunk, the rest stays in chunk_left_ for the next call. If
            // that rest is 0, the next call first consumes the chunk's CRLF.
            if (max <= *left) {
                out += read_exactly(max);
                chunk_left_ = *left - max;
                return out;
            }
            out += read_exactly(*left);
            max -= *left;
            chunk_left_ = 0;
        }
        return out;
    }
    // Without a length the body runs to the end of the stream.
    std::size_t want = max;
    if (length_) {
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *length_));
    }
    out = read_bytes(want);
    if (length_) {
        *length_ -= out.size();
        // length_ counts the bytes still due. The body is done when that count reaches 0, or when
        // a short read shows the stream ended early.
        done_ = *length_ == 0;
    }
    if (out.size() < want) {
        done_ = true;
    }
    return out;
}

}  // namespace orvantix::net
