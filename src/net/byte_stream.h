// A source of bytes read in pieces, such as a TLS stream; the HTTP response reader reads from it.
#pragma once

#include <cstddef>
#include <string>

namespace orvantix::net {

class ByteStream {
  public:
    virtual ~ByteStream() = default;
    // At most `max` bytes (at least 1 while the stream lasts); empty at the end of the stream.
    virtual std::string read_some(std::size_t max) = 0;
};

}  // namespace orvantix::net
