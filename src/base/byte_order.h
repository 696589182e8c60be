#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Fixed-width integers in the little-endian byte order of the project's own
// file formats.
namespace tavix::base {

inline void appendLittleEndian32(std::string& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFFu));
}

// The first four bytes of `in`, which must hold at least four.
inline std::uint32_t readLittleEndian32(std::string_view in)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
    return value;
}

}  // namespace tavix::base
