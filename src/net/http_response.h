// An HTTP/1.x response read from a byte stream: status line, headers, and a body delimited by
// chunked coding, Content-Length or the end of the stream. Lines are limited to 65536 bytes and
// the head to 100 lines, so that a misbehaving peer cannot grow memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/byte_stream.h"

namespace orvantix::net {

class HttpResponseReader {
  public:
    explicit HttpResponseReader(ByteStream& in) : in_(in) {}

    // Reads the status line and the headers, passing over "100 Continue" responses. A stream
    // that ends before any status line fails with RemoteDisconnected; a malformed status line,
    // a version other than HTTP/1.x (or HTTP/0.9), an overlong line or too many headers with
    // HttpProtocolError.
    void read_head();

    int status() const { return status_; }
    // The first header of that name (compared without regard to case), its value stripped.
    std::optional<std::string> header(std::string_view name) const;

    // Up to `max` body bytes: reads on until `max` bytes, the end of the body or the end of the
    // stream. A body shorter than its Content-Length comes back short; broken chunk framing is
    // HttpProtocolError. Status 204, 304 and 1xx have no body unless chunked.
    std::string read_body(std::size_t max);

  private:
    std::string read_line();
    std::string read_bytes(std::size_t count);  // fewer at the end of the stream
    std::string read_exactly(std::size_t count);
    std::optional<std::size_t> chunk_left();
    void read_headers(std::vector<std::string>* lines);

    ByteStream& in_;
    std::string buffer_;
    std::size_t pos_ = 0;
    bool eof_ = false;

    int status_ = 0;
    std::vector<std::pair<std::string, std::string>> headers_;
    bool chunked_ = false;
    std::optional<std::uint64_t> length_;    // body bytes still to come; none: to the end
    std::optional<std::size_t> chunk_left_;  // none: before the first chunk
    bool done_ = false;
};

}  // namespace orvantix::net
